#pragma once
// The grouped stage-1 scan of a batch on processors with 512-bit vectors:
// sixteen rows per vector, so each query's sums need no lane reduction across
// a register, and each row's codes are widened once for all the queries of a
// block. Around it: the bands' sample rows (copied together, bounded by the
// same kernel), the stage-2 keys of the rows the batch keeps (sixteen at a
// time), and the pass that makes each query's stage-2 cut.
#include <cstdint>
#include <utility>
#include <vector>

#include "index/band_select.h"
#include "index/query.h"

namespace taskel_lorvane {

// The queries of one group, as the scan bounds rows against them.
struct GroupQueries {
    int nq = 0;                 // 1 .. kMaxGroup
    const float* w = nullptr;   // query g's stage weights at w + g * w_stride
    int w_stride = 0;
    const float* qr = nullptr;  // per query: residual norm, margin, squared norm
    const float* qm = nullptr;
    const float* qn2 = nullptr;
    static constexpr int kMaxGroup = 16;
};

// Rows of another stage that a scan fetches for the rows it keeps: row i at
// rows + i * row_bytes, its residual at e[i] and (when not null) norm at vn[i].
struct KeptRows {
    const char* rows = nullptr;
    int64_t row_bytes = 0;
    const float* e = nullptr;
    const float* vn = nullptr;
};

// Fetches rows i + r of `kept` for the lanes r set in mask (not zero), and the
// lines of their residuals and norms.
inline void fetch_kept(const KeptRows& kept, int64_t i, unsigned mask) {
    for (unsigned m = mask; m != 0; m &= m - 1) {
        fetch_lines(kept.rows + (i + __builtin_ctz(m)) * kept.row_bytes, kept.row_bytes);
    }
    const int lo = __builtin_ctz(mask), hi = 31 - __builtin_clz(mask);
    fetch_line(kept.e + i + lo);
    fetch_line(kept.e + i + hi);
    if (kept.vn != nullptr) {
        fetch_line(kept.vn + i + lo);
        fetch_line(kept.vn + i + hi);
    }
}

// Whether group_scan_codes16 runs here: the processor has AVX-512 (F, BW, DQ,
// VL) and the kernel is not turned off.
bool wide_group_scan_available();
// Whether the 512-bit kernels below run here for int8 codes of s per row: they
// need s a multiple of 8, at most 256.
inline bool wide_codes_fit(int s) { return s % 8 == 0 && s <= 256 && wide_group_scan_available(); }
// Turns the kernel off or on again for the whole process (the tests run the
// portable scan with it off).
void set_wide_group_scan(bool on);

// Bounds rows [begin, end) of int8 codes (s1 per row; s1 a multiple of 8, at
// most 256; begin and end multiples of 16) against every query of gq. Row i's
// key for query g is offered to sinks[g] as the eight-row scan offers it, bit
// for bit: the same code_dot sums, bound and key. The NaN keys of query g are
// added to nan[g]. vn_eff is read only under L2 (pass null under COSINE).
// When `kept` has rows, the scan fetches into the caches the rows of it (and
// their residuals and norms) that any sink keeps, for the caller to read soon.
void group_scan_codes16(const int8_t* codes, int s1, const float* e1, const float* vn_eff, int64_t begin,
                        int64_t end, const GroupQueries& gq, float eps, BandSink* const* sinks, int64_t* nan,
                        const KeptRows& kept);

// The sample size of a batch's bands with the 512-bit scan: its sample costs
// little there, and a band half as wide as a 4096-row sample gives means fewer
// kept pairs to carry.
constexpr int64_t kWideSample = 4 * kBandSample;

// Rows 0, stride, 2 * stride, ... (ns of them) of an index's stage-1 codes,
// residuals and (under L2) norms, copied together: a batch's bands sample the
// same rows for every group of queries, and reads them from here.
struct SampleRows {
    int64_t ns = 0, stride = 0;
    int s1 = 0;
    std::vector<int8_t> codes;  // ns * s1
    std::vector<float> e, vn;   // ns each (vn empty under COSINE)
};
// The copy, made by `threads` threads.
SampleRows copy_sample_rows(const int8_t* codes, int s1, const float* e1, const float* vn_eff, int64_t ns,
                            int64_t stride, int threads);

// The pairs of the sample rows for every query of gq, as group_scan_codes16
// forms them (ids those of the index's rows): sample row j's pair for query g
// at out[g][j]. For the first 16 * floor(ns / 16) rows; returns that count.
int64_t group_sample_codes16(const SampleRows& rows, const GroupQueries& gq, float eps, PackedPair* const* out);

// Offers side[p] to sink for every p < count with pairs[p] < below, and writes
// (pairs[p], side[p]) of those in [below, bin_end) to boundary (room for one
// more than there are); returns how many. With 512-bit vectors where the
// processor has them (and is not told otherwise), eight pairs at a time.
int64_t offer_split(const PackedPair* pairs, const PackedPair* side, int64_t count, PackedPair below,
                    PackedPair bin_end, BandSink& sink, std::pair<PackedPair, PackedPair>* boundary);

// out[p] = (key << 32 | id) of the row id = pair_id(pairs[p]): rows' bound
// (rows.codes not null; rows.s a multiple of 8, at most 256), then its l2_key
// with norms vn and the query's squared norm qn2, or -bound when vn is null;
// bit for bit as the one-row forms give it. For the first 16 * floor(count /
// 16) pairs, sixteen rows at a time; returns that count. Needs
// wide_group_scan_available().
int64_t stage_keys_codes16(const StageRows& rows, const float* vn, float qn2, const PackedPair* pairs, int64_t count,
                           PackedPair* out);

}  // namespace taskel_lorvane
