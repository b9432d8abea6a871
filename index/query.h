#pragma once
// Per-query quantities of the bound (shared by the CPU search and the device
// stage-1 scan) and the kernels that bound one row. The kernels are the only
// place the bound's sums are formed, so ub_raw and the stage-1 scan agree bit
// for bit.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "index/projection.h"

namespace taskel_lorvane {

constexpr float kQueryNormFloor = 1e-10f;
constexpr float kEpsCodesInt8 = 1e-5f;  // bound margin under INT8
constexpr float kEpsNone = 1e-4f;       // bound margin under NONE (codes or floats)

// Fixed reduction tree of eight lanes: (l0+l4, l1+l5, l2+l6, l3+l7), then
// pairs, then the last two.
inline float lane_sum8(__m256 z) {
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(z), _mm256_extractf128_ps(z, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1));
    return _mm_cvtss_f32(s1);
}

// lane_sum8 of z[0..3] at once: lane r holds z[r]'s sum by the same tree,
// bit for bit (the pairs' adds are lane_sum8's, transposed).
inline __m128 lane_sums4(const __m256* z) {
    __m128 s4[4];
    for (int r = 0; r < 4; ++r) s4[r] = _mm_add_ps(_mm256_castps256_ps128(z[r]), _mm256_extractf128_ps(z[r], 1));
    const __m128 s2_01 = _mm_add_ps(_mm_movelh_ps(s4[0], s4[1]), _mm_movehl_ps(s4[1], s4[0]));
    const __m128 s2_23 = _mm_add_ps(_mm_movelh_ps(s4[2], s4[3]), _mm_movehl_ps(s4[3], s4[2]));
    return _mm_add_ps(_mm_shuffle_ps(s2_01, s2_23, _MM_SHUFFLE(2, 0, 2, 0)),
                      _mm_shuffle_ps(s2_01, s2_23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Sum of c[j] * w[j] (codes as floats): eight fused lanes, the fixed tree,
// then the 0..7 remaining terms fused in increasing j.
inline float code_dot(const int8_t* c, const float* w, int s) {
    const int s8 = s & ~7;
    __m256 z = _mm256_setzero_ps();
    for (int h = 0; h < s8; h += 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + h));
        const __m256 cf = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
        z = _mm256_fmadd_ps(cf, _mm256_loadu_ps(w + h), z);
    }
    float acc = lane_sum8(z);
    for (int h = s8; h < s; ++h) acc = std::fma(static_cast<float>(c[h]), w[h], acc);
    return acc;
}

// code_dot of four rows at once (rows c, c + stride, c + 2 stride, c + 3 stride):
// the same arithmetic per row, interleaved so the four chains overlap.
inline void code_dot4(const int8_t* c, int64_t stride, const float* w, int s, float* out) {
    const int s8 = s & ~7;
    const int8_t* c1 = c + stride;
    const int8_t* c2 = c1 + stride;
    const int8_t* c3 = c2 + stride;
    __m256 z0 = _mm256_setzero_ps(), z1 = _mm256_setzero_ps(), z2 = _mm256_setzero_ps(), z3 = _mm256_setzero_ps();
    for (int h = 0; h < s8; h += 8) {
        const __m256 wv = _mm256_loadu_ps(w + h);
        const auto cvt = [h](const int8_t* p) {
            return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + h))));
        };
        z0 = _mm256_fmadd_ps(cvt(c), wv, z0);
        z1 = _mm256_fmadd_ps(cvt(c1), wv, z1);
        z2 = _mm256_fmadd_ps(cvt(c2), wv, z2);
        z3 = _mm256_fmadd_ps(cvt(c3), wv, z3);
    }
    const int8_t* rows[4] = {c, c1, c2, c3};
    const __m256 zs[4] = {z0, z1, z2, z3};
    for (int r = 0; r < 4; ++r) {
        float acc = lane_sum8(zs[r]);
        for (int h = s8; h < s; ++h) acc = std::fma(static_cast<float>(rows[r][h]), w[h], acc);
        out[r] = acc;
    }
}

