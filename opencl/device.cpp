// Device bring-up: GPU detection, the one context/queue/program/kernel set of
// the process, the device corpus of the engines, and the helpers every device
// path shares.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "opencl/device_state.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane {

// Kernel program text, compiled at run time by init_gpu_impl through clCreateProgramWithSource and
// clBuildProgram.
extern const char* const kernel_source;

namespace gpu_detail {

// Starts at -1 so the first gpu_available call probes the platforms; later calls return the cached
// 0 or 1.
int gpu_state = -1;
cl_context gpu_context = nullptr;
cl_command_queue gpu_queue = nullptr;
cl_program gpu_program = nullptr;
// One handle per kernel name in kKernelNames; each is created only by init_gpu_impl and cleared by
// free_gpu_impl or the fork handler.
cl_kernel qkt_kernel = nullptr, qkt_fused_topk_kernel = nullptr, topk_local_kernel = nullptr,
          topk_merge_kernel = nullptr, topk_merge_scores_kernel = nullptr, l2_correct_kernel = nullptr,
          normalize_queries_kernel = nullptr, bound_stage1_kernel = nullptr;
// The corpus pair currently on the device, owned by whichever engine holds current_corpus_token.
cl_mem corpus_buf = nullptr, norms_buf = nullptr;
// Work buffers shared by all device calls, each paired with the capacity field of the same stem
// below and grown through ensure_buffer.
cl_mem query_buf = nullptr, scores_buf = nullptr, topk_idx_buf = nullptr, topk_local_buf = nullptr,
       bound_pr1_buf = nullptr, bound_e1_buf = nullptr, bound_vn_eff_buf = nullptr, bias_buf = nullptr;
// Capacities in bytes, which may exceed the last request because ensure_buffer allocates twice the
// request.
uint64_t query_cap = 0, scores_cap = 0, topk_idx_cap = 0, topk_local_cap = 0, bound_pr1_cap = 0, bound_e1_cap = 0,
         bound_vn_eff_cap = 0, bias_cap = 0;
// Stage-1 scan data and their row count and width, kept apart from the work buffers so later calls
// do not overwrite them.
cl_mem stage1_pr1_buf = nullptr, stage1_e1_buf = nullptr, stage1_vn_buf = nullptr;
int64_t stage1_n = 0, stage1_s1 = 0;
bool stage1_from_init = false;

// Zero means no engine owns the uploaded data; next_token never returns zero.
uint64_t current_corpus_token = 0;
uint64_t current_stage1_token = 0;
// Bumped each time a context is created or dropped after fork, so data and failure marks tagged
// with an older value count as stale.
uint64_t context_generation = 0;
uint64_t stage1_generation = 0;

namespace {

// Only next_token touches it, so tokens rise strictly within a process.
uint64_t token_counter = 0;

// Upper bound of the printed log including its terminator; longer logs are cut.
constexpr size_t kBuildLogBytes = 16384;

// Order must match kKernelNames, since init_gpu_impl creates kernel i from name i.
cl_kernel* const kKernels[] = {&qkt_kernel,         &qkt_fused_topk_kernel,    &topk_local_kernel,
                               &topk_merge_kernel,  &topk_merge_scores_kernel, &l2_correct_kernel,
                               &normalize_queries_kernel, &bound_stage1_kernel};
// Every device buffer the process may hold.
cl_mem* const kBuffers[] = {&corpus_buf,     &norms_buf,     &query_buf,    &scores_buf,       &topk_idx_buf,
                            &topk_local_buf, &bound_pr1_buf, &bound_e1_buf, &bound_vn_eff_buf, &bias_buf,
                            &stage1_pr1_buf, &stage1_e1_buf, &stage1_vn_buf};
const char* const kKernelNames[] = {"qkt",        "qkt_fused_topk",    "topk_local",        "topk_merge",
                                    "topk_merge_scores", "l2_correct", "normalize_queries", "bound_stage1"};

// Two-call pattern: ask for the count first, then fill a vector of that size; any error or zero
// count yields an empty list.
std::vector<cl_platform_id> platforms() {
    cl_uint count = 0;
    if (cl_api->clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return {};
    std::vector<cl_platform_id> ids(count, nullptr);
    cl_api->clGetPlatformIDs(count, ids.data(), nullptr);
    return ids;
}

// First GPU device of the first platform that has one (null: none).
cl_device_id first_gpu_device() {
    // Platforms are walked in the order the runtime reports them; a platform without a GPU is
    // skipped.
    for (cl_platform_id p : platforms()) {
        cl_uint nd = 0;
        cl_api->clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, nullptr, &nd);
        if (nd == 0) continue;
        std::vector<cl_device_id> devs(nd, nullptr);
        cl_api->clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, nd, devs.data(), nullptr);
        // Only the first GPU of that platform is used; any further devices are ignored.
        return devs[0];
    }
    return nullptr;
}

// The build log, NUL-terminated and cut to the buffer.
void print_build_log(cl_device_id dev) {
    // Fixed stack buffer, so the printed text never depends on how large the runtime's log is.
    char log[kBuildLogBytes];
    // Kept as the message when the size query fails or reports more than 64 MiB.
    std::strcpy(log, "(build log unavailable)");
    size_t size = 0;
    if (cl_api->clGetProgramBuildInfo(gpu_program, dev, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) == CL_SUCCESS &&
        size <= (size_t{1} << 26)) {
        // One byte larger than the reported size and zero-filled, so the text is terminated even
        // if the runtime wrote none.
        std::vector<char> full(size + 1, '\0');
        // A zero size skips the second query and prints an empty log.
        if (size == 0 || cl_api->clGetProgramBuildInfo(gpu_program, dev, CL_PROGRAM_BUILD_LOG, size, full.data(),
                                                       nullptr) == CL_SUCCESS) {
            // The length is cut to kBuildLogBytes - 1, so a 20000-byte log prints its first 16383
            // bytes and log[len] always stays inside the array.
            const size_t len = std::min(strnlen(full.data(), size), kBuildLogBytes - 1);
            std::memcpy(log, full.data(), len);
            log[len] = '\0';
        }
    }
    std::fprintf(stderr, "[Taskel Lorvane] OpenCL kernel build failed:\n%s\n", log);
}

// Clears the slot after releasing, so device_objects_live and device_up see it as gone and a
// second release does nothing.
void release_kernel(cl_kernel& k) {
    if (k != nullptr) cl_api->clReleaseKernel(k);
    k = nullptr;
}

}  // namespace

