// Placeholders until the audit, commitment and file functions land.
#include "index/lorvane_l2.h"

namespace taskel_lorvane {

// Returns a value-initialised result whatever the query and its sizes.
AuditedSearchResult LorvaneL2::search_audited(const float*, int64_t, int64_t) const { return {}; }
std::string LorvaneL2::audit_json(const float*, int64_t, int64_t) const { return {}; }
CommitmentResult LorvaneL2::search_with_commitment(const float*, int64_t, int64_t) const { return {}; }
// Reports failure for every path without writing anything.
bool LorvaneL2::save_index(const std::string&) const { return false; }
bool LorvaneL2::load_index(const std::string&) { return false; }
// Gives 0.0 for any lists and k, as does ndcg_at_k below.
double recall_at_k(const std::vector<int32_t>&, const std::vector<int32_t>&, int32_t) { return 0.0; }
double ndcg_at_k(const std::vector<int32_t>&, const std::vector<int32_t>&, int32_t) { return 0.0; }
// Returns no rows for any file and count.
std::vector<std::vector<int32_t>> read_bigann_groundtruth(const std::string&, int32_t) { return {}; }

}  // namespace taskel_lorvane