// Sum of p[j] * pq[j] for float projections, in the same shape as code_dot.
inline float float_dot(const float* p, const float* pq, int s) {
    const int s8 = s & ~7;
    __m256 z = _mm256_setzero_ps();
    for (int h = 0; h < s8; h += 8) z = _mm256_fmadd_ps(_mm256_loadu_ps(p + h), _mm256_loadu_ps(pq + h), z);
    float acc = lane_sum8(z);
    for (int h = s8; h < s; ++h) acc = std::fma(p[h], pq[h], acc);
    return acc;
}

// The lane sums of eight accumulators at once: lane r of the result is
// lane_sum8(z[r]) bit for bit (the same additions of the same operands, done
// across rows instead of within one).
inline __m256 lane_sums8x8(const __m256* z) {
    const auto halves = [](__m256 a, __m256 b) {
        return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
    };
    const __m256 a01 = halves(z[0], z[1]), a23 = halves(z[2], z[3]);
    const __m256 a45 = halves(z[4], z[5]), a67 = halves(z[6], z[7]);
    // [r0 r0 r2 r2 | r1 r1 r3 r3] and [r4 r4 r6 r6 | r5 r5 r7 r7]
    const __m256 b0 = _mm256_add_ps(_mm256_shuffle_ps(a01, a23, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(a01, a23, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 b1 = _mm256_add_ps(_mm256_shuffle_ps(a45, a67, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(a45, a67, _MM_SHUFFLE(3, 2, 3, 2)));
    // [r0 r2 r4 r6 | r1 r3 r5 r7]
    const __m256 c = _mm256_add_ps(_mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_permutevar8x32_ps(c, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

namespace stage_detail {
inline __m256 load8(const int8_t* c) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))));
}
inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
}  // namespace stage_detail

// Stage dot products of eight consecutive rows (row r at x + r * s), for s a
// multiple of 8: lane r is code_dot(x + r * s, w, s) for codes, float_dot for
// float projections, bit for bit.
template <class T>
inline __m256 stage_dot8(const T* x, const float* w, int s) {
    __m256 z[8];
    for (int r = 0; r < 8; ++r) z[r] = _mm256_setzero_ps();
    for (int h = 0; h < s; h += 8) {
        const __m256 wv = _mm256_loadu_ps(w + h);
        for (int r = 0; r < 8; ++r) z[r] = _mm256_fmadd_ps(stage_detail::load8(x + r * s + h), wv, z[r]);
    }
    return lane_sums8x8(z);
}

// stage_dot8 of eight rows anywhere in memory (row r at x[r]).
template <class T>
inline __m256 stage_dot8_rows(const T* const* x, const float* w, int s) {
    __m256 z[8];
    for (int r = 0; r < 8; ++r) z[r] = _mm256_setzero_ps();
    for (int h = 0; h < s; h += 8) {
        const __m256 wv = _mm256_loadu_ps(w + h);
        for (int r = 0; r < 8; ++r) z[r] = _mm256_fmadd_ps(stage_detail::load8(x[r] + h), wv, z[r]);
    }
    return lane_sums8x8(z);
}

// Weights of the code dot product: w[j] = scale[j] * pq[j], one rounded product.
inline void code_weights(const float* scale, const float* pq, int s, float* w) {
    for (int j = 0; j < s; ++j) w[j] = scale[j] * pq[j];
}

// The weights a stage's scan multiplies the stored projections by: the code
// weights when the index bounds from codes, else the projected query itself.
inline void stage_weights(bool codes, const float* scale, const float* pq, int s, float* w) {
    if (codes) {
        code_weights(scale, pq, s, w);
    } else {
        std::copy(pq, pq + s, w);
    }
}

// Requests the cache lines of [p, p + bytes) ahead of their use.
// (The prefetch is written as an asm statement: GCC 12 deletes a loop of
// _mm_prefetch calls behind an early return once it is inlined into a loop.)
inline void fetch_line(const void* p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p))); }
inline void fetch_lines(const void* p, int64_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (int64_t off = 0; off < bytes; off += 64) fetch_line(c + off);
}

