#pragma once
// Process-wide OpenCL state shared by the backend's sources: the entry-point
// table of the loader library opened at run time, the one context, queue,
// program and kernel set, and the device buffers. Internal to opencl/ (and to
// the tests that inspect it).
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace taskel_lorvane {
namespace gpu_detail {

// The 18 host entry points, resolved with dlsym in this order.
struct ClApi {
    decltype(&::clGetPlatformIDs) clGetPlatformIDs;
    decltype(&::clGetDeviceIDs) clGetDeviceIDs;
    decltype(&::clCreateContext) clCreateContext;
    decltype(&::clCreateCommandQueue) clCreateCommandQueue;
    decltype(&::clCreateProgramWithSource) clCreateProgramWithSource;
    decltype(&::clBuildProgram) clBuildProgram;
    decltype(&::clGetProgramBuildInfo) clGetProgramBuildInfo;
    decltype(&::clCreateKernel) clCreateKernel;
    decltype(&::clCreateBuffer) clCreateBuffer;
    decltype(&::clSetKernelArg) clSetKernelArg;
    decltype(&::clEnqueueNDRangeKernel) clEnqueueNDRangeKernel;
    decltype(&::clEnqueueWriteBuffer) clEnqueueWriteBuffer;
    decltype(&::clEnqueueReadBuffer) clEnqueueReadBuffer;
    decltype(&::clReleaseMemObject) clReleaseMemObject;
    decltype(&::clReleaseKernel) clReleaseKernel;
    decltype(&::clReleaseProgram) clReleaseProgram;
    decltype(&::clReleaseCommandQueue) clReleaseCommandQueue;
    decltype(&::clReleaseContext) clReleaseContext;
};

// Loader (loader.cpp).
extern ClApi* cl_api;
extern void* cl_lib_handle;
extern std::string loaded_opencl_library;
// Opens the named library (null or "" for TASKEL_OPENCL_LIB, else
// "libOpenCL.so.1") and fills cl_api. A library other than the loaded one is
// refused while any device object exists.
bool load_opencl_library(const char* lib);
// The name load_opencl_library(lib) would open.
std::string chosen_library_name(const char* lib);

// Device state (device.cpp).
extern int gpu_state;  // -1 undetermined, 0 unavailable or failed, 1 ready
extern cl_context gpu_context;
extern cl_command_queue gpu_queue;
extern cl_program gpu_program;
extern cl_kernel qkt_kernel, qkt_fused_topk_kernel, topk_local_kernel, topk_merge_kernel, topk_merge_scores_kernel,
    l2_correct_kernel, normalize_queries_kernel, bound_stage1_kernel;
extern cl_mem corpus_buf, norms_buf;
extern cl_mem query_buf, scores_buf, topk_idx_buf, topk_local_buf, bound_pr1_buf, bound_e1_buf, bound_vn_eff_buf,
    bias_buf;
extern uint64_t query_cap, scores_cap, topk_idx_cap, topk_local_cap, bound_pr1_cap, bound_e1_cap, bound_vn_eff_cap,
    bias_cap;
extern cl_mem stage1_pr1_buf, stage1_e1_buf, stage1_vn_buf;
extern int64_t stage1_n, stage1_s1;
// The stage-1 data were uploaded by lorvane_gpu_stage1_init, not by an
// index putting its own back: only then does lorvane_gpu_stage1_scan serve
// them.
extern bool stage1_from_init;

// Owner tokens: every successful corpus or stage-1 upload takes a fresh one.
extern uint64_t current_corpus_token;
extern uint64_t current_stage1_token;
// Context generation the stage-1 data were created in; the data are stale
// (not usable) once the context they belong to was released.
extern uint64_t context_generation;
extern uint64_t stage1_generation;
uint64_t next_token();

// Serialises every use of the state above. Recursive: public entry points
// lock it and may call each other.
std::recursive_mutex& device_mutex();

// Set in a process forked after its parent had opened the OpenCL library: the
// runtime's own threads are not in the child, so the parent's device objects
// are dropped unused and the device is never brought up again; every device
// path then serves on the CPU.
extern bool device_lost_by_fork;
// The fork handler that sets it (registered when a library is first opened).
void forget_device_after_fork();

// Whether any OpenCL object exists (context, queue, program, kernel, buffer).
bool device_objects_live();
// Context, queue and all eight kernels exist and the state is ready.
bool device_up();

// Limits of the kernels' local arrays and of the float id encoding.
constexpr int kMaxDeviceDim = 512;
constexpr int64_t kMaxDeviceRows = int64_t{1} << 24;
constexpr int kMaxDeviceK = 16;

// Byte size a*b*c, false when negative or beyond what any buffer could hold.
bool byte_size(int64_t a, int64_t b, int64_t c, uint64_t& out);

// Grow-only work buffer: reused when its capacity covers `bytes`, else
// re-created with twice that (or, when that fails, exactly that). Returns the
// creation status (CL_SUCCESS when reused).
cl_int ensure_buffer(cl_mem& buf, uint64_t& cap, uint64_t bytes, cl_mem_flags flags);
void release_mem(cl_mem& m);

// Blocking transfers at offset 0; a zero-byte transfer does nothing.
cl_int write_buffer(cl_mem buf, uint64_t bytes, const void* src);
cl_int read_buffer(cl_mem buf, uint64_t bytes, void* dst);

// "[Taskel Lorvane] OpenCL error in <step>: code <code>".
void report_cl_error(const char* step, cl_int code);

// Chunk count and work-group size of the chunked kernels for nq queries over
// R >= 1 rows.
struct Geometry {
    int M;
    int lsz;
};
Geometry launch_geometry(int nq, int64_t R);

// Sets the kernel's arguments by position; false on the first error.
template <class... Args>
bool set_args(cl_kernel k, const Args&... args) {
    cl_uint i = 0;
    bool ok = true;
    ((ok = ok && cl_api->clSetKernelArg(k, i++, sizeof(Args), &args) == CL_SUCCESS), ...);
    return ok;
}
cl_int launch(cl_kernel k, size_t global, size_t local);

// Uploads rows/norms as the device corpus (releasing the previous pair) and
// returns the new owner token, or 0 after writing the error line.
uint64_t upload_corpus(const float* corpus, int64_t n, int64_t dim, const float* norms, bool unit_norms);

}  // namespace gpu_detail
}  // namespace taskel_lorvane
