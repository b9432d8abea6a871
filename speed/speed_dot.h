#pragma once
// Inner products of the engine's searches.
//
// The engine's inner product of a row x and a query q is one fused
// multiply-add chain in single precision over the components in ascending
// order: s = 0; s = fma(x[j], q[j], s) for j = 0 .. dim-1 (fused_dot). It is
// vectorised across rows instead of within a row: rows are transposed in
// blocks of eight so that each of the eight lanes of a register runs one row's
// chain, which needs no horizontal reduction and gives every path (single
// query, batch, any blocking or thread count) the same bits.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace taskel_lorvane {
namespace speed_detail {

inline float fused_dot(const float* x, const float* q, int dim) {
    float s = 0.0f;
    for (int j = 0; j < dim; ++j) s = std::fma(x[j], q[j], s);
    return s;
}

// Rows per tile of the kernels: two blocks of eight.
constexpr int kTileRows = 16;

// Writes the components of eight rows interleaved: out[j*stride + p] =
// rows[p][j] for j < dim, p < 8.
inline void transpose8(const float* const rows[8], int dim, float* out, int stride) {
    const int d8 = dim & ~7;
    for (int h = 0; h < d8; h += 8) {
        const __m256 a0 = _mm256_loadu_ps(rows[0] + h), a1 = _mm256_loadu_ps(rows[1] + h);
        const __m256 a2 = _mm256_loadu_ps(rows[2] + h), a3 = _mm256_loadu_ps(rows[3] + h);
        const __m256 a4 = _mm256_loadu_ps(rows[4] + h), a5 = _mm256_loadu_ps(rows[5] + h);
        const __m256 a6 = _mm256_loadu_ps(rows[6] + h), a7 = _mm256_loadu_ps(rows[7] + h);
        const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
        const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
        const __m256 t4 = _mm256_unpacklo_ps(a4, a5), t5 = _mm256_unpackhi_ps(a4, a5);
        const __m256 t6 = _mm256_unpacklo_ps(a6, a7), t7 = _mm256_unpackhi_ps(a6, a7);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        float* o = out + static_cast<int64_t>(h) * stride;
        _mm256_storeu_ps(o + 0 * stride, _mm256_permute2f128_ps(u0, u4, 0x20));
        _mm256_storeu_ps(o + 1 * stride, _mm256_permute2f128_ps(u1, u5, 0x20));
        _mm256_storeu_ps(o + 2 * stride, _mm256_permute2f128_ps(u2, u6, 0x20));
        _mm256_storeu_ps(o + 3 * stride, _mm256_permute2f128_ps(u3, u7, 0x20));
        _mm256_storeu_ps(o + 4 * stride, _mm256_permute2f128_ps(u0, u4, 0x31));
        _mm256_storeu_ps(o + 5 * stride, _mm256_permute2f128_ps(u1, u5, 0x31));
        _mm256_storeu_ps(o + 6 * stride, _mm256_permute2f128_ps(u2, u6, 0x31));
        _mm256_storeu_ps(o + 7 * stride, _mm256_permute2f128_ps(u3, u7, 0x31));
    }
    for (int j = d8; j < dim; ++j) {
        for (int p = 0; p < 8; ++p) out[static_cast<int64_t>(j) * stride + p] = rows[p][j];
    }
}

// Lays out up to 16 rows as one tile: tile[j*16 + p] = row p component j.
// Missing rows (p >= count) read `zero_row` (dim zeros).
inline void make_tile(const float* const* rows, int count, int dim, const float* zero_row, float* tile) {
    const float* r[kTileRows];
    for (int p = 0; p < kTileRows; ++p) r[p] = p < count ? rows[p] : zero_row;
    transpose8(r, dim, tile, kTileRows);
    transpose8(r + 8, dim, tile + 8, kTileRows);
}

// Inner products of one tile's 16 rows with NQ queries (q[i]: dim floats):
// lo[i] holds rows 0..7, hi[i] rows 8..15, each lane exactly fused_dot.
template <int NQ>
inline void tile_dots(const float* tile, const float* const* q, int dim, __m256* lo, __m256* hi) {
    __m256 a[NQ], b[NQ];
    for (int i = 0; i < NQ; ++i) a[i] = b[i] = _mm256_setzero_ps();
    for (int j = 0; j < dim; ++j) {
        const __m256 r0 = _mm256_loadu_ps(tile + static_cast<int64_t>(j) * kTileRows);
        const __m256 r1 = _mm256_loadu_ps(tile + static_cast<int64_t>(j) * kTileRows + 8);
        for (int i = 0; i < NQ; ++i) {
            const __m256 x = _mm256_broadcast_ss(q[i] + j);
            a[i] = _mm256_fmadd_ps(r0, x, a[i]);
            b[i] = _mm256_fmadd_ps(r1, x, b[i]);
        }
    }
    for (int i = 0; i < NQ; ++i) {
        lo[i] = a[i];
        hi[i] = b[i];
    }
}

// The same for one query over NT tiles at once (tile t at tiles + t * dim *
// kTileRows): 2 * NT independent chains, so that a single query's FMAs do not
// wait on one another.
template <int NT>
inline void tiles_dots(const float* tiles, const float* q, int dim, __m256* lo, __m256* hi) {
    __m256 a[NT], b[NT];
    for (int t = 0; t < NT; ++t) a[t] = b[t] = _mm256_setzero_ps();
    const int64_t step = static_cast<int64_t>(dim) * kTileRows;
    for (int j = 0; j < dim; ++j) {
        const __m256 x = _mm256_broadcast_ss(q + j);
        for (int t = 0; t < NT; ++t) {
            const float* r = tiles + t * step + static_cast<int64_t>(j) * kTileRows;
            a[t] = _mm256_fmadd_ps(_mm256_loadu_ps(r), x, a[t]);
            b[t] = _mm256_fmadd_ps(_mm256_loadu_ps(r + 8), x, b[t]);
        }
    }
    for (int t = 0; t < NT; ++t) {
        lo[t] = a[t];
        hi[t] = b[t];
    }
}

}  // namespace speed_detail
}  // namespace taskel_lorvane
