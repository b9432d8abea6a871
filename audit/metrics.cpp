// Recall at k and nDCG at k of a result list against a ground-truth list.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audit/audit_records.h"

namespace taskel_lorvane {

namespace {

// Membership in gt_set. Long lists are searched through a sorted copy; the
// answer is the same as a plain scan (duplicates and order do not matter).
class Membership {
  public:
    explicit Membership(const std::vector<int32_t>& gt) : gt_(gt) {
        if (gt.size() > kLinearLimit) {
            sorted_ = gt;
            std::sort(sorted_.begin(), sorted_.end());
        }
    }
    bool contains(int32_t id) const {
        if (gt_.size() > kLinearLimit) return std::binary_search(sorted_.begin(), sorted_.end(), id);
        return std::find(gt_.begin(), gt_.end(), id) != gt_.end();
    }

  private:
    static constexpr size_t kLinearLimit = 64;
    const std::vector<int32_t>& gt_;
    std::vector<int32_t> sorted_;
};

int64_t cutoff(const std::vector<int32_t>& gt_set, int32_t k) {
    return std::min<int64_t>(static_cast<int64_t>(gt_set.size()), k);
}

}  // namespace

double recall_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int32_t k) {
    const int64_t d = cutoff(gt_set, k);
    if (d <= 0) return 0.0;
    const Membership gt(gt_set);
    // Every entry of result counts, whatever its length; repeated ids count again.
    int64_t hits = 0;
    for (int32_t id : result) hits += gt.contains(id) ? 1 : 0;
    return static_cast<double>(hits) / static_cast<double>(d);
}

double ndcg_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int32_t k) {
    const int64_t d = cutoff(gt_set, k);
    if (d <= 0) return 0.0;
    const Membership gt(gt_set);
    double dcg = 0.0;
    const int64_t shown = std::min<int64_t>(d, static_cast<int64_t>(result.size()));
    for (int64_t i = 0; i < shown; ++i) {
        const double rel = gt.contains(result[static_cast<size_t>(i)]) ? 1.0 : 0.0;
        dcg = dcg + (std::pow(2.0, rel) - 1.0) / std::log2(static_cast<double>(i + 2));
    }
    double idcg = 0.0;
    for (int64_t i = 1; i <= d; ++i) idcg = idcg + 1.0 / std::log2(static_cast<double>(i + 1));
    return idcg > 0.0 ? dcg / idcg : 0.0;
}

}  // namespace taskel_lorvane
