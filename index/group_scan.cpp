// The grouped stage-1 scan with 512-bit vectors. A block of sixteen rows is
// transposed once, so that the sixteen codes of one dimension sit in one
// vector; then each query's eight lane sums of code_dot (lane l sums the terms
// j = l, l + 8, l + 16, ... with fused multiply-adds in increasing j) are
// formed for all sixteen rows at once, one row per vector lane, and added in
// code_dot's tree. Every row's key is the one the eight-row scan gives. The
// bands' sample rows go through the same scan from their copy, and the
// stage-2 keys of the rows a batch keeps are formed the same way, sixteen
// scattered rows at a time.
//
// Only the functions marked TASKEL_WIDE use AVX-512, and only after
// wide_group_scan_available() has checked the processor.
#include "index/group_scan.h"
#include "index/openmp_team.h"

// GCC 12's AVX-512 intrinsics start some results from an undefined register,
// which its own uninitialised-use check reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <utility>

#define TASKEL_WIDE __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

namespace taskel_lorvane {

namespace {

std::atomic<bool> wide_enabled{true};

bool cpu_has_wide() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return has;
}

// The codes of rows 0..15 (s1 each, row r at row_at(r)) by dimension: the
// sixteen codes of dimension d, in row order, at tb + 16 * d.
template <class RowAt>
TASKEL_WIDE inline void transpose16(RowAt row_at, int s1, int8_t* tb) {
    // Within each 128-bit lane: four rows of four codes to four codes of four
    // rows; then across lanes, the same for the 32-bit groups.
    const __m512i bytes = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    const __m512i words = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int d0 = 0; d0 < s1; d0 += 64) {
        const int width = std::min(64, s1 - d0);
        const __mmask64 m = width == 64 ? ~__mmask64(0) : (__mmask64(1) << width) - 1;
        __m512i r[16], t[16], u[16];
        for (int k = 0; k < 16; ++k) r[k] = _mm512_maskz_loadu_epi8(m, row_at(k) + d0);
        // A 16 x 16 transpose of 32-bit groups (codes 4j .. 4j + 3 of a row).
        for (int k = 0; k < 16; k += 2) {
            t[k] = _mm512_unpacklo_epi32(r[k], r[k + 1]);
            t[k + 1] = _mm512_unpackhi_epi32(r[k], r[k + 1]);
        }
        // u[a + b], lane L: group 4L + b of rows a .. a + 3.
        for (int a = 0; a < 16; a += 4) {
            u[a] = _mm512_unpacklo_epi64(t[a], t[a + 2]);
            u[a + 1] = _mm512_unpackhi_epi64(t[a], t[a + 2]);
            u[a + 2] = _mm512_unpacklo_epi64(t[a + 1], t[a + 3]);
            u[a + 3] = _mm512_unpackhi_epi64(t[a + 1], t[a + 3]);
        }
        for (int b = 0; b < 4; ++b) {
            const __m512i xl = _mm512_shuffle_i32x4(u[b], u[4 + b], _MM_SHUFFLE(1, 0, 1, 0));
            const __m512i xh = _mm512_shuffle_i32x4(u[b], u[4 + b], _MM_SHUFFLE(3, 2, 3, 2));
            const __m512i yl = _mm512_shuffle_i32x4(u[8 + b], u[12 + b], _MM_SHUFFLE(1, 0, 1, 0));
            const __m512i yh = _mm512_shuffle_i32x4(u[8 + b], u[12 + b], _MM_SHUFFLE(3, 2, 3, 2));
            // o[j]: group j of rows 0 .. 15.
            const __m512i o[4] = {_mm512_shuffle_i32x4(xl, yl, _MM_SHUFFLE(2, 0, 2, 0)),
                                  _mm512_shuffle_i32x4(xl, yl, _MM_SHUFFLE(3, 1, 3, 1)),
                                  _mm512_shuffle_i32x4(xh, yh, _MM_SHUFFLE(2, 0, 2, 0)),
                                  _mm512_shuffle_i32x4(xh, yh, _MM_SHUFFLE(3, 1, 3, 1))};
            for (int L = 0; L < 4; ++L) {
                const int j = 4 * L + b;
                if (4 * j >= width) continue;
                const __m512i v = _mm512_permutexvar_epi32(words, _mm512_shuffle_epi8(o[L], bytes));
                _mm512_store_si512(tb + 16 * (d0 + 4 * j), v);
            }
        }
    }
}

