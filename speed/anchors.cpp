// Anchor directions of SpeedEngine: power iteration on the covariance of the
// first rows, then every row assigned to the anchor of largest inner product.
//
// Deterministic by construction: one thread, single precision, every sum from
// 0 in ascending index order, and products rounded before they are added (no
// fused multiply-adds anywhere here). Loops are arranged so that the compiler
// vectorises across independent outputs only, never inside a sum.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "speed/speed_engine.h"

namespace taskel_lorvane {

namespace {

constexpr int anchor_sample_rows = 10000;
constexpr int anchor_power_iters = 20;

inline float ordered_dot(const float* a, const float* b, int dim) {
    float s = 0.0f;
    for (int j = 0; j < dim; ++j) {
        const float p = a[j] * b[j];
        s = s + p;
    }
    return s;
}

// Modified Gram-Schmidt against the first `count` anchors.
void orthogonalise(float* v, const float* anchors, int count, int dim) {
    for (int b = 0; b < count; ++b) {
        const float* u = anchors + static_cast<int64_t>(b) * dim;
        const float d = ordered_dot(v, u, dim);
        for (int j = 0; j < dim; ++j) {
            const float p = d * u[j];
            v[j] = v[j] - p;
        }
    }
}

// s[a] = row . anchor a for every anchor, each lane summing in ascending
// component order exactly as ordered_dot does. at: the anchors transposed,
// dim x A8 (A8 a multiple of 8, padding columns zero). Four groups of eight
// anchors run side by side so their independent sums overlap.
inline void anchor_scores(const float* row, const float* at, int A8, int dim, float* s) {
    int a0 = 0;
    for (; a0 + 32 <= A8; a0 += 32) {
        __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0;
        const float* p = at + a0;
        for (int j = 0; j < dim; ++j, p += A8) {
            const __m256 x = _mm256_set1_ps(row[j]);
            c0 = _mm256_add_ps(c0, _mm256_mul_ps(x, _mm256_loadu_ps(p)));
            c1 = _mm256_add_ps(c1, _mm256_mul_ps(x, _mm256_loadu_ps(p + 8)));
            c2 = _mm256_add_ps(c2, _mm256_mul_ps(x, _mm256_loadu_ps(p + 16)));
            c3 = _mm256_add_ps(c3, _mm256_mul_ps(x, _mm256_loadu_ps(p + 24)));
        }
        _mm256_storeu_ps(s + a0, c0);
        _mm256_storeu_ps(s + a0 + 8, c1);
        _mm256_storeu_ps(s + a0 + 16, c2);
        _mm256_storeu_ps(s + a0 + 24, c3);
    }
    for (; a0 < A8; a0 += 8) {
        __m256 c = _mm256_setzero_ps();
        const float* p = at + a0;
        for (int j = 0; j < dim; ++j, p += A8)
            c = _mm256_add_ps(c, _mm256_mul_ps(_mm256_set1_ps(row[j]), _mm256_loadu_ps(p)));
        _mm256_storeu_ps(s + a0, c);
    }
}

}  // namespace

void SpeedEngine::build_anchors() {
    const int n = num_vectors_;
    const int A = std::min(n, n_anchors_);
    if (A <= 1) return;
    anchors_built_ = true;
    const int dim = dim_;
    const float* rows = corpus_.data();

    std::vector<float> mean(static_cast<size_t>(dim), 0.0f);
    for (int i = 0; i < n; ++i) {
        const float* x = rows + static_cast<int64_t>(i) * dim;
        for (int j = 0; j < dim; ++j) mean[j] = mean[j] + x[j];
    }
    const float nf = static_cast<float>(n);
    for (int j = 0; j < dim; ++j) mean[j] = mean[j] / nf;

    const int m = std::min(anchor_sample_rows, n);
    std::vector<float> X(static_cast<size_t>(m) * dim);
    for (int i = 0; i < m; ++i) {
        const float* x = rows + static_cast<int64_t>(i) * dim;
        float* c = X.data() + static_cast<int64_t>(i) * dim;
        for (int j = 0; j < dim; ++j) c[j] = x[j] - mean[j];
    }
    std::vector<float> K(static_cast<size_t>(dim) * dim, 0.0f);
    for (int i = 0; i < m; ++i) {
        const float* c = X.data() + static_cast<int64_t>(i) * dim;
        for (int a = 0; a < dim; ++a) {
            const float ca = c[a];
            float* k = K.data() + static_cast<int64_t>(a) * dim;
            for (int b = 0; b < dim; ++b) {
                const float p = ca * c[b];
                k[b] = k[b] + p;
            }
        }
    }
    const float mf = static_cast<float>(m);
    for (float& k : K) k = k / mf;
    X.clear();
    X.shrink_to_fit();

    anchors_.assign(static_cast<size_t>(A) * dim, 0.0f);
    std::vector<float> v(static_cast<size_t>(dim)), w(static_cast<size_t>(dim));
    for (int a = 0; a < A; ++a) {
        if (a == 0) {
            v = mean;
        } else {
            for (int j = 0; j < dim; ++j) v[j] = static_cast<float>((j % 7) + 1) * 0.01f;
            orthogonalise(v.data(), anchors_.data(), a, dim);
        }
        for (int it = 0; it < anchor_power_iters; ++it) {
            // w[r] = row r of K . v. K is exactly symmetric (both triangles are
            // sums of the same products in the same order), so K[j][r] equals
            // K[r][j] and w can be accumulated column by column, j ascending.
            std::fill(w.begin(), w.end(), 0.0f);
            for (int j = 0; j < dim; ++j) {
                const float vj = v[j];
                const float* kj = K.data() + static_cast<int64_t>(j) * dim;
                for (int r = 0; r < dim; ++r) {
                    const float p = kj[r] * vj;
                    w[r] = w[r] + p;
                }
            }
            v.swap(w);
            const float s = ordered_dot(v.data(), v.data(), dim);
            if (s > 1e-12f) {
                const float inv = 1.0f / std::sqrt(s);
                for (int j = 0; j < dim; ++j) v[j] = v[j] * inv;
            }
        }
        if (a >= 1) orthogonalise(v.data(), anchors_.data(), a, dim);
        float* out = anchors_.data() + static_cast<int64_t>(a) * dim;
        const float s = ordered_dot(v.data(), v.data(), dim);
        if (s > 1e-9f) {
            const float inv = 1.0f / std::sqrt(s);
            for (int j = 0; j < dim; ++j) out[j] = v[j] * inv;
        } else {
            out[0] = 1.0f;
        }
    }
    K.clear();
    K.shrink_to_fit();

    anchor_of_.assign(static_cast<size_t>(n), 0);
    anchor_lists_.assign(static_cast<size_t>(A), std::vector<int32_t>());
    anchor_radius_.assign(static_cast<size_t>(A), 0.0f);

    // Anchors transposed and padded to whole groups of eight, so the scores of
    // one row against eight anchors are eight independent lanes.
    const int A8 = (A + 7) & ~7;
    std::vector<float> at(static_cast<size_t>(dim) * A8, 0.0f);
    for (int a = 0; a < A; ++a) {
        for (int j = 0; j < dim; ++j)
            at[static_cast<int64_t>(j) * A8 + a] = anchors_[static_cast<int64_t>(a) * dim + j];
    }
    std::vector<float> s(static_cast<size_t>(A8));
    for (int i = 0; i < n; ++i) {
        const float* x = rows + static_cast<int64_t>(i) * dim;
        anchor_scores(x, at.data(), A8, dim, s.data());
        float best = -1e30f;
        int best_a = 0;
        for (int a = 0; a < A; ++a) {
            if (s[a] > best) {
                best = s[a];
                best_a = a;
            }
        }
        anchor_of_[i] = best_a;
        anchor_lists_[best_a].push_back(i);
        const float* u = anchors_.data() + static_cast<int64_t>(best_a) * dim;
        float d2 = 0.0f;
        for (int j = 0; j < dim; ++j) {
            const float diff = x[j] - u[j];
            const float p = diff * diff;
            d2 = d2 + p;
        }
        if (d2 > anchor_radius_[best_a]) anchor_radius_[best_a] = d2;
    }
    for (float& r : anchor_radius_) r = std::sqrt(r);
}

}  // namespace taskel_lorvane
