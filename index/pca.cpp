#include "index/pca.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "index/projection.h"

namespace taskel_lorvane {

namespace {

// A[a][b] += s[b] * s[a] (fused) for every a, b: one sample row's outer
// product. Each element sees its updates in sample order, whatever the lanes.
void add_outer(float* A, const float* s, int dim) {
    const int d8 = dim & ~7;
    for (int a = 0; a < dim; ++a) {
        float* row = A + static_cast<int64_t>(a) * dim;
        const float sa = s[a];
        const __m256 va = _mm256_set1_ps(sa);
        int b = 0;
        for (; b < d8; b += 8) {
            _mm256_storeu_ps(row + b, _mm256_fmadd_ps(_mm256_loadu_ps(s + b), va, _mm256_loadu_ps(row + b)));
        }
        for (; b < dim; ++b) row[b] = std::fma(s[b], sa, row[b]);
    }
}

// w[a] = index-order sum of W[a][b] * v[b] for every a. WT is W transposed,
// so eight consecutive a run in the lanes of one register, each lane summing in
// increasing b exactly as index_order_dot does.
void mat_vec(const float* W, const float* WT, const float* v, int dim, float* w) {
    const int fused_from = dim - (dim % 4);
    const int a8 = dim & ~7;
    int a = 0;
    for (; a < a8; a += 8) {
        __m256 s = _mm256_setzero_ps();
        int b = 0;
        for (; b < fused_from; ++b) {
            const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(WT + static_cast<int64_t>(b) * dim + a), _mm256_set1_ps(v[b]));
            s = _mm256_add_ps(s, p);
        }
        for (; b < dim; ++b) {
            s = _mm256_fmadd_ps(_mm256_loadu_ps(WT + static_cast<int64_t>(b) * dim + a), _mm256_set1_ps(v[b]), s);
        }
        _mm256_storeu_ps(w + a, s);
    }
    for (; a < dim; ++a) w[a] = index_order_dot(W + static_cast<int64_t>(a) * dim, v, dim);
}

// Largest overlap with an earlier direction, and largest error of the squared
// length, of a direction that counts as orthonormal to the earlier ones. A
// direction the power iteration found in a well-conditioned sample is
// orthonormal to rounding (about 1e-7, a few 1e-6 for the widest rows); one
// it found along an eigenvalue far below the leading ones carries their
// rounding (and its length the 1e-12 added to a tiny norm), and one it ended
// on when the sample had no rank left is rounding noise of the earlier
// directions, which overlaps them by far more.
constexpr float kOrthonormalLimit = 1e-5f;

bool orthonormal_to(const float* B, int c, const float* v, int dim) {
    if (std::fabs(index_order_dot(v, v, dim) - 1.0f) > kOrthonormalLimit) return false;
    for (int j = 0; j < c; ++j) {
        if (std::fabs(index_order_dot(B + static_cast<int64_t>(j) * dim, v, dim)) > kOrthonormalLimit) return false;
    }
    return true;
}

// Makes v (dim values) orthogonal to the c unit rows of B and of unit length:
// modified Gram-Schmidt, run twice so that a vector with a large part along B
// ends as orthogonal as one without. Returns the length of what was left of v
// before it was normalised.
float orthonormalize_against(const float* B, int c, float* v, int dim) {
    for (int pass = 0; pass < 2; ++pass) subtract_components(v, B, c, dim);
    const float len = std::sqrt(index_order_dot(v, v, dim));
    if (len > 0.0f) {
        for (int d = 0; d < dim; ++d) v[d] = v[d] / len;
    }
    return len;
}

}  // namespace