// The sixteen codes of one dimension as floats.
TASKEL_WIDE inline __m512 widen(const int8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p))));
}

// out[g] = lane l + lane l + 4 of query g's sums, for the sixteen rows.
template <int NQ>
TASKEL_WIDE inline void lane_pair(const int8_t* tb, int h8, int l, const float* w, int ws, __m512* out) {
    __m512 a[NQ], b[NQ];
#pragma GCC unroll 8
    for (int g = 0; g < NQ; ++g) a[g] = b[g] = _mm512_setzero_ps();
    for (int h = 0; h < h8; ++h) {
        const int d = h * 8 + l;
        const __m512 x = widen(tb + 16 * d), y = widen(tb + 16 * (d + 4));
#pragma GCC unroll 8
        for (int g = 0; g < NQ; ++g) {
            a[g] = _mm512_fmadd_ps(x, _mm512_set1_ps(w[g * ws + d]), a[g]);
            b[g] = _mm512_fmadd_ps(y, _mm512_set1_ps(w[g * ws + d + 4]), b[g]);
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < NQ; ++g) out[g] = _mm512_add_ps(a[g], b[g]);
}

// The sort keys of sixteen bounds as order bits: bound_from_dot(dot, e, qr, qm,
// eps), then l2_key with the norms vv (when l2) or -ub; as order_bits gives
// them. *nan gets the NaN lanes (rare: their bits are fixed up on a branch).
TASKEL_WIDE inline __m512i key_bits16(__m512 dot, __m512 e, __m512 qr, __m512 qm, __m512 epsv, bool l2, __m512 vv,
                                      __m512 qn2, __mmask16* nan) {
    const __m512 ub = _mm512_add_ps(_mm512_add_ps(_mm512_fmadd_ps(e, qr, dot), qm), epsv);
    // Under L2 the key is (-ub) * 2 + (vv * vv + qn2), with the negation in the
    // multiply-add; it is never -0 (qn2 is not -0, and an exact cancellation
    // gives +0). Otherwise it is -ub, with -0 made +0.
    const __m512 key = l2 ? _mm512_fnmadd_ps(ub, _mm512_set1_ps(2.0f), _mm512_fmadd_ps(vv, vv, qn2))
                          : _mm512_add_ps(_mm512_xor_ps(ub, _mm512_set1_ps(-0.0f)), _mm512_setzero_ps());
    const __m512i u = _mm512_castps_si512(key);
    // u ^ ((u >> 31) | 0x80000000): flip every bit of a negative key, else the sign.
    __m512i bits = _mm512_ternarylogic_epi32(u, _mm512_srai_epi32(u, 31),
                                             _mm512_set1_epi32(static_cast<int>(0x80000000u)), 0x1E);
    *nan = _mm512_cmp_ps_mask(key, key, _CMP_UNORD_Q);
    if (__builtin_expect(*nan != 0, 0)) bits = _mm512_mask_mov_epi32(bits, *nan, _mm512_set1_epi32(-1));
    return bits;
}

// The pairs (key << 32 | id) of sixteen lanes (keys' order bits in bits, ids
// in ids): lanes 0..7 in *lo, 8..15 in *hi.
TASKEL_WIDE inline void pairs16(__m512i bits, __m512i ids, __m512i* lo, __m512i* hi) {
    // The id is the low word of a pair.
    const __m512i lo_idx = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi_idx = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    *lo = _mm512_permutex2var_epi32(ids, lo_idx, bits);
    *hi = _mm512_permutex2var_epi32(ids, hi_idx, bits);
}

// Offers the sixteen rows whose ids are in ids (order bits in bits) to sink:
// the kept pairs are packed in row order and stored without a branch on the
// data. Returns the lanes in the band.
TASKEL_WIDE inline __mmask16 offer16(BandSink& sink, __m512i bits, __m512i hi, __m512i ids) {
    const __mmask16 in = _mm512_cmple_epu32_mask(bits, hi);
    __m512i lo, hi8;
    pairs16(bits, ids, &lo, &hi8);
    const __mmask8 mlo = static_cast<__mmask8>(in), mhi = static_cast<__mmask8>(in >> 8);
    PackedPair* dst = sink.room(16);
    if (dst != nullptr) {
        const int nlo = __builtin_popcount(mlo);
        _mm512_storeu_si512(dst, _mm512_maskz_compress_epi64(mlo, lo));
        _mm512_storeu_si512(dst + nlo, _mm512_maskz_compress_epi64(mhi, hi8));
        sink.commit(nlo + __builtin_popcount(mhi));
        return in;
    }
    // Near the end of the buffer: one pair at a time, with the capacity checked.
    alignas(64) PackedPair p[16];
    _mm512_store_si512(p, lo);
    _mm512_store_si512(p + 8, hi8);
    for (unsigned m = in; m != 0; m &= m - 1) sink.offer(p[__builtin_ctz(m)]);
    return in;
}

// How far ahead of the scan its own rows are fetched, in rows.
constexpr int64_t kAhead = 64;

// Query block of a scan: up to eight queries' sums over one transposed block of
// rows, their keys, and the offers. Returns the lanes any of them keeps.
struct QueryBlock {
    const float* w;
    int ws;
    const float *qr, *qm, *qn2;
    BandSink* const* sinks;
    const __m512i* hi;
    int64_t* nans;
};

template <int NQ>
TASKEL_WIDE inline unsigned score_block(const QueryBlock& qb, const int8_t* tb, int h8, __m512 ev, __m512 vv,
                                        bool l2, __m512 epsv, __m512i ids) {
    // code_dot's tree: ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
    __m512 left[NQ], right[NQ], p[NQ];
    lane_pair<NQ>(tb, h8, 0, qb.w, qb.ws, left);
    lane_pair<NQ>(tb, h8, 2, qb.w, qb.ws, p);
    for (int g = 0; g < NQ; ++g) left[g] = _mm512_add_ps(left[g], p[g]);
    lane_pair<NQ>(tb, h8, 1, qb.w, qb.ws, right);
    lane_pair<NQ>(tb, h8, 3, qb.w, qb.ws, p);
    unsigned any = 0;
    for (int g = 0; g < NQ; ++g) {
        const __m512 dot = _mm512_add_ps(left[g], _mm512_add_ps(right[g], p[g]));
        __mmask16 nm;
        const __m512i bits = key_bits16(dot, ev, _mm512_set1_ps(qb.qr[g]), _mm512_set1_ps(qb.qm[g]), epsv, l2, vv,
                                        _mm512_set1_ps(qb.qn2[g]), &nm);
        any |= offer16(*qb.sinks[g], bits, qb.hi[g], ids);
        if (__builtin_expect(nm != 0, 0)) qb.nans[g] += __builtin_popcount(nm);
    }
    return any;
}

// The scan for NA + NB queries (NB of them in a second block, or none), over
// rows [begin, end); the pairs' ids are the row numbers times id_stride (rows
// copied from every id_stride-th row of the index).
template <int NA, int NB>
TASKEL_WIDE void scan(const int8_t* codes, int s1, const float* e1, const float* vn_eff, int64_t begin, int64_t end,
                      int64_t id_stride, const GroupQueries& gq, float eps, BandSink* const* sinks, int64_t* nan,
                      const KeptRows& kept) {
    constexpr int NQ = NA + NB;
    alignas(64) int8_t tb[256 * 16];
    const int h8 = s1 / 8;
    const __m512 epsv = _mm512_set1_ps(eps);
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i hi[NQ];
    int64_t nans[NQ];
    for (int g = 0; g < NQ; ++g) {
        hi[g] = _mm512_set1_epi32(static_cast<int>(sinks[g]->hi_key()));
        nans[g] = 0;
    }
    const QueryBlock a{gq.w, gq.w_stride, gq.qr, gq.qm, gq.qn2, sinks, hi, nans};
    const QueryBlock b{gq.w + NA * gq.w_stride, gq.w_stride, gq.qr + NA, gq.qm + NA, gq.qn2 + NA,
                       sinks + NA, hi + NA, nans + NA};
    // The fetches are spread over the block: a burst of them waits for free
    // line-fill buffers.
    const bool fetch = kept.rows != nullptr;
    const __m512i steps = _mm512_mullo_epi32(iota, _mm512_set1_epi32(static_cast<int>(id_stride)));
    for (int64_t i = begin; i < end; i += 16) {
        const bool ahead = i + kAhead + 16 <= end;
        if (ahead) fetch_lines(codes + (i + kAhead) * s1, 8 * s1);
        transpose16([codes, i, s1](int k) { return codes + (i + k) * s1; }, s1, tb);
        const __m512 ev = _mm512_loadu_ps(e1 + i);
        const __m512 vv = vn_eff != nullptr ? _mm512_loadu_ps(vn_eff + i) : _mm512_setzero_ps();
        const __m512i ids = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i * id_stride)), steps);
        const unsigned kept_a = score_block<NA>(a, tb, h8, ev, vv, vn_eff != nullptr, epsv, ids);
        if (fetch && kept_a != 0) fetch_kept(kept, i, kept_a);
        if (ahead) fetch_lines(codes + (i + kAhead + 8) * s1, 8 * s1);
        if constexpr (NB > 0) {
            const unsigned kept_b = score_block<NB>(b, tb, h8, ev, vv, vn_eff != nullptr, epsv, ids) & ~kept_a;
            if (fetch && kept_b != 0) fetch_kept(kept, i, kept_b);
        }
    }
    for (int g = 0; g < NQ; ++g) nan[g] += nans[g];
}

