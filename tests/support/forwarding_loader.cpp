// An OpenCL loader library for the tests: every entry point the backend
// resolves is forwarded to the system loader (libOpenCL.so.1), except that a
// request for GPU devices is answered with the CPU devices, so PoCL's CPU
// device serves as the GPU.
//
// TASKEL_TEST_CL_MODE, read at every call, injects faults:
//   "nogpu"    no GPU device on any platform
//   "badbuild" the program build fails, with a 20000-byte build log
//   "nobuffer" every buffer creation fails
//   "nolaunch" every kernel launch fails
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Length in bytes of the injected build log including its terminator: kFakeLogBytes - 5 copies of
// 'e' plus the four characters of "TAIL" give 19999 characters, and the trailing NUL makes 20000.
constexpr size_t kFakeLogBytes = 20000;

// Reads the variable afresh on each call, so a test can switch fault modes between calls without
// reloading the library. An unset variable or any other value returns false, and that call is
// simply forwarded.
bool mode(const char* m) {
    const char* v = std::getenv("TASKEL_TEST_CL_MODE");
    return v != nullptr && std::strcmp(v, m) == 0;
}

// The static initializer runs once and is thread-safe under C++11, so the system loader is opened
// only on first use. A failed dlopen is reported once and the null handle stays cached; every
// later call then fails at lookup and is not retried. RTLD_LOCAL keeps the real loader's symbols
// out of the global lookup scope.
void* real_library() {
    static void* handle = [] {
        void* h = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) std::fprintf(stderr, "taskel_test_opencl: %s\n", dlerror());
        return h;
    }();
    return handle;
}

// Looks the name up in the system loader's handle only, so it finds the real implementation and
// not this library's export of the same name. It returns null when the library did not open or
// lacks the symbol.
template <class F>
F real(const char* name) {
    void* h = real_library();
    return h != nullptr ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

// For entry points that return a cl_int status. decltype(&::name) takes the pointer type from the
// declaration in cl.h, so the cast always matches the real signature. The function-local static
// resolves the symbol once per wrapper. An unresolved symbol yields CL_INVALID_OPERATION.
#define TL_FORWARD(name, ...)                                       \
    static const auto fn = real<decltype(&::name)>(#name);         \
    if (fn == nullptr) return CL_INVALID_OPERATION;                \
    return fn(__VA_ARGS__)

// For entry points that return an object handle. They report failure through the optional errcode
// pointer, so an unresolved symbol sets it to CL_INVALID_OPERATION when non-null and returns a
// null handle.
#define TL_FORWARD_HANDLE(name, err, ...)                           \
    static const auto fn = real<decltype(&::name)>(#name);         \
    if (fn == nullptr) {                                           \
        if (err != nullptr) *err = CL_INVALID_OPERATION;           \
        return nullptr;                                            \
    }                                                              \
    return fn(__VA_ARGS__)

}  // namespace

extern "C" {

CL_API_ENTRY cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                                                 cl_uint* num_platforms) {
    TL_FORWARD(clGetPlatformIDs, num_entries, platforms, num_platforms);
}

CL_API_ENTRY cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint num_entries,
                                               cl_device_id* devices, cl_uint* num_devices) {
    // Only GPU requests are altered; CPU, ALL and other types pass through unchanged. In nogpu
    // mode the count is zeroed and CL_DEVICE_NOT_FOUND is returned without consulting the real
    // loader. Otherwise the query becomes a CPU query, so the returned devices and count are the
    // platform's CPU devices.
    if (type == CL_DEVICE_TYPE_GPU) {
        if (mode("nogpu")) {
            if (num_devices != nullptr) *num_devices = 0;
            return CL_DEVICE_NOT_FOUND;
        }
        type = CL_DEVICE_TYPE_CPU;
    }
    TL_FORWARD(clGetDeviceIDs, platform, type, num_entries, devices, num_devices);
}

CL_API_ENTRY cl_context CL_API_CALL clCreateContext(const cl_context_properties* properties, cl_uint num_devices,
                                                    const cl_device_id* devices,
                                                    void(CL_CALLBACK* notify)(const char*, const void*, size_t,
                                                                              void*),
                                                    void* user_data, cl_int* errcode_ret) {
    TL_FORWARD_HANDLE(clCreateContext, errcode_ret, properties, num_devices, devices, notify, user_data, errcode_ret);
}

CL_API_ENTRY cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context context, cl_device_id device,
                                                               cl_command_queue_properties properties,
                                                               cl_int* errcode_ret) {
    TL_FORWARD_HANDLE(clCreateCommandQueue, errcode_ret, context, device, properties, errcode_ret);
}

