#pragma once
// Top-m selection of the engine's CPU searches.
//
// The result is defined as std::partial_sort over the candidate array in array
// order, ranking by score alone (descending, no secondary key). To avoid
// materialising and scanning the whole array on one thread, every thread
// streams its contiguous run of positions through a RunFilter, which keeps only
// the candidates that the heap selection could possibly take: a candidate is
// dropped when it does not beat the m-th best score seen earlier in its own
// run. The heap selection's top at that position is at least that score (the
// global prefix contains the run's prefix), so the heap selection would have
// skipped it too, and a skipped candidate leaves the heap untouched. The kept
// candidates of all runs, concatenated in run order, therefore start with the
// array's first m candidates and give exactly the same partial_sort result.
//
// NaN scores rank after every number: they enter as -inf, which keeps the
// comparison a strict weak order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace taskel_lorvane {
namespace speed_detail {

struct Candidate {
    float score;
    int32_t id;
};

inline float rank_key(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }

inline bool ranks_before(const Candidate& a, const Candidate& b) { return a.score > b.score; }

// The first m positions of [first, last) receive the m best candidates, best first.
inline void select_top(Candidate* first, Candidate* last, int64_t m) {
    if (m <= 0) return;
    if (m > last - first) m = last - first;
    std::partial_sort(first, first + m, last, ranks_before);
}

class RunFilter {
  public:
    // m: the number of candidates the selection will keep; cap: the largest
    // number of kept candidates worth holding (beyond it the filter gives up
    // and reports overflowed()).
    void reset(int64_t m, size_t cap = std::numeric_limits<size_t>::max()) {
        m_ = m;
        cap_ = cap;
        kept_.clear();
        overflow_ = false;
        restart();
    }

    // Starts a new run: the threshold forgets the candidates seen so far, the
    // kept ones stay (a thread's runs are joined by position afterwards).
    void restart() {
        heap_.clear();
        thr_ = m_ > 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    }

    // Keys are NaN-free (rank_key). While fewer than m keys were seen the
    // threshold is NaN, so `!(key <= threshold)` takes every candidate.
    float threshold() const { return thr_; }

    void offer(float key, int32_t id) {
        if (!(key <= thr_)) take(key, id);
    }

    void take(float key, int32_t id) {
        if (m_ <= 0) return;
        if (!overflow_) {
            if (kept_.size() >= cap_) {
                overflow_ = true;
                kept_.clear();
            } else {
                kept_.push_back({key, id});
            }
        }
        if (static_cast<int64_t>(heap_.size()) < m_) {
            heap_.push_back(key);
            std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
            if (static_cast<int64_t>(heap_.size()) == m_) thr_ = heap_.front();
        } else {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<float>());
            heap_.back() = key;
            std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
            thr_ = heap_.front();
        }
    }

    bool overflowed() const { return overflow_; }
    const std::vector<Candidate>& kept() const { return kept_; }

  private:
    int64_t m_ = 0;
    size_t cap_ = 0;
    float thr_ = 0.0f;
    bool overflow_ = false;
    std::vector<float> heap_;
    std::vector<Candidate> kept_;
};

// Selects the best m candidates of pool (all of them when it holds fewer) and
// appends their ids to out, best first.
inline void select_pool(std::vector<Candidate>& pool, int64_t m, std::vector<int32_t>& out) {
    if (m > static_cast<int64_t>(pool.size())) m = static_cast<int64_t>(pool.size());
    select_top(pool.data(), pool.data() + pool.size(), m);
    for (int64_t i = 0; i < m; ++i) out.push_back(pool[i].id);
}

// Concatenates the kept candidates of the runs in run order into pool, selects
// the best m and appends their ids to out.
inline void merge_runs(const RunFilter* const* runs, int nruns, int64_t m, std::vector<Candidate>& pool,
                       std::vector<int32_t>& out) {
    pool.clear();
    for (int t = 0; t < nruns; ++t) pool.insert(pool.end(), runs[t]->kept().begin(), runs[t]->kept().end());
    select_pool(pool, m, out);
}

}  // namespace speed_detail
}  // namespace taskel_lorvane