// Pre-increment, so the first token is 1 and zero stays free to mean "no owner".
uint64_t next_token() { return ++token_counter; }

namespace {

// Returns a reference to the pointer so forget_device_after_fork can swap in a fresh mutex for the
// child.
std::recursive_mutex*& device_mutex_slot() {
    static std::recursive_mutex* m = new std::recursive_mutex();  // never destroyed: used until exit
    return m;
}

}  // namespace

// Every entry point locks through this, so after a fork they all pick up the replaced mutex.
std::recursive_mutex& device_mutex() { return *device_mutex_slot(); }

// Once set it is never cleared; gpu_available, init_gpu_impl and enable_gpu all refuse the device
// while it holds.
bool device_lost_by_fork = false;

void forget_device_after_fork() {
    // Nothing was brought up (no library, or it found no GPU and holds no
    // object): the child settles as the parent did.
    if (cl_api == nullptr || (gpu_state == 0 && !device_objects_live())) return;
    // Set before anything else so the entry points refuse the device even when nothing else below
    // needs clearing.
    device_lost_by_fork = true;
    // Another thread of the parent may have held the lock: the child, which
    // has only this thread, starts with a free one.
    device_mutex_slot() = new std::recursive_mutex();
    // Releasing an object would call into the runtime, which may wait for its
    // own threads: the handles are dropped as they are.
    gpu_context = nullptr;
    gpu_queue = nullptr;
    gpu_program = nullptr;
    // The same arrays that device_objects_live scans, so afterwards it reports false.
    for (cl_kernel* k : kKernels) *k = nullptr;
    for (cl_mem* b : kBuffers) *b = nullptr;
    // Capacities return to zero along with the null handles, so a later ensure_buffer starts
    // fresh.
    query_cap = scores_cap = topk_idx_cap = topk_local_cap = 0;
    bound_pr1_cap = bound_e1_cap = bound_vn_eff_cap = bias_cap = 0;
    stage1_n = 0;
    stage1_s1 = 0;
    stage1_from_init = false;
    // No engine keeps ownership: own_device_corpus compares tokens and sees a mismatch.
    current_corpus_token = 0;
    current_stage1_token = 0;
    // Makes the stage-1 data and any recorded upload failure from the parent's context stale in
    // the child.
    ++context_generation;
    // Marks the device unavailable; the fork flag keeps gpu_available and free_gpu_impl from
    // resetting it to -1.
    gpu_state = 0;
}

bool device_objects_live() {
    // Any single handle counts, whether or not the state is ready.
    if (gpu_context || gpu_queue || gpu_program) return true;
    for (cl_kernel* k : kKernels) {
        if (*k) return true;
    }
    for (cl_mem* b : kBuffers) {
        if (*b) return true;
    }
    return false;
}

