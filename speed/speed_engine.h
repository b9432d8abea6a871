#pragma once
// SpeedEngine: top-k search over its own prepared float copy of a corpus, on
// the CPU (probing the rows of the best anchor directions for a single query
// when anchors were built, else scanning all rows) or, when an OpenCL GPU comes
// up, on the device (at most 16 ids per query).
//
// Shapes: corpus n x dim row-major; a query dim floats; a batch nq x dim.
#include <cstdint>
#include <string>
#include <vector>

#include "index/export.h"
#include "index/index_config.h"

namespace taskel_lorvane {

struct SpeedSearchResult {
    std::vector<int32_t> indices;  // best first; query-major for a batch
    double latency_ms = 0.0;
    int64_t bound_pairs = 0;
    int64_t bound_violations = 0;
};

class TL_API SpeedEngine {
  public:
    // Copies and prepares the corpus (unit rows under COSINE, squared norms under
    // L2), builds anchors when n_anchors > 1, then asks for the GPU. Throws
    // std::runtime_error when require_gpu is set and the GPU cannot be brought
    // up; std::invalid_argument for a negative n, or dim < 1 with n > 0.
    SpeedEngine(const float* corpus, int n, int dim, Metric metric, int n_anchors, int nprobe,
                bool require_gpu, const std::string& opencl_lib);
    SpeedEngine(const uint8_t* corpus, int n, int dim, Metric metric, int n_anchors, int nprobe,
                bool require_gpu, const std::string& opencl_lib);
    ~SpeedEngine();
    SpeedEngine(const SpeedEngine&) = delete;
    SpeedEngine& operator=(const SpeedEngine&) = delete;

    bool has_gpu() const { return has_gpu_; }
    const char* backend_name() const { return has_gpu_ ? "gpu" : "cpu"; }
    const std::string& gpu_reason() const { return gpu_reason_; }
    int num_vectors() const { return num_vectors_; }
    int dim() const { return dim_; }

    // k and the engine's nprobe must not be negative (std::invalid_argument).
    SpeedSearchResult search(const float* q, int k) const;
    SpeedSearchResult search_batch(const float* Q, int nq, int k) const;
    SpeedSearchResult search_cpu(const float* q, int k) const;
    SpeedSearchResult search_batch_cpu(const float* Q, int nq, int k) const;

    // Device paths (opencl/).
    SpeedSearchResult scores_gpu_topk(const float* Q, int nq, int k, std::vector<int32_t>& idx) const;
    void bound_stage1_gpu(const float* pq_batch, const float* pr1, const float* e1, const float* vn_eff,
                          const float* bias, int nq, int N, int s1, int is_l2, float* out) const;
    void scores_gpu(const float* Q, int nq, float* out) const;

    static bool gpu_available();
    static void init_gpu_impl();
    static void free_gpu_impl();

    // Read-only views for tests and inspection.
    const std::vector<float>& corpus() const { return corpus_; }
    const std::vector<float>& norms() const { return norms_; }
    const std::vector<float>& anchors() const { return anchors_; }
    const std::vector<std::vector<int32_t>>& anchor_lists() const { return anchor_lists_; }
    const std::vector<int32_t>& anchor_of() const { return anchor_of_; }
    const std::vector<float>& anchor_radius() const { return anchor_radius_; }
    bool anchors_built() const { return anchors_built_; }
    int n_anchors() const { return n_anchors_; }
    int nprobe() const { return nprobe_; }

  private:
    SpeedEngine(int n, int dim, Metric metric, bool require_gpu, const std::string& opencl_lib);
    void finish_construction(int n_anchors, int nprobe);
    void build_anchors();
    void enable_gpu(const std::vector<float>& corpus, int n, int dim);
    // Whether the device search can serve this engine: its corpus is the one on
    // the device (re-uploaded when another engine replaced it), and dim, n and
    // k are within the kernels' limits.
    bool device_ready(int k) const;
    // Makes this engine's corpus and norms the ones on the device (uploading
    // them again when another engine replaced them); false when the device is
    // not up or the upload failed. Callers hold the device lock.
    bool own_device_corpus() const;

    int num_vectors_ = 0;
    int dim_ = 0;
    bool cosine_ = true;
    bool has_gpu_ = false;
    bool require_gpu_ = false;
    std::string gpu_reason_;
    std::string opencl_lib_;
    int n_anchors_ = 0;
    int nprobe_ = 4;
    bool anchors_built_ = false;
    std::vector<float> anchors_;
    std::vector<int32_t> anchor_of_;
    std::vector<std::vector<int32_t>> anchor_lists_;
    std::vector<float> anchor_radius_;
    std::vector<float> corpus_;
    std::vector<float> norms_;

    // Owner token of this engine's device corpus upload (0: none).
    mutable uint64_t device_token_ = 0;
    // Device context generation in which re-uploading the corpus failed (0:
    // none); contexts are numbered from 1.
    mutable uint64_t upload_failed_generation_ = 0;
};

}  // namespace taskel_lorvane