// code_dot of sixteen rows (transposed in tb) with one set of weights: all
// eight lanes at once, so that the one query's eight chains overlap.
TASKEL_WIDE inline __m512 dots16(const int8_t* tb, int h8, const float* w) {
    __m512 a[8];
    for (int l = 0; l < 8; ++l) a[l] = _mm512_setzero_ps();
    for (int h = 0; h < h8; ++h) {
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) {
            a[l] = _mm512_fmadd_ps(widen(tb + 16 * (h * 8 + l)), _mm512_set1_ps(w[h * 8 + l]), a[l]);
        }
    }
    // code_dot's tree.
    return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a[0], a[4]), _mm512_add_ps(a[2], a[6])),
                         _mm512_add_ps(_mm512_add_ps(a[1], a[5]), _mm512_add_ps(a[3], a[7])));
}

TASKEL_WIDE int64_t keys16(const StageRows& k, const float* vn, float qn2s, const PackedPair* pairs, int64_t count,
                           PackedPair* out) {
    alignas(64) int8_t tb[256 * 16];
    alignas(64) int32_t id[16];
    const int h8 = k.s / 8;
    const __m512 qr = _mm512_set1_ps(k.qr), qm = _mm512_set1_ps(k.qm), epsv = _mm512_set1_ps(k.eps);
    const __m512 qn2 = _mm512_set1_ps(qn2s);
    int64_t p = 0;
    for (; p + 16 <= count; p += 16) {
        // The ids: the low words of the pairs.
        const __m256i ida = _mm512_cvtepi64_epi32(_mm512_loadu_si512(pairs + p));
        const __m256i idb = _mm512_cvtepi64_epi32(_mm512_loadu_si512(pairs + p + 8));
        const __m512i ids = _mm512_inserti64x4(_mm512_castsi256_si512(ida), idb, 1);
        _mm512_store_si512(id, ids);
        const int8_t* codes = k.codes;
        const int s = k.s;
        transpose16([codes, s, &id](int r) { return codes + static_cast<int64_t>(id[r]) * s; }, s, tb);
        const __m512 dot = dots16(tb, h8, k.w);
        const __m512 ev = _mm512_i32gather_ps(ids, k.e, 4);
        const __m512 vv = vn != nullptr ? _mm512_i32gather_ps(ids, vn, 4) : _mm512_setzero_ps();
        __mmask16 nm;
        const __m512i bits = key_bits16(dot, ev, qr, qm, epsv, vn != nullptr, vv, qn2, &nm);
        __m512i lo, hi;
        pairs16(bits, ids, &lo, &hi);
        _mm512_storeu_si512(out + p, lo);
        _mm512_storeu_si512(out + p + 8, hi);
    }
    return p;
}

}  // namespace

