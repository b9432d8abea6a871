#pragma once
// Int8 scales that cover every coded projection. The build calibrates its
// scales on the first rows only; a later row whose projection lies beyond
// 127.5 scales would get a clamped code, which stands for a value further from
// the projection than the half scale that the bound's margin allows, and the
// bound would then exclude rows it cannot exclude. Wherever a code would be
// clamped, the stage's scales are taken again, by the calibration's own
// formula, from the largest coded projection over every row.
//
// A coded range is kept per coordinate as lo (<= 0) and hi (>= 0): the
// smallest and largest finite projection seen, starting from 0. Values that
// are not finite are left out: no scale covers them.
#include <immintrin.h>

#include <cfloat>
#include <cstdint>
#include <vector>

#include "index/row_prep.h"

namespace taskel_lorvane {

// Widens the ranges lo[0, s), hi[0, s) by the projections p[0, s).
inline void widen_coded_range(const float* p, int s, float* lo, float* hi) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 big = _mm256_set1_ps(FLT_MAX);
    int j = 0;
    for (; j + 8 <= s; j += 8) {
        const __m256 v = _mm256_loadu_ps(p + j);
        // NaN and infinities compare false: they become 0, inside every range.
        const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(v, abs_mask), big, _CMP_LE_OQ);
        const __m256 f = _mm256_and_ps(v, finite);
        _mm256_storeu_ps(lo + j, _mm256_min_ps(_mm256_loadu_ps(lo + j), f));
        _mm256_storeu_ps(hi + j, _mm256_max_ps(_mm256_loadu_ps(hi + j), f));
    }
    for (; j < s; ++j) {
        const float v = p[j];
        if (!(v >= -FLT_MAX && v <= FLT_MAX)) continue;
        if (v < lo[j]) lo[j] = v;
        if (v > hi[j]) hi[j] = v;
    }
}

// Whether quantize_int8(p, scale) clamps: its quotient, with the half added
// away from zero, truncates to a value outside [-128, 127].
inline bool clamps_int8(float p, float scale) {
    const float q = int8_quotient(p, scale);
    return q >= 128.0f || q <= -129.0f;
}

// Whether any projection within the ranges would be clamped (the code rule is
// monotone in p, so the ends of the range decide).
inline bool range_clamps(const float* lo, const float* hi, const float* scale, int s) {
    for (int j = 0; j < s; ++j) {
        if (clamps_int8(lo[j], scale[j]) || clamps_int8(hi[j], scale[j])) return true;
    }
    return false;
}

// The scales that cover the ranges, by the calibration's formula.
inline void covering_scales(const float* lo, const float* hi, int s, float* scale) {
    for (int j = 0; j < s; ++j) scale[j] = scale_of_max(-lo[j] > hi[j] ? -lo[j] : hi[j]);
}

// Per-thread ranges of `width` coordinates: lo then hi, for each thread.
struct CodedRanges {
    int64_t width = 0;
    std::vector<float> values;
    CodedRanges(int threads, int64_t w)
        : width(w), values(static_cast<size_t>(threads) * static_cast<size_t>(2 * w), 0.0f) {}
    float* lo(int t) { return values.data() + static_cast<int64_t>(t) * 2 * width; }
    float* hi(int t) { return lo(t) + width; }
    // Folds the ranges of threads 1 .. team-1 into thread 0's (min and max are
    // exact, so the result does not depend on the team).
    void merge(int team) {
        for (int t = 1; t < team; ++t) {
            for (int64_t c = 0; c < width; ++c) {
                if (lo(t)[c] < lo(0)[c]) lo(0)[c] = lo(t)[c];
                if (hi(t)[c] > hi(0)[c]) hi(0)[c] = hi(t)[c];
            }
        }
    }
};

// Codes of n rows of s float projections (row i at i * s) under `scale`.
void code_rows(const float* pr_f, int64_t n, int s, const float* scale, int8_t* codes, int threads);
// The same, with `scale` first replaced by the covering scales when any code
// would be clamped.
void code_covered(const float* pr_f, int64_t n, int s, float* scale, int8_t* codes, int threads);

}  // namespace taskel_lorvane
