#pragma once
// Fixed-order single-precision sums shared by the build, the calibration,
// set_basis, the query projection and the index file, and the int8 code rule.
// Every function here gives the same bits for the same inputs on every call,
// whatever the thread count; keep it that way (-ffp-contract=off, explicit fma).
#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace taskel_lorvane {

namespace detail {

// The eight lane sums added left to right (0 when there are no lanes).
inline float lane_sum(__m256 z, int d8) {
    if (d8 == 0) return 0.0f;
    alignas(32) float lane[8];
    _mm256_store_ps(lane, z);
    float acc = lane[0];
    for (int i = 1; i < 8; ++i) acc = acc + lane[i];
    return acc;
}

// The 0..7 values past the lane part: four rounded products added one at a
// time when at least four remain, then every further value fused.
inline float dot8_tail(const float* b, const float* x, int d8, int dim, float acc) {
    int h = d8;
    if (dim - h >= 4) {
        for (int e = 0; e < 4; ++e, ++h) {
            const float p = b[h] * x[h];
            acc = acc + p;
        }
    }
    for (; h < dim; ++h) acc = std::fma(b[h], x[h], acc);
    return acc;
}

}  // namespace detail

// Projection dot product of b and x (dim floats each): eight lane sums fed by
// fused multiply-adds over the first 8*floor(dim/8) values, added left to right;
// then, of the 0..7 remaining values, four rounded products added one at a time
// when at least four remain, and every value after those fused into the sum.
inline float dot8(const float* b, const float* x, int dim) {
    const int d8 = dim & ~7;
    __m256 z = _mm256_setzero_ps();
    for (int h = 0; h < d8; h += 8) {
        z = _mm256_fmadd_ps(_mm256_loadu_ps(b + h), _mm256_loadu_ps(x + h), z);
    }
    return detail::dot8_tail(b, x, d8, dim, detail::lane_sum(z, d8));
}

// out[j] = dot8(P + j*dim, x, dim) for j < k. Several basis rows are taken at
// once so the lane sums of independent dot products overlap in the pipeline;
// every output is bit-identical to dot8.
inline void project_rows(const float* P, int k, const float* x, int dim, float* out) {
    const int d8 = dim & ~7;
    int j = 0;
    for (; j + 4 <= k; j += 4) {
        const float* b0 = P + static_cast<int64_t>(j) * dim;
        const float* b1 = b0 + dim;
        const float* b2 = b1 + dim;
        const float* b3 = b2 + dim;
        __m256 z0 = _mm256_setzero_ps(), z1 = _mm256_setzero_ps();
        __m256 z2 = _mm256_setzero_ps(), z3 = _mm256_setzero_ps();
        for (int h = 0; h < d8; h += 8) {
            const __m256 xv = _mm256_loadu_ps(x + h);
            z0 = _mm256_fmadd_ps(_mm256_loadu_ps(b0 + h), xv, z0);
            z1 = _mm256_fmadd_ps(_mm256_loadu_ps(b1 + h), xv, z1);
            z2 = _mm256_fmadd_ps(_mm256_loadu_ps(b2 + h), xv, z2);
            z3 = _mm256_fmadd_ps(_mm256_loadu_ps(b3 + h), xv, z3);
        }
        const __m256 zs[4] = {z0, z1, z2, z3};
        const float* bs[4] = {b0, b1, b2, b3};
        for (int r = 0; r < 4; ++r) out[j + r] = detail::dot8_tail(bs[r], x, d8, dim, detail::lane_sum(zs[r], d8));
    }
    for (; j < k; ++j) out[j] = dot8(P + static_cast<int64_t>(j) * dim, x, dim);
}

// Index-order sum of a[j]*b[j]: a running float sum from 0 in increasing j,
// each product rounded before it is added, except the last (n mod 4) products,
// which are fused into the sum.
inline float index_order_dot(const float* a, const float* b, int n) {
    const int fused_from = n - (n % 4);
    float s = 0.0f;
    int j = 0;
    for (; j < fused_from; ++j) {
        const float p = a[j] * b[j];
        s = s + p;
    }
    for (; j < n; ++j) s = std::fma(a[j], b[j], s);
    return s;
}

// One modified Gram-Schmidt pass: takes from v (n values), in row order, its
// component along each of the `count` rows of B (n values each, of unit
// length): h = index_order_dot(B_i, v), then v[j] = fma(-h, B_i[j], v[j]).
inline void subtract_components(float* v, const float* B, int count, int n) {
    for (int i = 0; i < count; ++i) {
        const float* bi = B + static_cast<int64_t>(i) * n;
        const float h = index_order_dot(bi, v, n);
        for (int j = 0; j < n; ++j) v[j] = std::fma(-h, bi[j], v[j]);
    }
}

// Byte sum of squares of x (dim values that are byte values as floats): eight
// partial sums over the first 16*floor(dim/16) values, added in order onto 0,
// then the remaining squares fused in index order.
inline float byte_sum_squares(const float* x, int dim) {
    const int d16 = dim & ~15;
    // Partial sum i takes x[h] for every h = i (mod 8), in increasing h: one
    // lane of an eight-lane fused accumulation.
    __m256 z = _mm256_setzero_ps();
    for (int h = 0; h < d16; h += 8) {
        const __m256 v = _mm256_loadu_ps(x + h);
        z = _mm256_fmadd_ps(v, v, z);
    }
    alignas(32) float s[8];
    _mm256_store_ps(s, z);
    float total = 0.0f;
    for (int i = 0; i < 8; ++i) total = total + s[i];
    for (int h = d16; h < dim; ++h) total = std::fma(x[h], x[h], total);
    return total;
}

// The int8 code of projection p under scale s: q = p/s, then +0.5 when p >= 0
// (also -0) and -0.5 otherwise, rounded to float (int8_quotient); truncated
// toward zero and clamped to [-128, 127], saturating for quotients beyond the
// int32 range. A NaN quotient gives 0.
inline float int8_quotient(float p, float s) {
    const float q = p / s;
    return p >= 0.0f ? q + 0.5f : q - 0.5f;
}

inline int8_t quantize_int8(float p, float s) {
    const float q = int8_quotient(p, s);
    if (std::isnan(q)) return 0;
    if (q >= 127.0f) return 127;
    if (q <= -128.0f) return -128;
    return static_cast<int8_t>(static_cast<int32_t>(q));
}

}  // namespace taskel_lorvane