int64_t stage_keys_codes16(const StageRows& rows, const float* vn, float qn2, const PackedPair* pairs, int64_t count,
                           PackedPair* out) {
    return keys16(rows, vn, qn2, pairs, count, out);
}

bool wide_group_scan_available() { return cpu_has_wide() && wide_enabled.load(std::memory_order_relaxed); }

void set_wide_group_scan(bool on) { wide_enabled.store(on, std::memory_order_relaxed); }

namespace {

void dispatch_scan(const int8_t* codes, int s1, const float* e1, const float* vn_eff, int64_t begin, int64_t end,
                   int64_t id_stride, const GroupQueries& gq, float eps, BandSink* const* sinks, int64_t* nan,
                   const KeptRows& kept) {
#define TASKEL_SCAN(A, B) scan<A, B>(codes, s1, e1, vn_eff, begin, end, id_stride, gq, eps, sinks, nan, kept)
    switch (gq.nq) {
        case 1: return TASKEL_SCAN(1, 0);
        case 2: return TASKEL_SCAN(2, 0);
        case 3: return TASKEL_SCAN(3, 0);
        case 4: return TASKEL_SCAN(4, 0);
        case 5: return TASKEL_SCAN(5, 0);
        case 6: return TASKEL_SCAN(6, 0);
        case 7: return TASKEL_SCAN(7, 0);
        case 8: return TASKEL_SCAN(8, 0);
        case 9: return TASKEL_SCAN(8, 1);
        case 10: return TASKEL_SCAN(8, 2);
        case 11: return TASKEL_SCAN(8, 3);
        case 12: return TASKEL_SCAN(8, 4);
        case 13: return TASKEL_SCAN(8, 5);
        case 14: return TASKEL_SCAN(8, 6);
        case 15: return TASKEL_SCAN(8, 7);
        case 16: return TASKEL_SCAN(8, 8);
        default: break;
    }
#undef TASKEL_SCAN
}

}  // namespace

