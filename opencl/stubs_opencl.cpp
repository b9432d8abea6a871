// Placeholders until the OpenCL backend lands: every engine serves on the CPU.
#include <stdexcept>

#include "index/lorvane_l2.h"
#include "opencl/opencl_backend.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane {

// Each GPU entry point does nothing, returning false, an empty result or zero where it returns
// anything.
SpeedSearchResult SpeedEngine::scores_gpu_topk(const float*, int, int, std::vector<int32_t>&) const { return {}; }
void SpeedEngine::bound_stage1_gpu(const float*, const float*, const float*, const float*, const float*, int, int,
                                   int, int, float*) const {}
void SpeedEngine::scores_gpu(const float*, int, float*) const {}
bool SpeedEngine::gpu_available() { return false; }
void SpeedEngine::init_gpu_impl() {}
void SpeedEngine::free_gpu_impl() {}
void SpeedEngine::enable_gpu(const std::vector<float>&, int, int) {
    // Unlike the other stubs, enabling the GPU records why it is unavailable, and throws instead
    // when require_gpu_ is true.
    gpu_reason_ = "OpenCL backend not built";
    if (require_gpu_) throw std::runtime_error("SpeedEngine: GPU required but the OpenCL backend is not built");
}
bool SpeedEngine::device_ready(int) const { return false; }
bool LorvaneL2::enable_gpu_stage1(const std::string&) { return false; }
bool LorvaneL2::device_stage1_scan(const float*, float, float, float, float*) const { return false; }
bool lorvane_gpu_stage1_init(const float*, const float*, const float*, int, int, const char*) { return false; }
bool lorvane_gpu_stage1_scan(const float*, float, float, float, int, int, int, float*) { return false; }
void lorvane_gpu_stage1_free() {}
namespace gpu_detail {
// Zero is the token meaning no data are on the device, the value the backend also returns when
// nothing is uploaded.
uint64_t stage1_token() { return 0; }
uint64_t corpus_token() { return 0; }
}  // namespace gpu_detail

}  // namespace taskel_lorvane
