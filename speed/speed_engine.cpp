// SpeedEngine construction: argument checks, the prepared float copy of the
// corpus (unit rows under COSINE, squared norms under L2), anchors, GPU request.
#include "speed/speed_engine.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "index/array_util.h"
#include "index/parallel.h"

namespace taskel_lorvane {

namespace {

void check_shape(int n, int dim) {
    if (n < 0) throw std::invalid_argument("SpeedEngine: n must not be negative");
    if (n > 0 && dim < 1) throw std::invalid_argument("SpeedEngine: dim must be at least 1");
}

// Squared length accumulated in single precision, ascending index order.
inline float sum_squares(const float* x, int dim) {
    float s = 0.0f;
    for (int j = 0; j < dim; ++j) {
        const float p = x[j] * x[j];
        s = s + p;
    }
    return s;
}

// Multiplies the row by the reciprocal of its length unless the length is at
// most 1e-12 (such rows stay as they are).
inline void scale_to_unit(float* x, int dim, float sum_sq) {
    const float len = std::sqrt(sum_sq);
    if (len > 1e-12f) {
        const float inv = 1.0f / len;
        for (int j = 0; j < dim; ++j) x[j] = x[j] * inv;
    }
}

// Copies a row as floats while summing its squares (ascending index order).
template <class T>
inline float copy_row(const T* src, float* dst, int dim) {
    float s = 0.0f;
    for (int j = 0; j < dim; ++j) {
        const float v = static_cast<float>(src[j]);
        dst[j] = v;
        const float p = v * v;
        s = s + p;
    }
    return s;
}

void speed_normalize_rows_worker(const float* in, float* out, float* norms, int64_t begin, int64_t end, int dim) {
    for (int64_t i = begin; i < end; ++i) {
        float* dst = out + i * dim;
        scale_to_unit(dst, dim, copy_row(in + i * dim, dst, dim));
        norms[i] = 1.0f;
    }
}

void speed_norms_worker(const float* rows, float* norms, int64_t begin, int64_t end, int dim) {
    for (int64_t i = begin; i < end; ++i) norms[i] = sum_squares(rows + i * dim, dim);
}

void speed_convert_u8_worker(const uint8_t* in, float* out, float* norms, int64_t begin, int64_t end, int dim,
                             bool cosine) {
    for (int64_t i = begin; i < end; ++i) {
        float* dst = out + i * dim;
        const float s = copy_row(in + i * dim, dst, dim);
        if (cosine) {
            scale_to_unit(dst, dim, s);
            norms[i] = 1.0f;
        } else {
            norms[i] = s;
        }
    }
}

}  // namespace

SpeedEngine::SpeedEngine(const float* corpus, int n, int dim, Metric metric, int n_anchors, int nprobe,
                         bool require_gpu, const std::string& opencl_lib)
    : SpeedEngine(n, dim, metric, require_gpu, opencl_lib) {
    if (n > 0) {
        const int64_t total = static_cast<int64_t>(n) * dim;
        float* out = corpus_.data();
        float* norms = norms_.data();
        if (cosine_) {
            parallel_blocks(n, omp_get_max_threads(), [&](int64_t b, int64_t e, int, int) {
                speed_normalize_rows_worker(corpus, out, norms, b, e, dim);
            });
        } else {
            std::memcpy(out, corpus, static_cast<size_t>(total) * sizeof(float));
            parallel_blocks(n, omp_get_max_threads(),
                            [&](int64_t b, int64_t e, int, int) { speed_norms_worker(out, norms, b, e, dim); });
        }
    }
    finish_construction(n_anchors, nprobe);
}

SpeedEngine::SpeedEngine(const uint8_t* corpus, int n, int dim, Metric metric, int n_anchors, int nprobe,
                         bool require_gpu, const std::string& opencl_lib)
    : SpeedEngine(n, dim, metric, require_gpu, opencl_lib) {
    if (n > 0) {
        float* out = corpus_.data();
        float* norms = norms_.data();
        const bool cosine = cosine_;
        parallel_blocks(n, omp_get_max_threads(), [&](int64_t b, int64_t e, int, int) {
            speed_convert_u8_worker(corpus, out, norms, b, e, dim, cosine);
        });
    }
    finish_construction(n_anchors, nprobe);
}

// Checks the shape, sets the settings and sizes corpus_ (n x dim, 64-bit
// product) and norms_, zero-filled, before either constructor prepares rows.
SpeedEngine::SpeedEngine(int n, int dim, Metric metric, bool require_gpu, const std::string& opencl_lib)
    : num_vectors_((check_shape(n, dim), n)),
      dim_(dim),
      cosine_(metric == Metric::COSINE),
      require_gpu_(require_gpu),
      opencl_lib_(opencl_lib) {
    // The corpus is streamed by every search: on huge pages where the kernel
    // offers them (advised before the buffer is first touched).
    const size_t count = static_cast<size_t>(static_cast<int64_t>(n) * dim);
    corpus_.reserve(count);
    advise_huge_pages(corpus_.data(), count * sizeof(float));
    corpus_.assign(count, 0.0f);
    norms_.assign(static_cast<size_t>(n), 0.0f);
}

// Anchors are built before the GPU is brought up, so a required GPU that is
// missing is reported only after the anchor build.
void SpeedEngine::finish_construction(int n_anchors, int nprobe) {
    n_anchors_ = n_anchors;
    nprobe_ = nprobe;
    if (n_anchors > 1) build_anchors();
    enable_gpu(corpus_, num_vectors_, dim_);
}

SpeedEngine::~SpeedEngine() = default;

}  // namespace taskel_lorvane
