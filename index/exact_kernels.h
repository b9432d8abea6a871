#pragma once
// Exact scores of rows against a query: squared L2 distance on byte rows and
// cosine on byte or float rows. The four-row forms run the same arithmetic per
// row as the one-row forms (eight fused lanes, the fixed lane tree, fused
// tail), interleaved so that their chains overlap.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "index/query.h"

namespace taskel_lorvane {

namespace exact_detail {

inline __m256 load8(const uint8_t* b) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
}
inline __m256 load8(const float* x) { return _mm256_loadu_ps(x); }
inline float value(const uint8_t* b, int h) { return static_cast<float>(b[h]); }
inline float value(const float* x, int h) { return x[h]; }

// The cosine of x and q from their values again, in double, where the float
// sums cannot give it: double holds every product of float values, and their
// sums, without overflow or underflow, so the result is the cosine of their
// directions to well within float's rounding. 0 when either is a zero vector;
// NaN when either holds a NaN or an infinity.
template <class T>
[[gnu::noinline, gnu::cold]] float cosine_in_double(const T* x, const float* q, int dim) {
    double dot = 0.0, xx = 0.0, qq = 0.0;
    for (int h = 0; h < dim; ++h) {
        const double a = value(x, h), b = q[h];
        dot += a * b;
        xx += a * a;
        qq += b * b;
    }
    if (xx == 0.0 || qq == 0.0) return 0.0f;
    return static_cast<float>(dot / (std::sqrt(xx) * std::sqrt(qq)));
}

// dot / sqrt(qq * xx) from the float sums of x and q, into *c, where that
// product of the squared norms is in float's range, its root above the 1e-10
// floor and both squared norms in float's normal range. Elsewhere the
// quotient would be a wrong 0 for finite values (|q| |x| past 1.8e19 or at
// the floor), a squared norm below 2^-126 would have lost its low bits to
// underflow (a norm below about 1e-19: cosines off by 1e-3 at 1e-22), and a
// NaN row would score 0: false, and the cosine is taken again in double.
constexpr float kCosineFloor = 1e-10f;
constexpr float kNormalSquares = std::numeric_limits<float>::min();
inline bool cosine_from_sums(float dot, float xx, float qq, float* c) {
    const float d = std::sqrt(qq * xx);
    if (!(d > kCosineFloor && d <= std::numeric_limits<float>::max() && xx >= kNormalSquares &&
          qq >= kNormalSquares)) {
        return false;
    }
    *c = dot / d;
    return true;
}

}  // namespace exact_detail

inline float exact_l2_row(const uint8_t* b, const float* q, int dim) {
    const int d8 = dim & ~7;
    __m256 z = _mm256_setzero_ps();
    for (int h = 0; h < d8; h += 8) {
        const __m256 d = _mm256_sub_ps(exact_detail::load8(b + h), _mm256_loadu_ps(q + h));
        z = _mm256_fmadd_ps(d, d, z);
    }
    float acc = lane_sum8(z);
    for (int h = d8; h < dim; ++h) {
        const float d = static_cast<float>(b[h]) - q[h];
        acc = std::fma(d, d, acc);
    }
    return acc;
}

// Rows rows[0..3], anywhere in memory.
inline void exact_l2_rows4(const uint8_t* const* rows, const float* q, int dim, float* out) {
    const int d8 = dim & ~7;
    __m256 z[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int h = 0; h < d8; h += 8) {
        const __m256 qv = _mm256_loadu_ps(q + h);
        for (int r = 0; r < 4; ++r) {
            const __m256 d = _mm256_sub_ps(exact_detail::load8(rows[r] + h), qv);
            z[r] = _mm256_fmadd_ps(d, d, z[r]);
        }
    }
    for (int r = 0; r < 4; ++r) {
        const uint8_t* row = rows[r];
        float acc = lane_sum8(z[r]);
        for (int h = d8; h < dim; ++h) {
            const float d = static_cast<float>(row[h]) - q[h];
            acc = std::fma(d, d, acc);
        }
        out[r] = acc;
    }
}