bool device_up() {
    // Needs gpu_state 1 as well as the handles, so a failed kernel build leaves the device down
    // even with a context.
    if (gpu_state != 1 || cl_api == nullptr || gpu_context == nullptr || gpu_queue == nullptr) return false;
    for (cl_kernel* k : kKernels) {
        if (*k == nullptr) return false;
    }
    return true;
}

// Negative factors fail; the product is formed in 128 bits and refused above 2^62 bytes, e.g. 2^24
// rows × 512 × 4 = 2^35 passes.
bool byte_size(int64_t a, int64_t b, int64_t c, uint64_t& out) {
    if (a < 0 || b < 0 || c < 0) return false;
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * static_cast<uint64_t>(b) * static_cast<uint64_t>(c);
    if (p > (static_cast<unsigned __int128>(1) << 62)) return false;
    out = static_cast<uint64_t>(p);
    return true;
}

// Takes the handle by reference and nulls it, which ensure_buffer relies on to tell a missing
// buffer from a live one.
void release_mem(cl_mem& m) {
    if (m != nullptr) cl_api->clReleaseMemObject(m);
    m = nullptr;
}

cl_int ensure_buffer(cl_mem& buf, uint64_t& cap, uint64_t bytes, cl_mem_flags flags) {
    // Reused when it already exists and is large enough; its contents are left as they were.
    if (buf != nullptr && cap >= bytes) return CL_SUCCESS;
    release_mem(buf);
    // Example: an empty slot asked for 1000 bytes gets 2000; a later 1500-byte request reuses it,
    // and a 3000-byte request releases it and makes 6000.
    cap = 2 * bytes;
    cl_int err = CL_SUCCESS;
    buf = cl_api->clCreateBuffer(gpu_context, flags, cap, nullptr, &err);
    // A zero-byte request is not retried, since halving the doubled size would not change it.
    if (buf == nullptr && bytes > 0) {
        // Twice the request may exceed the device's allocation limit while the
        // request itself fits.
        cap = bytes;
        buf = cl_api->clCreateBuffer(gpu_context, flags, cap, nullptr, &err);
    }
    // A null buffer always yields a failure code, even if the runtime reported success.
    if (buf == nullptr && err == CL_SUCCESS) err = CL_MEM_OBJECT_ALLOCATION_FAILURE;
    return err;
}

// Blocking (CL_TRUE), so the caller may reuse or free src as soon as this returns.
cl_int write_buffer(cl_mem buf, uint64_t bytes, const void* src) {
    if (bytes == 0) return CL_SUCCESS;
    return cl_api->clEnqueueWriteBuffer(gpu_queue, buf, CL_TRUE, 0, bytes, src, 0, nullptr, nullptr);
}

// Blocking too: dst holds the data on return when the call succeeds.
cl_int read_buffer(cl_mem buf, uint64_t bytes, void* dst) {
    if (bytes == 0) return CL_SUCCESS;
    return cl_api->clEnqueueReadBuffer(gpu_queue, buf, CL_TRUE, 0, bytes, dst, 0, nullptr, nullptr);
}

void report_cl_error(const char* step, cl_int code) {
    std::fprintf(stderr, "[Taskel Lorvane] OpenCL error in %s: code %d\n", step, static_cast<int>(code));
}

// Example: nq 1 over R 100000 gives M 64, lsz 256; nq 100 over R 1000 gives m0 40, then 1000 <
// 40×256 cuts M to ceil(1000/256) = 4; nq 5000 gives m0 0, raised to M 1.
Geometry launch_geometry(int nq, int64_t R) {
    const int64_t m0 = nq <= 64 ? 64 : 4096 / nq;
    int64_t M = std::max<int64_t>(std::min<int64_t>(m0, R), 1);
    const int64_t lsz = std::max<int64_t>(std::min<int64_t>(R, 256), 1);
    // Shrinks M so no chunk is left without rows when R is small relative to M × lsz.
    if (R < M * lsz) M = std::max<int64_t>((R + lsz - 1) / lsz, 1);
    return {static_cast<int>(M), static_cast<int>(lsz)};
}

// One-dimensional launch with no event list; global must be a multiple of local.
cl_int launch(cl_kernel k, size_t global, size_t local) {
    return cl_api->clEnqueueNDRangeKernel(gpu_queue, k, 1, nullptr, &global, &local, 0, nullptr, nullptr);
}

