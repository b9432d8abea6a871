#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "index/export.h"

namespace taskel_lorvane {

// What every search of the index returns. A new record is all zero with
// recall_guarantee "pool_only".
struct SearchResult {
    std::vector<int32_t> indices;  // row ids, best first
    int32_t k1 = 0;
    int32_t k2 = 0;
    int32_t k3 = 0;
    double latency_ms = 0.0;
    int64_t bound_pairs = 0;
    int64_t bound_violations = 0;
    double modulation_gain = 0.0;
    int64_t pruned_by_bound = 0;
    int64_t pruned_by_prefilter = 0;
    int64_t exact_evals = 0;
    double audit_threshold = 0.0;
    std::vector<int64_t> audit_ids;
    std::vector<float> audit_ubs;
    std::vector<float> audit_l2_lbs;
    std::vector<float> audit_residuals;
    std::string recall_guarantee;

    TL_API SearchResult();
};

}  // namespace taskel_lorvane