CL_API_ENTRY cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                                              const size_t* lengths, cl_int* errcode_ret) {
    TL_FORWARD_HANDLE(clCreateProgramWithSource, errcode_ret, context, count, strings, lengths, errcode_ret);
}

CL_API_ENTRY cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id* devices,
                                               const char* options,
                                               void(CL_CALLBACK* notify)(cl_program, void*), void* user_data) {
    // The real build is skipped, so the program is never built. The caller then sees the fake log
    // from clGetProgramBuildInfo below.
    if (mode("badbuild")) return CL_BUILD_PROGRAM_FAILURE;
    TL_FORWARD(clBuildProgram, program, num_devices, devices, options, notify, user_data);
}

CL_API_ENTRY cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id device,
                                                      cl_program_build_info param, size_t value_size, void* value,
                                                      size_t* value_size_ret) {
    // Only the build log is faked; build status and every other parameter are still forwarded. A
    // size query with a null value gets 20000 and CL_SUCCESS. A buffer shorter than 20000 bytes,
    // for example 16384, gets CL_INVALID_VALUE with nothing copied.
    if (mode("badbuild") && param == CL_PROGRAM_BUILD_LOG) {
        // A log longer than the backend's buffer: 'e' ... 'e', then "TAIL".
        std::string log(kFakeLogBytes - 5, 'e');
        log += "TAIL";
        // The size is stored before the null-value check, so the usual two-step pattern works:
        // query the size, then fetch into a buffer of that size.
        if (value_size_ret != nullptr) *value_size_ret = log.size() + 1;
        if (value == nullptr) return CL_SUCCESS;
        if (value_size < log.size() + 1) return CL_INVALID_VALUE;
        std::memcpy(value, log.c_str(), log.size() + 1);
        return CL_SUCCESS;
    }
    TL_FORWARD(clGetProgramBuildInfo, program, device, param, value_size, value, value_size_ret);
}

CL_API_ENTRY cl_kernel CL_API_CALL clCreateKernel(cl_program program, const char* name, cl_int* errcode_ret) {
    TL_FORWARD_HANDLE(clCreateKernel, errcode_ret, program, name, errcode_ret);
}

CL_API_ENTRY cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host_ptr,
                                               cl_int* errcode_ret) {
    // Fails before the real loader is reached, with the allocation-failure code in errcode when
    // one is given. Contexts, queues, programs and kernels are still created normally.
    if (mode("nobuffer")) {
        if (errcode_ret != nullptr) *errcode_ret = CL_MEM_OBJECT_ALLOCATION_FAILURE;
        return nullptr;
    }
    TL_FORWARD_HANDLE(clCreateBuffer, errcode_ret, context, flags, size, host_ptr, errcode_ret);
}

CL_API_ENTRY cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
    TL_FORWARD(clSetKernelArg, kernel, index, size, value);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint work_dim,
                                                       const size_t* offset, const size_t* global,
                                                       const size_t* local, cl_uint num_events,
                                                       const cl_event* wait_list, cl_event* event) {
    // The kernel is never enqueued. Buffer writes and reads stay forwarded, so they still succeed
    // around the failed launch.
    if (mode("nolaunch")) return CL_OUT_OF_RESOURCES;
    TL_FORWARD(clEnqueueNDRangeKernel, queue, kernel, work_dim, offset, global, local, num_events, wait_list, event);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                                     size_t offset, size_t size, const void* ptr, cl_uint num_events,
                                                     const cl_event* wait_list, cl_event* event) {
    TL_FORWARD(clEnqueueWriteBuffer, queue, buffer, blocking, offset, size, ptr, num_events, wait_list, event);
}

CL_API_ENTRY cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                                    size_t offset, size_t size, void* ptr, cl_uint num_events,
                                                    const cl_event* wait_list, cl_event* event) {
    TL_FORWARD(clEnqueueReadBuffer, queue, buffer, blocking, offset, size, ptr, num_events, wait_list, event);
}

// The release calls are forwarded in every mode, so objects created before a fault are still
// freed.
CL_API_ENTRY cl_int CL_API_CALL clReleaseMemObject(cl_mem memobj) { TL_FORWARD(clReleaseMemObject, memobj); }

CL_API_ENTRY cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel) { TL_FORWARD(clReleaseKernel, kernel); }

CL_API_ENTRY cl_int CL_API_CALL clReleaseProgram(cl_program program) { TL_FORWARD(clReleaseProgram, program); }

CL_API_ENTRY cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue queue) {
    TL_FORWARD(clReleaseCommandQueue, queue);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseContext(cl_context context) { TL_FORWARD(clReleaseContext, context); }

}  // extern "C"