bool compute_pca_basis(const float* rows, int32_t n, int32_t dim, int32_t k, int32_t start_seed, int32_t pca_sample,
                       bool normalize, int32_t pca_iterations, float* out) {
    if (k < 1 || k > dim) return false;
    const int32_t m = std::min(pca_sample, n);
    if (m <= 0) return false;

    const int64_t dd = static_cast<int64_t>(dim) * dim;
    std::vector<float> S(static_cast<size_t>(m) * dim);
    std::copy(rows, rows + static_cast<int64_t>(m) * dim, S.begin());
    for (int32_t i = 0; i < m; ++i) {
        float* s = S.data() + static_cast<int64_t>(i) * dim;
        const float q = index_order_dot(s, s, dim);
        if (normalize && q > 1e-10f) {
            const float r = 1.0f / std::sqrt(q);
            for (int d = 0; d < dim; ++d) s[d] = s[d] * r;
        }
    }

    std::vector<float> A(static_cast<size_t>(dd), 0.0f);
    for (int32_t i = 0; i < m; ++i) add_outer(A.data(), S.data() + static_cast<int64_t>(i) * dim, dim);
    const float inv_m = 1.0f / static_cast<float>(m);
    for (float& x : A) x = x * inv_m;

    double trace = 0.0;
    for (int a = 0; a < dim; ++a) trace += static_cast<double>(A[static_cast<size_t>(a) * dim + a]);
    if (trace < 1e-12) return false;
    std::vector<float>().swap(S);

    std::vector<float> W(A);
    std::vector<float>().swap(A);
    std::vector<float> WT(static_cast<size_t>(dd));
    for (int a = 0; a < dim; ++a)
        for (int b = 0; b < dim; ++b) WT[static_cast<size_t>(b) * dim + a] = W[static_cast<size_t>(a) * dim + b];
    std::vector<float> B(static_cast<size_t>(k) * dim, 0.0f);
    std::vector<float> v(dim), w(dim), start(dim), kept(dim);

    std::mt19937 gen(static_cast<uint32_t>(start_seed) + 24301u);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const int32_t steps_max = std::max(1, pca_iterations);

    for (int c = 0; c < k; ++c) {
        float g = 0.0f;
        for (int d = 0; d < dim; ++d) {
            v[d] = normal(gen);
            g = std::fma(v[d], v[d], g);
        }
        const float norm0 = std::sqrt(g) + 1e-12f;
        for (int d = 0; d < dim; ++d) v[d] = v[d] / norm0;
        std::copy(v.begin(), v.end(), start.begin());

        double lambda = 0.0;
        double lambda_prev = 0.0;
        int32_t steps = 0;
        for (;;) {
            mat_vec(W.data(), WT.data(), v.data(), dim, w.data());
            subtract_components(w.data(), B.data(), c, dim);
            lambda = 0.0;
            for (int d = 0; d < dim; ++d) lambda = std::fma(static_cast<double>(v[d]), static_cast<double>(w[d]), lambda);
            const float len = std::sqrt(index_order_dot(w.data(), w.data(), dim)) + 1e-12f;
            if (len < 1e-10f) {
                lambda = lambda_prev;
                break;
            }
            for (int d = 0; d < dim; ++d) v[d] = w[d] / len;
            if ((std::fabs(lambda) + 1.0) * 1e-8 > std::fabs(lambda - lambda_prev)) break;
            lambda_prev = lambda;
            if (++steps >= steps_max) break;
        }

        if (!orthonormal_to(B.data(), c, v.data(), dim)) {
            // Made orthonormal to the earlier directions, v stays the
            // direction when most of it lies outside them. Otherwise nothing
            // of W was left along a new direction (the sample's rank is c):
            // v is its start vector or rounding noise of the earlier
            // directions, and the start vector, made orthonormal to them,
            // takes its place, with nothing to deflate.
            std::copy(v.begin(), v.end(), kept.begin());
            if (orthonormalize_against(B.data(), c, kept.data(), dim) >= 0.5f) {
                std::copy(kept.begin(), kept.end(), v.begin());
            } else {
                std::copy(start.begin(), start.end(), v.begin());
                orthonormalize_against(B.data(), c, v.data(), dim);
                lambda = 0.0;
            }
        }
        std::copy(v.begin(), v.end(), B.begin() + static_cast<int64_t>(c) * dim);
        for (int a = 0; a < dim; ++a) {
            const double ga = static_cast<double>(v[a]) * lambda;
            float* row = W.data() + static_cast<int64_t>(a) * dim;
            for (int b = 0; b < dim; ++b) {
                const float delta = static_cast<float>(static_cast<double>(v[b]) * ga);
                row[b] = row[b] - delta;
                WT[static_cast<size_t>(b) * dim + a] = row[b];
            }
        }
    }
    std::copy(B.begin(), B.end(), out);
    return true;
}

}  // namespace taskel_lorvane
