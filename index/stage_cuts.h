#pragma once
// Sizes of the two stage cuts of a search.
#include <algorithm>
#include <cstdint>

#include "index/index_config.h"

namespace taskel_lorvane {

// floor(n * fraction) as a row count, never above n (the fraction may be large).
inline int64_t fraction_of(int64_t n, double fraction) {
    const double t = static_cast<double>(n) * fraction;
    if (!(t < static_cast<double>(n))) return n;
    return static_cast<int64_t>(t);
}

// Rows kept by the stage-1 cut.
inline int64_t stage1_cut(const Config& c, int64_t n) {
    if (c.audit_exhaustive) return n;
    return std::min<int64_t>(n, std::max<int64_t>(c.k1_min, fraction_of(n, c.k1_fraction)));
}

// Rows kept by the stage-2 cut, of the k1 stage-1 survivors.
inline int64_t stage2_cut(const Config& c, int64_t n, int64_t k1) {
    if (c.audit_exhaustive) return n;
    return std::min<int64_t>(k1, std::min<int64_t>(c.k2_max, std::max<int64_t>(c.k2_min, fraction_of(n, c.k2_fraction))));
}

}  // namespace taskel_lorvane