// Requests row i of a stage's stored projections (row_bytes each), its
// residual and, when norms is not null, its norm.
inline void fetch_stage_row(const char* rows, int64_t row_bytes, int64_t i, const float* residuals,
                            const float* norms) {
    fetch_lines(rows + i * row_bytes, row_bytes);
    fetch_line(residuals + i);
    if (norms != nullptr) fetch_line(norms + i);
}

// The bound from a dot product: (dot + e*qr) fused, then + qm, then + eps.
inline float bound_from_dot(float dot, float e, float qr, float qm, float eps) {
    const float b = std::fma(e, qr, dot);
    return (b + qm) + eps;
}

// One stage's bound of stored rows against a prepared query: the rows' codes
// (or, when codes is null, float projections), s per row, their residuals, the
// stage weights and the query's residual norm, margin and bound margin.
struct StageRows {
    const int8_t* codes;
    const float* proj;
    int s;
    const float* e;
    const float* w;
    float qr, qm, eps;
    float bound(int64_t id) const {
        const float dot = codes != nullptr ? code_dot(codes + id * s, w, s) : float_dot(proj + id * s, w, s);
        return bound_from_dot(dot, e[id], qr, qm, eps);
    }
};

// Sort key of a bound under L2 (under COSINE it is -ub): smaller is better.
// It is also the row's lower bound of the squared distance.
inline float l2_key(float ub, float vn_eff, float qn2) { return std::fma(-ub, 2.0f, std::fma(vn_eff, vn_eff, qn2)); }

// Squared norm of a query (eight fused lanes, fixed tree, fused tail).
inline float query_sum_squares(const float* q, int dim) { return float_dot(q, q, dim); }

// Prepares the query the bounds use. Returns q itself or `copy` (dim floats,
// written only when the query is scaled); sets qn2 and, when `unit` is not
// null, whether normalisation scaled the query by a finite norm, so that the
// bounds are those of a unit query (a norm past float's range scales it by 0).
inline const float* prepare_query(const float* q, int dim, const std::vector<float>& qnorm_hint, bool normalize,
                                  float* copy, float* qn2, bool* unit = nullptr) {
    float qn = qnorm_hint.empty() ? std::sqrt(query_sum_squares(q, dim)) : qnorm_hint[0];
    const float* out = q;
    if (unit != nullptr) *unit = false;
    if (normalize) {
        if (qn > kQueryNormFloor) {
            const float inv = 1.0f / qn;
            for (int j = 0; j < dim; ++j) copy[j] = q[j] * inv;
            out = copy;
            if (unit != nullptr) *unit = qn <= std::numeric_limits<float>::max();
        }
        qn = 1.0f;
    }
    *qn2 = qn * qn;
    return out;
}

// Projected query, residual norm and int8 margin of one stage. scale may be
// null when codes is false.
inline void stage_query(const float* P, int s, const float* qp, int dim, float qn2, const float* scale, bool codes,
                        float* pq, float* qr, float* qm) {
    if (s > 0) project_rows(P, s, qp, dim, pq);
    float sq = 0.0f;
    for (int j = 0; j < s; ++j) sq = std::fma(pq[j], pq[j], sq);
    const float d = qn2 - sq;
    *qr = d > 0.0f ? std::sqrt(d) : 0.0f;
    float m = 0.0f;
    if (codes) {
        for (int j = 0; j < s; ++j) m = std::fma(std::fabs(pq[j]), 0.5f * scale[j], m);
    }
    *qm = m;
}

}  // namespace taskel_lorvane