// Drops the previous pair and its token first, so any failure below leaves no corpus and no owner.
uint64_t upload_corpus(const float* corpus, int64_t n, int64_t dim, const float* norms, bool unit_norms) {
    release_mem(corpus_buf);
    release_mem(norms_buf);
    current_corpus_token = 0;

    uint64_t corpus_bytes = 0, norms_bytes = 0;
    // Preset so a byte_size refusal reports invalid buffer size instead of success.
    cl_int err = CL_INVALID_BUFFER_SIZE;
    if (byte_size(n, dim, sizeof(float), corpus_bytes)) {
        corpus_buf = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_ONLY, corpus_bytes, nullptr, &err);
    }
    if (corpus_buf == nullptr || err != CL_SUCCESS) {
        report_cl_error("create corpus buffer", err);
        release_mem(corpus_buf);
        return 0;
    }
    err = write_buffer(corpus_buf, corpus_bytes, corpus);
    if (err != CL_SUCCESS) {
        report_cl_error("write corpus buffer", err);
        release_mem(corpus_buf);
        return 0;
    }

    // Reset for the norms buffer, for the same reason.
    err = CL_INVALID_BUFFER_SIZE;
    if (byte_size(n, 1, sizeof(float), norms_bytes)) {
        norms_buf = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_ONLY, norms_bytes, nullptr, &err);
    }
    if (norms_buf == nullptr || err != CL_SUCCESS) {
        report_cl_error("create norms buffer", err);
        release_mem(norms_buf);
        release_mem(corpus_buf);
        return 0;
    }
    // With unit_norms the given norms are not read; a vector of n ones is uploaded instead.
    std::vector<float> ones;
    if (unit_norms) ones.assign(static_cast<size_t>(n), 1.0f);
    err = write_buffer(norms_buf, norms_bytes, unit_norms ? ones.data() : norms);
    if (err != CL_SUCCESS) {
        report_cl_error("write norms buffer", err);
        release_mem(norms_buf);
        release_mem(corpus_buf);
        return 0;
    }
    // The token is taken only after both writes succeed.
    current_corpus_token = next_token();
    return current_corpus_token;
}

}  // namespace gpu_detail

using namespace gpu_detail;

// Only checks that some platform exposes a GPU; nothing is created, and the answer is cached in
// gpu_state.
bool SpeedEngine::gpu_available() {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (device_lost_by_fork) return false;
    if (gpu_state >= 0) return gpu_state == 1;
    // Passes null so the loader's default choice applies; a load failure is cached as unavailable.
    if (!load_opencl_library(nullptr)) {
        gpu_state = 0;
        return false;
    }
    for (cl_platform_id p : platforms()) {
        cl_uint nd = 0;
        cl_api->clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, nullptr, &nd);
        if (nd > 0) {
            gpu_state = 1;
            return true;
        }
    }
    gpu_state = 0;
    return false;
}

// Brings up the shared context once; a later call returns at once while gpu_context is set.
void SpeedEngine::init_gpu_impl() {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (gpu_context != nullptr || device_lost_by_fork) return;
    if (!load_opencl_library(nullptr)) {
        gpu_state = 0;
        return;
    }
    cl_device_id dev = first_gpu_device();
    if (dev == nullptr) {
        gpu_state = 0;
        return;
    }
    cl_int err = CL_SUCCESS;
    gpu_context = cl_api->clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) {
        report_cl_error("clCreateContext", err);
        gpu_state = 0;
        return;
    }
    // Bumped right after the context exists, so stage-1 data made in an earlier context become
    // stale.
    ++context_generation;
    gpu_queue = cl_api->clCreateCommandQueue(gpu_context, dev, 0, &err);
    if (err != CL_SUCCESS) {
        report_cl_error("clCreateCommandQueue", err);
        gpu_state = 0;
        return;
    }
    const char* src = kernel_source;
    gpu_program = cl_api->clCreateProgramWithSource(gpu_context, 1, &src, nullptr, &err);
    if (err != CL_SUCCESS) {
        report_cl_error("clCreateProgramWithSource", err);
        gpu_state = 0;
        return;
    }
    // No build options; on failure the log goes to stderr and the state is marked failed.
    if (cl_api->clBuildProgram(gpu_program, 1, &dev, "", nullptr, nullptr) != CL_SUCCESS) {
        print_build_log(dev);
        gpu_state = 0;
        return;
    }
    bool all = true;
    // Eight is the entry count of kKernels and kKernelNames.
    for (size_t i = 0; i < 8; ++i) {
        cl_int kerr = CL_SUCCESS;
        *kKernels[i] = cl_api->clCreateKernel(gpu_program, kKernelNames[i], &kerr);
        if (*kKernels[i] == nullptr) all = false;
    }
    // Ready only when all eight kernels exist; device_up checks the same.
    gpu_state = all ? 1 : 0;
}

