#pragma once
// Projection of two rows at once onto k basis rows, bit-identical to dot8 for
// every output: each (basis row, row) pair keeps its own eight lane sums; the
// lanes of eight sums are transposed so that "lane 0 + lane 1 + ... + lane 7",
// left to right, runs as seven vector additions for eight outputs at a time.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "index/projection.h"

namespace taskel_lorvane {

namespace detail {

// Transposes the 8x8 block r[0..7] in place: afterwards r[k] holds lane k of
// every input.
inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

}  // namespace detail

namespace detail {

// Four basis rows b0..b3 against two rows: outa[0..3], outb[0..3].
inline void block4x2(const float* b0, int dim, const float* xa, const float* xb, float* outa, float* outb) {
    const int d8 = dim & ~7;
    const float* b1 = b0 + dim;
    const float* b2 = b1 + dim;
    const float* b3 = b2 + dim;
    __m256 z[8];
    for (int r = 0; r < 8; ++r) z[r] = _mm256_setzero_ps();
    for (int h = 0; h < d8; h += 8) {
        const __m256 va = _mm256_loadu_ps(xa + h), vb = _mm256_loadu_ps(xb + h);
        __m256 w0 = _mm256_loadu_ps(b0 + h), w1 = _mm256_loadu_ps(b1 + h);
        __m256 w2 = _mm256_loadu_ps(b2 + h), w3 = _mm256_loadu_ps(b3 + h);
        // Each basis vector is used twice: keep it in a register rather than
        // letting the compiler fold two loads of it into the multiply-adds
        // (ten loads per eight multiply-adds saturate the load ports).
        __asm__("" : "+x"(w0), "+x"(w1), "+x"(w2), "+x"(w3));
        z[0] = _mm256_fmadd_ps(w0, va, z[0]);
        z[1] = _mm256_fmadd_ps(w1, va, z[1]);
        z[2] = _mm256_fmadd_ps(w2, va, z[2]);
        z[3] = _mm256_fmadd_ps(w3, va, z[3]);
        z[4] = _mm256_fmadd_ps(w0, vb, z[4]);
        z[5] = _mm256_fmadd_ps(w1, vb, z[5]);
        z[6] = _mm256_fmadd_ps(w2, vb, z[6]);
        z[7] = _mm256_fmadd_ps(w3, vb, z[7]);
    }
    transpose8(z);
    __m256 acc = z[0];
    for (int r = 1; r < 8; ++r) acc = _mm256_add_ps(acc, z[r]);
    if (d8 == dim) {
        _mm_storeu_ps(outa, _mm256_castps256_ps128(acc));
        _mm_storeu_ps(outb, _mm256_extractf128_ps(acc, 1));
        return;
    }
    alignas(32) float sums[8];
    _mm256_store_ps(sums, acc);
    const float* bs[4] = {b0, b1, b2, b3};
    for (int r = 0; r < 4; ++r) {
        outa[r] = dot8_tail(bs[r], xa, d8, dim, sums[r]);
        outb[r] = dot8_tail(bs[r], xb, d8, dim, sums[4 + r]);
    }
}

}  // namespace detail

// outs[r][j] = dot8(P + j*dim, xs[r], dim) for r < nrows and j < k. Four
// basis rows at a time are applied to every row of the batch, so each block
// of the basis is read from cache once per batch rather than once per row.
inline void project_batch(const float* P, int k, const float* const* xs, int nrows, int dim, float* const* outs) {
    const int d8 = dim & ~7;
    int j = 0;
    if (d8 > 0) {
        for (; j + 4 <= k; j += 4) {
            const float* b0 = P + static_cast<int64_t>(j) * dim;
            int r = 0;
            for (; r + 2 <= nrows; r += 2) detail::block4x2(b0, dim, xs[r], xs[r + 1], outs[r] + j, outs[r + 1] + j);
            if (r < nrows) {
                for (int c = 0; c < 4; ++c) outs[r][j + c] = dot8(b0 + static_cast<int64_t>(c) * dim, xs[r], dim);
            }
        }
    }
    for (; j < k; ++j) {
        for (int r = 0; r < nrows; ++r) outs[r][j] = dot8(P + static_cast<int64_t>(j) * dim, xs[r], dim);
    }
}

// outa[j] = dot8(P + j*dim, xa, dim) and outb[j] = dot8(P + j*dim, xb, dim)
// for j < k.
inline void project_rows2(const float* P, int k, const float* xa, const float* xb, int dim, float* outa,
                          float* outb) {
    const float* xs[2] = {xa, xb};
    float* outs[2] = {outa, outb};
    project_batch(P, k, xs, 2, dim, outs);
}

}  // namespace taskel_lorvane
