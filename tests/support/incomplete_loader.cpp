// An OpenCL loader library that opens but lacks clReleaseContext: the other
// 17 entry points the backend resolves exist and fail.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

extern "C" {

// The count is zeroed as well as an error returned, so a caller that reads only the count still
// sees no platforms.
CL_API_ENTRY cl_int CL_API_CALL clGetPlatformIDs(cl_uint, cl_platform_id*, cl_uint* n) {
    if (n != nullptr) *n = 0;
    return CL_INVALID_VALUE;
}
CL_API_ENTRY cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id, cl_device_type, cl_uint, cl_device_id*, cl_uint* n) {
    if (n != nullptr) *n = 0;
    return CL_INVALID_PLATFORM;
}
// Like the other handle-returning entry points here, this sets the optional error code and returns
// a null handle, so no object is ever created.
CL_API_ENTRY cl_context CL_API_CALL clCreateContext(const cl_context_properties*, cl_uint, const cl_device_id*,
                                                    void(CL_CALLBACK*)(const char*, const void*, size_t, void*),
                                                    void*, cl_int* err) {
    if (err != nullptr) *err = CL_INVALID_VALUE;
    return nullptr;
}
CL_API_ENTRY cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context, cl_device_id, cl_command_queue_properties,
                                                               cl_int* err) {
    if (err != nullptr) *err = CL_INVALID_CONTEXT;
    return nullptr;
}
CL_API_ENTRY cl_program CL_API_CALL clCreateProgramWithSource(cl_context, cl_uint, const char**, const size_t*,
                                                              cl_int* err) {
    if (err != nullptr) *err = CL_INVALID_CONTEXT;
    return nullptr;
}
// Each status-returning entry point answers with a fixed error code that matches the kind of
// handle it takes, and it never touches its arguments.
CL_API_ENTRY cl_int CL_API_CALL clBuildProgram(cl_program, cl_uint, const cl_device_id*, const char*,
                                               void(CL_CALLBACK*)(cl_program, void*), void*) {
    return CL_INVALID_PROGRAM;
}
CL_API_ENTRY cl_int CL_API_CALL clGetProgramBuildInfo(cl_program, cl_device_id, cl_program_build_info, size_t, void*,
                                                      size_t*) {
    return CL_INVALID_PROGRAM;
}
CL_API_ENTRY cl_kernel CL_API_CALL clCreateKernel(cl_program, const char*, cl_int* err) {
    if (err != nullptr) *err = CL_INVALID_PROGRAM;
    return nullptr;
}
CL_API_ENTRY cl_mem CL_API_CALL clCreateBuffer(cl_context, cl_mem_flags, size_t, void*, cl_int* err) {
    if (err != nullptr) *err = CL_INVALID_CONTEXT;
    return nullptr;
}
// Even when called with made-up handles, these calls can only fail, so nothing past symbol lookup
// ever succeeds.
CL_API_ENTRY cl_int CL_API_CALL clSetKernelArg(cl_kernel, cl_uint, size_t, const void*) { return CL_INVALID_KERNEL; }
CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue, cl_kernel, cl_uint, const size_t*,
                                                       const size_t*, const size_t*, cl_uint, const cl_event*,
                                                       cl_event*) {
    return CL_INVALID_COMMAND_QUEUE;
}
CL_API_ENTRY cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue, cl_mem, cl_bool, size_t, size_t, const void*,
                                                     cl_uint, const cl_event*, cl_event*) {
    return CL_INVALID_COMMAND_QUEUE;
}
CL_API_ENTRY cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*, cl_uint,
                                                    const cl_event*, cl_event*) {
    return CL_INVALID_COMMAND_QUEUE;
}
CL_API_ENTRY cl_int CL_API_CALL clReleaseMemObject(cl_mem) { return CL_INVALID_MEM_OBJECT; }
CL_API_ENTRY cl_int CL_API_CALL clReleaseKernel(cl_kernel) { return CL_INVALID_KERNEL; }
CL_API_ENTRY cl_int CL_API_CALL clReleaseProgram(cl_program) { return CL_INVALID_PROGRAM; }
// This is the last entry point defined. A dlsym lookup of clReleaseContext in this library finds
// nothing, while lookups of every function above succeed.
CL_API_ENTRY cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue) { return CL_INVALID_COMMAND_QUEUE; }

}  // extern "C"
