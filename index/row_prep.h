#pragma once
// Preparation of one corpus row as the build projects it (shared by the build
// and set_basis), and the byte encoding of float rows.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "index/projection.h"

namespace taskel_lorvane {

constexpr float kRowNormThreshold = 1e-10f;

// The int8 scale of a coordinate whose largest |projection| is m.
inline float scale_of_max(float m) { return std::max((m / 127.0f) * 1.05f, 1e-10f); }

// Byte row as floats, scaled by 1/norm when normalize is set and the norm is
// above the threshold. Returns the byte sum of squares.
inline float prepare_byte_row(const uint8_t* b, int dim, bool normalize, float* x) {
    for (int j = 0; j < dim; ++j) x[j] = static_cast<float>(b[j]);
    const float ss = byte_sum_squares(x, dim);
    const float nu = std::sqrt(ss);
    if (normalize && nu > kRowNormThreshold) {
        const float r = 1.0f / nu;
        for (int j = 0; j < dim; ++j) x[j] = x[j] * r;
    }
    return ss;
}

// Float row: returns src itself, or x holding src scaled by 1/norm when
// normalize is set and the squared norm is above the threshold. *ss receives
// the index-order sum of squares.
inline const float* prepare_float_row(const float* src, int dim, bool normalize, float* x, float* ss) {
    const float s = index_order_dot(src, src, dim);
    *ss = s;
    if (normalize && s > kRowNormThreshold) {
        const float r = 1.0f / std::sqrt(s);
        for (int j = 0; j < dim; ++j) x[j] = src[j] * r;
        return x;
    }
    return src;
}

// out[j] = quantize_int8(p[j], scale[j]) for j < s, eight at a time: the same
// division, the same half added or subtracted by the sign of p, NaN to 0, then
// clamping (which saturates like the scalar rule) and truncation.
inline void quantize_row(const float* p, const float* scale, int s, int8_t* out) {
    const int s8 = s & ~7;
    const __m256 zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f), neg_half = _mm256_set1_ps(-0.5f);
    const __m256 hi = _mm256_set1_ps(127.0f), lo = _mm256_set1_ps(-128.0f);
    for (int j = 0; j < s8; j += 8) {
        const __m256 pv = _mm256_loadu_ps(p + j);
        __m256 q = _mm256_div_ps(pv, _mm256_loadu_ps(scale + j));
        q = _mm256_add_ps(q, _mm256_blendv_ps(neg_half, half, _mm256_cmp_ps(pv, zero, _CMP_GE_OQ)));
        const __m256 ordered = _mm256_cmp_ps(q, q, _CMP_ORD_Q);
        q = _mm256_and_ps(_mm256_min_ps(_mm256_max_ps(q, lo), hi), ordered);
        const __m256i v = _mm256_cvttps_epi32(q);
        const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi16(w16, w16));
    }
    for (int j = s8; j < s; ++j) out[j] = quantize_int8(p[j], scale[j]);
}

// (x + 1) * 127.5 truncated into 0..255; NaN gives 0.
inline uint8_t encode_byte(float x) {
    const float u = (x + 1.0f) * 127.5f;
    if (!(u >= 0.0f)) return 0;
    if (u > 255.0f) return 255;
    return static_cast<uint8_t>(u);
}

}  // namespace taskel_lorvane
