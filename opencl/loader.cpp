// Run-time loading of the OpenCL loader library: nothing links against
// OpenCL; every call goes through the table filled here.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "opencl/device_state.h"

namespace taskel_lorvane {
namespace gpu_detail {

// Table of resolved OpenCL entry points; null means no library is loaded, and load_opencl_library
// publishes a new table only after every symbol in it has resolved.
ClApi* cl_api = nullptr;
// dlopen handle of the library that the table's pointers came from; it is closed only together
// with dropping the table.
void* cl_lib_handle = nullptr;
// Name under which the current table was loaded; a later request with a different explicit name is
// what triggers a reload.
std::string loaded_opencl_library;

namespace {

constexpr const char* kDefaultLibrary = "libOpenCL.so.1";

// A name counts only when it is non-null and non-empty, so an empty string falls through to the
// environment variable and then to the default.
bool named(const char* lib) { return lib != nullptr && lib[0] != '\0'; }

// dlsym of every entry point in table order; false when one is missing.
bool resolve_all(void* handle, ClApi& api) {
    bool ok = true;
    // Each symbol is cast to its slot's own function-pointer type; a missing symbol leaves that
    // slot null and clears ok, but the remaining lookups still run.
    auto get = [&](auto& slot, const char* name) {
        void* sym = dlsym(handle, name);
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
        if (sym == nullptr) ok = false;
    };
    get(api.clGetPlatformIDs, "clGetPlatformIDs");
    get(api.clGetDeviceIDs, "clGetDeviceIDs");
    get(api.clCreateContext, "clCreateContext");
    get(api.clCreateCommandQueue, "clCreateCommandQueue");
    get(api.clCreateProgramWithSource, "clCreateProgramWithSource");
    get(api.clBuildProgram, "clBuildProgram");
    get(api.clGetProgramBuildInfo, "clGetProgramBuildInfo");
    get(api.clCreateKernel, "clCreateKernel");
    get(api.clCreateBuffer, "clCreateBuffer");
    get(api.clSetKernelArg, "clSetKernelArg");
    get(api.clEnqueueNDRangeKernel, "clEnqueueNDRangeKernel");
    get(api.clEnqueueWriteBuffer, "clEnqueueWriteBuffer");
    get(api.clEnqueueReadBuffer, "clEnqueueReadBuffer");
    get(api.clReleaseMemObject, "clReleaseMemObject");
    get(api.clReleaseKernel, "clReleaseKernel");
    get(api.clReleaseProgram, "clReleaseProgram");
    get(api.clReleaseCommandQueue, "clReleaseCommandQueue");
    get(api.clReleaseContext, "clReleaseContext");
    return ok;
}

}  // namespace

// Precedence is the explicit argument, then TASKEL_OPENCL_LIB, then the default: for example ""
// with the variable unset gives libOpenCL.so.1.
std::string chosen_library_name(const char* lib) {
    if (named(lib)) return lib;
    const char* env = std::getenv("TASKEL_OPENCL_LIB");
    if (named(env)) return env;
    return kDefaultLibrary;
}

bool load_opencl_library(const char* lib) {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    const std::string name = chosen_library_name(lib);
    if (cl_api != nullptr) {
        // With a table already loaded, an unnamed request or a request for the same name reuses
        // it; only a different explicit name goes on to reload.
        if (!named(lib) || name == loaded_opencl_library) return true;
        // Objects made through the old entry points must never be used through
        // another library's table, nor outlive the library they came from.
        if (device_objects_live()) {
            std::fprintf(stderr,
                         "[Taskel Lorvane] OpenCL loader '%s' not opened: another loader is in use by live device "
                         "objects\n",
                         name.c_str());
            return false;
        }
        // The old library is dropped before the new one is opened, so if the open below fails, no
        // library remains loaded.
        dlclose(cl_lib_handle);
        delete cl_api;
        cl_api = nullptr;
        cl_lib_handle = nullptr;
        loaded_opencl_library.clear();
    }

    // RTLD_NOW resolves the library's symbols when it is opened, so a library with unresolved
    // dependencies fails here rather than at a later call.
    void* handle = dlopen(name.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const char* err = dlerror();
        std::fprintf(stderr, "[Taskel Lorvane] OpenCL loader '%s' failed to load: %s\n", name.c_str(),
                     err != nullptr ? err : "dlopen failed");
        return false;
    }
    std::fprintf(stderr, "[Taskel Lorvane] OpenCL loader resolved: %s\n", name.c_str());

    ClApi* api = new ClApi();
    // A partly resolved table is discarded along with its handle, which leaves cl_api null.
    if (!resolve_all(handle, *api)) {
        dlclose(handle);
        delete api;
        return false;
    }
    cl_api = api;
    loaded_opencl_library = name;
    cl_lib_handle = handle;
    // The static local registers the fork handler once per process, on the first successful load;
    // forget_device_after_fork then runs in the child after each fork.
    static const int registered = pthread_atfork(nullptr, nullptr, forget_device_after_fork);
    (void)registered;
    return true;
}

}  // namespace gpu_detail
}  // namespace taskel_lorvane