template <class T>
inline float exact_cosine_row(const T* x, const float* q, int dim) {
    const int d8 = dim & ~7;
    __m256 zd = _mm256_setzero_ps(), zx = _mm256_setzero_ps(), zq = _mm256_setzero_ps();
    for (int h = 0; h < d8; h += 8) {
        const __m256 xv = exact_detail::load8(x + h), qv = _mm256_loadu_ps(q + h);
        zd = _mm256_fmadd_ps(xv, qv, zd);
        zx = _mm256_fmadd_ps(xv, xv, zx);
        zq = _mm256_fmadd_ps(qv, qv, zq);
    }
    float dot = lane_sum8(zd), xx = lane_sum8(zx), qq = lane_sum8(zq);
    for (int h = d8; h < dim; ++h) {
        const float xh = exact_detail::value(x, h);
        dot = std::fma(xh, q[h], dot);
        xx = std::fma(xh, xh, xx);
        qq = std::fma(q[h], q[h], qq);
    }
    float c;
    return exact_detail::cosine_from_sums(dot, xx, qq, &c) ? c : exact_detail::cosine_in_double(x, q, dim);
}

template <class T>
inline void exact_cosine_rows4(const T* const* rows, const float* q, int dim, float* out) {
    const int d8 = dim & ~7;
    __m256 zd[4], zx[4];
    for (int r = 0; r < 4; ++r) zd[r] = zx[r] = _mm256_setzero_ps();
    __m256 zq = _mm256_setzero_ps();
    for (int h = 0; h < d8; h += 8) {
        const __m256 qv = _mm256_loadu_ps(q + h);
        for (int r = 0; r < 4; ++r) {
            const __m256 xv = exact_detail::load8(rows[r] + h);
            zd[r] = _mm256_fmadd_ps(xv, qv, zd[r]);
            zx[r] = _mm256_fmadd_ps(xv, xv, zx[r]);
        }
        zq = _mm256_fmadd_ps(qv, qv, zq);
    }
    float qq = lane_sum8(zq);
    for (int h = d8; h < dim; ++h) qq = std::fma(q[h], q[h], qq);
    // The four rows' sums side by side (lane r is row r), their tails fused
    // lane by lane in increasing h, and cosine_from_sums of the four at once:
    // the same roundings as the one-row form. A row outside its range is
    // taken again in double.
    __m128 dots = lane_sums4(zd), xxs = lane_sums4(zx);
    for (int h = d8; h < dim; ++h) {
        const __m128 xv = _mm_setr_ps(exact_detail::value(rows[0], h), exact_detail::value(rows[1], h),
                                      exact_detail::value(rows[2], h), exact_detail::value(rows[3], h));
        dots = _mm_fmadd_ps(xv, _mm_set1_ps(q[h]), dots);
        xxs = _mm_fmadd_ps(xv, xv, xxs);
    }
    const __m128 qqs = _mm_set1_ps(qq);
    const __m128 d = _mm_sqrt_ps(_mm_mul_ps(qqs, xxs));
    // min(xx, qq) >= 2^-126: a NaN xx passes it, and fails on d.
    const __m128 normal = _mm_cmpge_ps(_mm_min_ps(xxs, qqs), _mm_set1_ps(exact_detail::kNormalSquares));
    const __m128 in_range =
        _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(d, _mm_set1_ps(exact_detail::kCosineFloor)),
                              _mm_cmple_ps(d, _mm_set1_ps(std::numeric_limits<float>::max()))),
                   normal);
    _mm_storeu_ps(out, _mm_div_ps(dots, d));
    for (unsigned again = ~static_cast<unsigned>(_mm_movemask_ps(in_range)) & 0xFu; again != 0; again &= again - 1) {
        const int r = __builtin_ctz(again);
        out[r] = exact_detail::cosine_in_double(rows[r], q, dim);
    }
}

}  // namespace taskel_lorvane