void group_scan_codes16(const int8_t* codes, int s1, const float* e1, const float* vn_eff, int64_t begin,
                        int64_t end, const GroupQueries& gq, float eps, BandSink* const* sinks, int64_t* nan,
                        const KeptRows& kept) {
    dispatch_scan(codes, s1, e1, vn_eff, begin, end, 1, gq, eps, sinks, nan, kept);
}

namespace {

// offer_split eight pairs at a time, up to the last whole eight; returns where it stopped.
TASKEL_WIDE int64_t offer_split8(const PackedPair* pairs, const PackedPair* side, int64_t count, PackedPair below,
                                 PackedPair bin_end, BandSink& sink, std::pair<PackedPair, PackedPair>* boundary,
                                 int64_t* nb) {
    const __m512i t0 = _mm512_set1_epi64(static_cast<long long>(below));
    const __m512i t1 = _mm512_set1_epi64(static_cast<long long>(bin_end));
    // A side pair is kept when its key is at most the sink's top key.
    const __m512i top = _mm512_set1_epi64(static_cast<long long>((PackedPair(sink.hi_key()) << 32) | 0xFFFFFFFFu));
    // Both arrays have left the caches since a scan wrote them.
    constexpr int64_t kAheadPairs = 192;
    int64_t p = 0;
    for (; p + 8 <= count; p += 8) {
        if (p + kAheadPairs < count) {
            fetch_line(pairs + p + kAheadPairs);
            fetch_line(side + p + kAheadPairs);
        }
        const __m512i v = _mm512_loadu_si512(pairs + p);
        const __m512i sv = _mm512_loadu_si512(side + p);
        const __mmask8 lo = _mm512_cmplt_epu64_mask(v, t0);
        const __mmask8 keep = lo & _mm512_cmple_epu64_mask(sv, top);
        PackedPair* dst = sink.room(8);
        if (dst != nullptr) {
            _mm512_storeu_si512(dst, _mm512_maskz_compress_epi64(keep, sv));
            sink.commit(__builtin_popcount(keep));
        } else {
            for (unsigned m = keep; m != 0; m &= m - 1) sink.offer(side[p + __builtin_ctz(m)]);
        }
        const __mmask8 at = static_cast<__mmask8>(~lo) & _mm512_cmplt_epu64_mask(v, t1);
        for (unsigned m = at; m != 0; m &= m - 1) {
            const int64_t j = p + __builtin_ctz(m);
            boundary[(*nb)++] = {pairs[j], side[j]};
        }
    }
    return p;
}

}  // namespace

