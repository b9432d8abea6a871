#pragma once
// Records of the audited search and of the search with commitment.
#include <cstdint>
#include <string>
#include <vector>

#include "index/search_result.h"

namespace taskel_lorvane {

// One audited row: a row the stage-1 bound excluded ("stage1") or a returned
// row ("in_topk"). true_cosine is the exact score under either metric.
struct AuditRecord {
    int64_t doc_id = 0;
    double true_cosine = 0.0;
    double projected_cosine = 0.0;
    double residual_norm = 0.0;
    double upper_bound = 0.0;
    double threshold = 0.0;
    bool excluded = false;
    std::string stage;
};

// A SearchResult followed by the audit records and the two audit counters.
struct AuditedSearchResult : SearchResult {
    std::vector<AuditRecord> audit;
    int64_t audit_candidates = 0;
    int64_t audit_excluded = 0;
};

// One sampled excluded row.
struct AuditSample {
    int64_t doc_id = 0;
    float upper_bound = 0.0f;
    bool excluded = true;
};

struct CommitmentResult {
    int64_t total_excluded_count = 0;
    float global_threshold = 0.0f;
    std::vector<AuditSample> sampled_records;
    std::vector<int32_t> indices;
    int64_t bound_pairs = 0;
    int64_t bound_violations = 0;
    double latency_ms = 0.0;
    std::string recall_guarantee = "pool_only";
};

// Recall at k and nDCG at k (binary relevance) of `result` against `gt_set`.
TL_API double recall_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int32_t k);
TL_API double ndcg_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int32_t k);

// Reads a ground-truth file: int32 nq, int32 K, then per query K int32 ids
// followed by K skipped 4-byte values. Unopenable file or short header: empty
// list. Throws std::length_error for a negative nq or K in the header.
TL_API std::vector<std::vector<int32_t>> read_bigann_groundtruth(const std::string& path, int32_t n_queries);

}  // namespace taskel_lorvane
