#pragma once
// Ranking of (float, row id) pairs. Every ranking of the index orders pairs by
// the float first and the smaller id second; a NaN ranks after every number
// (+inf included), and -0 equals +0. A pair is packed into one 64-bit integer
// whose integer order is exactly that order, so the standard selection
// algorithms see a strict weak ordering whatever the keys hold.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "index/parallel.h"

namespace taskel_lorvane {

using PackedPair = uint64_t;

// Monotone map of a float onto uint32: a < b (as floats) iff map(a) < map(b);
// every NaN maps to the largest value.
inline uint32_t order_bits(float f) {
    if (f != f) return 0xFFFFFFFFu;
    if (f == 0.0f) f = 0.0f;  // -0 ranks as +0
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline float from_order_bits(uint32_t o) {
    if (o == 0xFFFFFFFFu) return std::numeric_limits<float>::quiet_NaN();
    const uint32_t u = (o & 0x80000000u) ? (o & 0x7FFFFFFFu) : ~o;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// order_bits of eight floats at once.
inline __m256i order_bits8(__m256 f) {
    const __m256 z = _mm256_add_ps(f, _mm256_setzero_ps());  // -0 + 0 is +0; NaN stays NaN
    const __m256i u = _mm256_castps_si256(z);
    const __m256i flip = _mm256_or_si256(_mm256_srai_epi32(u, 31), _mm256_set1_epi32(static_cast<int>(0x80000000u)));
    const __m256i bits = _mm256_xor_si256(u, flip);
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q));
    return _mm256_or_si256(bits, nan);
}

inline PackedPair pack_pair(float key, int32_t id) {
    return (static_cast<uint64_t>(order_bits(key)) << 32) | static_cast<uint32_t>(id);
}
inline int32_t pair_id(PackedPair p) { return static_cast<int32_t>(static_cast<uint32_t>(p)); }
inline float pair_key(PackedPair p) { return from_order_bits(static_cast<uint32_t>(p >> 32)); }

// Moves the m smallest pairs of v[0, n) to the front, in no particular order.
inline void select_smallest(PackedPair* v, int64_t n, int64_t m) {
    if (m < n && m > 0) std::nth_element(v, v + m, v + n);
}

// Moves the m smallest pairs of v[0, n) to the front, ascending.
inline void select_sorted(PackedPair* v, int64_t n, int64_t m) {
    if (m <= 0) return;
    if (m >= n) {
        std::sort(v, v + n);
        return;
    }
    std::nth_element(v, v + m, v + n);
    std::sort(v, v + m);
}

// Items per unit of the selection's parallel passes.
constexpr int64_t kSelectUnit = 16384;

// Writes the m smallest of the pairs key(0) ... key(n - 1) to out[0, m)
// (0 < m < n), in no particular order. A threshold taken from a fixed sample
// of the keys filters the candidates in parallel, and one selection over the
// candidates finishes; when the threshold lets fewer than m through, the
// selection runs over all keys. Either way the set written is exactly the m
// smallest.
template <class KeyAt>
void select_smallest_by(KeyAt&& key, int64_t n, int64_t m, int threads, PackedPair* out) {
    constexpr int64_t kStride = 16;
    const int64_t ns = (n + kStride - 1) / kStride;
    const int64_t r = static_cast<int64_t>(static_cast<double>(ns) * (static_cast<double>(m) / n) * 1.05) + 32;
    std::vector<PackedPair> work;
    if (ns >= 256 && r < ns) {
        work.resize(static_cast<size_t>(ns));
        for (int64_t j = 0; j < ns; ++j) work[j] = key(j * kStride);
        std::nth_element(work.begin(), work.begin() + r, work.end());
        const PackedPair tau = work[r];
        // Pass 1 counts the candidates of each unit; pass 2 copies each unit's
        // to its offset.
        const Units units{n, kSelectUnit};
        const int64_t nu = units.count();
        std::vector<int64_t> counts(static_cast<size_t>(nu) + 1, 0);
        for_each_unit(nu, threads, [&](int64_t u, int) {
            int64_t c = 0;
            for (int64_t i = units.begin(u); i < units.end(u); ++i) c += key(i) <= tau ? 1 : 0;
            counts[static_cast<size_t>(u) + 1] = c;
        });
        for (int64_t u = 0; u < nu; ++u) counts[u + 1] += counts[u];
        const int64_t total = counts[nu];
        if (total >= m) {
            work.resize(static_cast<size_t>(total));
            for_each_unit(nu, threads, [&](int64_t u, int) {
                PackedPair* dst = work.data() + counts[static_cast<size_t>(u)];
                for (int64_t i = units.begin(u); i < units.end(u); ++i) {
                    const PackedPair v = key(i);
                    if (v <= tau) *dst++ = v;
                }
            });
            if (total > m) std::nth_element(work.begin(), work.begin() + m, work.end());
            std::copy(work.begin(), work.begin() + m, out);
            return;
        }
    }
    work.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) work[i] = key(i);
    std::nth_element(work.begin(), work.begin() + m, work.end());
    std::copy(work.begin(), work.begin() + m, out);
}

inline void select_smallest_into(const PackedPair* keys, int64_t n, int64_t m, int threads, PackedPair* out) {
    select_smallest_by([keys](int64_t i) { return keys[i]; }, n, m, threads, out);
}

}  // namespace taskel_lorvane