int64_t offer_split(const PackedPair* pairs, const PackedPair* side, int64_t count, PackedPair below,
                    PackedPair bin_end, BandSink& sink, std::pair<PackedPair, PackedPair>* boundary) {
    int64_t nb = 0;
    int64_t p = wide_group_scan_available() ? offer_split8(pairs, side, count, below, bin_end, sink, boundary, &nb) : 0;
    for (; p < count; ++p) {
        const PackedPair v = pairs[p];
        const bool lo = v < below;
        sink.offer_if(lo, side[p]);
        boundary[nb] = {v, side[p]};
        nb += !lo & (v < bin_end);
    }
    return nb;
}

SampleRows copy_sample_rows(const int8_t* codes, int s1, const float* e1, const float* vn_eff, int64_t ns,
                            int64_t stride, int threads) {
    SampleRows out;
    out.ns = ns;
    out.stride = stride;
    out.s1 = s1;
    out.codes.resize(static_cast<size_t>(ns) * s1);
    out.e.resize(static_cast<size_t>(ns));
    if (vn_eff != nullptr) out.vn.resize(static_cast<size_t>(ns));
    // Every row is a line or more of its own: each is fetched a few rows ahead.
    constexpr int64_t kRowsAhead = 16;
#pragma omp parallel for schedule(static) num_threads(openmp_team(threads))
    for (int64_t j = 0; j < ns; ++j) {
        if (j + kRowsAhead < ns) {
            fetch_stage_row(reinterpret_cast<const char*>(codes), s1, (j + kRowsAhead) * stride, e1, vn_eff);
        }
        const int64_t i = j * stride;
        std::copy(codes + i * s1, codes + (i + 1) * s1, out.codes.data() + j * s1);
        out.e[static_cast<size_t>(j)] = e1[i];
        if (vn_eff != nullptr) out.vn[static_cast<size_t>(j)] = vn_eff[i];
    }
    return out;
}

int64_t group_sample_codes16(const SampleRows& rows, const GroupQueries& gq, float eps, PackedPair* const* out) {
    const int64_t whole = rows.ns & ~int64_t(15);
    if (whole == 0) return 0;
    // Sinks that keep every pair, over the outputs.
    BandSink keep_all[GroupQueries::kMaxGroup];
    BandSink* sinks[GroupQueries::kMaxGroup];
    for (int g = 0; g < gq.nq; ++g) {
        keep_all[g] = BandSink(~PackedPair(0), 0, 0, out[g], whole);
        sinks[g] = &keep_all[g];
    }
    int64_t nan[GroupQueries::kMaxGroup] = {};
    dispatch_scan(rows.codes.data(), rows.s1, rows.e.data(), rows.vn.empty() ? nullptr : rows.vn.data(), 0, whole,
                  rows.stride, gq, eps, sinks, nan, KeptRows{});
    return whole;
}

}  // namespace taskel_lorvane
