// Codes of stored float projections with scales that cover them.
#include "index/code_scales.h"

#include "index/parallel.h"

namespace taskel_lorvane {

void code_rows(const float* pr_f, int64_t n, int s, const float* scale, int8_t* codes, int threads) {
    parallel_blocks(n, threads, [&](int64_t b, int64_t e, int, int) {
        for (int64_t i = b; i < e; ++i) quantize_row(pr_f + i * s, scale, s, codes + i * s);
    });
}

// Each thread widens only its own lo/hi slice, so no locking is needed; the returned team size
// tells merge how many slices were used.
void code_covered(const float* pr_f, int64_t n, int s, float* scale, int8_t* codes, int threads) {
    if (n <= 0 || s <= 0) return;
    CodedRanges ranges(threads, s);
    const int team = parallel_blocks(n, threads, [&](int64_t b, int64_t e, int t, int) {
        float* lo = ranges.lo(t);
        float* hi = ranges.hi(t);
        for (int64_t i = b; i < e; ++i) widen_coded_range(pr_f + i * s, s, lo, hi);
    });
    ranges.merge(team);
    // The calibrated scales are replaced only when some range end would clamp, so unclamped builds
    // keep them unchanged.
    if (range_clamps(ranges.lo(0), ranges.hi(0), scale, s)) covering_scales(ranges.lo(0), ranges.hi(0), s, scale);
    // Codes are written only after the scales are final, so every row uses the same scales.
    code_rows(pr_f, n, s, scale, codes, threads);
}

}  // namespace taskel_lorvane
