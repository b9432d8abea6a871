// Placeholders until the speed engine lands.
#include "speed/speed_engine.h"

namespace taskel_lorvane {

// Records the row count, dimension, settings and whether the metric is COSINE in the members,
// without reading the row pointer; the byte-row constructor below does the same.
SpeedEngine::SpeedEngine(const float*, int n, int dim, Metric metric, int n_anchors, int nprobe, bool require_gpu,
                         const std::string& opencl_lib)
    : num_vectors_(n), dim_(dim), cosine_(metric == Metric::COSINE), require_gpu_(require_gpu),
      opencl_lib_(opencl_lib), n_anchors_(n_anchors), nprobe_(nprobe) {}
SpeedEngine::SpeedEngine(const uint8_t*, int n, int dim, Metric metric, int n_anchors, int nprobe, bool require_gpu,
                         const std::string& opencl_lib)
    : num_vectors_(n), dim_(dim), cosine_(metric == Metric::COSINE), require_gpu_(require_gpu),
      opencl_lib_(opencl_lib), n_anchors_(n_anchors), nprobe_(nprobe) {}
// Both search forms and both CPU forms return a value-initialised SpeedSearchResult whatever the
// query or batch size.
SpeedEngine::~SpeedEngine() = default;
SpeedSearchResult SpeedEngine::search(const float*, int) const { return {}; }
SpeedSearchResult SpeedEngine::search_batch(const float*, int, int) const { return {}; }
SpeedSearchResult SpeedEngine::search_cpu(const float*, int) const { return {}; }
SpeedSearchResult SpeedEngine::search_batch_cpu(const float*, int, int) const { return {}; }
// Does nothing, so the object stays exactly as the constructor left it.
void SpeedEngine::build_anchors() {}

}  // namespace taskel_lorvane