// Releases buffers and kernels before program, queue and context.
void SpeedEngine::free_gpu_impl() {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (cl_api != nullptr) {
        release_mem(corpus_buf);
        release_mem(norms_buf);
        release_mem(query_buf);
        release_mem(scores_buf);
        release_mem(topk_idx_buf);
        for (cl_kernel* k : kKernels) release_kernel(*k);
        release_mem(topk_local_buf);
        release_mem(bound_pr1_buf);
        release_mem(bound_e1_buf);
        release_mem(bound_vn_eff_buf);
        release_mem(bias_buf);
        if (gpu_program != nullptr) cl_api->clReleaseProgram(gpu_program);
        if (gpu_queue != nullptr) cl_api->clReleaseCommandQueue(gpu_queue);
        if (gpu_context != nullptr) cl_api->clReleaseContext(gpu_context);
    }
    // Handles are nulled even when no library is loaded, so device_objects_live then reports
    // false.
    gpu_program = nullptr;
    gpu_queue = nullptr;
    gpu_context = nullptr;
    current_corpus_token = 0;
    // Back to -1 lets a later gpu_available probe again, except in a forked child, which stays at
    // 0.
    gpu_state = device_lost_by_fork ? 0 : -1;
}

void SpeedEngine::enable_gpu(const std::vector<float>& corpus, int n, int dim) {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    // An empty opencl_lib_ becomes null, which makes the loader use its default choice.
    const char* lib = opencl_lib_.empty() ? nullptr : opencl_lib_.c_str();
    std::string failure;
    // Checks run in order: fork, library, GPU presence, kernel build; the first that fails sets
    // the reason.
    if (device_lost_by_fork) {
        gpu_reason_ = "the OpenCL runtime was opened by the parent of this forked process, which cannot use it";
        failure = "SpeedEngine: GPU required but the OpenCL runtime is not usable in a forked child. Reason: " +
                  gpu_reason_;
    } else if (!load_opencl_library(lib)) {
        // A failed load with cl_api already set means another library was loaded before and is
        // still held.
        if (cl_api != nullptr) {
            // Refused, not missing: the loaded library stays while device
            // objects made through it exist.
            gpu_reason_ = "OpenCL loader " + chosen_library_name(lib) + " not opened: another loader (" +
                          loaded_opencl_library + ") is in use by live device objects";
            failure = "SpeedEngine: GPU required but another OpenCL loader is in use. Reason: " + gpu_reason_;
        } else {
            gpu_reason_ = "OpenCL loader not found: " + chosen_library_name(lib);
            failure = "SpeedEngine: GPU required but the OpenCL loader is missing. Reason: " + gpu_reason_ +
                      ". Set SpeedEngine(opencl_lib=...) or TASKEL_OPENCL_LIB to an installed loader/driver .so.";
        }
    } else if (!gpu_available()) {
        gpu_reason_ = "no OpenCL GPU device found";
        failure = "SpeedEngine: GPU required but no OpenCL device is available. Reason: " + gpu_reason_;
    } else {
        init_gpu_impl();
        if (gpu_state != 1) {
            gpu_reason_ = "OpenCL kernels failed to build";
            failure = "SpeedEngine: GPU required but the OpenCL backend failed to initialize. Reason: " + gpu_reason_;
        }
    }
    // With require_gpu_ any failure throws; without it the reason goes to stderr and the engine
    // keeps its CPU scan.
    if (!failure.empty()) {
        if (require_gpu_) throw std::runtime_error(failure);
        std::fprintf(stderr, "[Taskel Lorvane] SpeedEngine: GPU unavailable \xE2\x80\x94 falling back to CPU backend. "
                             "Reason: %s\n",
                     gpu_reason_.c_str());
        return;
    }
    // A corpus shorter than n × dim returns without an upload and leaves has_gpu_ false.
    if (corpus.size() < static_cast<size_t>(std::max(0, n)) * static_cast<size_t>(std::max(0, dim))) return;
    // cosine_ is passed as unit_norms, so cosine engines upload ones instead of their norms.
    const uint64_t token = upload_corpus(corpus.data(), n, dim, norms_.data(), cosine_);
    if (token == 0) return;
    // has_gpu_ is set only after the upload returns a nonzero token.
    device_token_ = token;
    has_gpu_ = true;
    std::fprintf(stderr,
                 "[Taskel Lorvane] SpeedEngine: GPU backend enabled (OpenCL QK^T + device topk, JIT-compiled "
                 "kernels).\n");
}

}  // namespace taskel_lorvane
