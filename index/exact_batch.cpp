// Exhaustive exact search and the batch search.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "index/group_scan.h"
#include "index/lorvane_l2.h"
#include "index/exact_kernels.h"
#include "index/stage_cuts.h"
#include "index/parallel.h"
#include "index/select.h"

namespace taskel_lorvane {

namespace {

// Rows per unit of the exact scan: a few dozen microseconds of work each.
constexpr int64_t kExactUnit = 4096;

}  // namespace

SearchResult LorvaneL2::search_exact(const float* q) const { return search_exact(q, {}); }

SearchResult LorvaneL2::search_exact(const float* q, const std::vector<float>& /*qnorm_hint*/) const {
    SearchResult res;
    if (!built_) return res;
    const auto t0 = std::chrono::system_clock::now();
    if (n_ > 0) require_rows();
    const int64_t n = n_;
    const bool is_l2 = config_.metric == Metric::L2;
    // Ascending keys: the distance, or the negated cosine (so equal cosines
    // rank the smaller row first and a NaN score ranks last). Each unit scores
    // its rows into its own part of S and moves its m best to the front of it;
    // the best m of all are among those.
    std::unique_ptr<PackedPair[]> scored(new PackedPair[static_cast<size_t>(n)]);
    PackedPair* S = scored.get();
    const int dim = config_.dim;
    const bool f32 = scores_float_rows();
    const int64_t m = std::min<int64_t>(config_.k, n);
    const Units units{n, kExactUnit};
    const int64_t row_bytes = static_cast<int64_t>(dim) * (f32 ? 4 : 1);
    const int64_t ahead = std::max<int64_t>(4, 2048 / std::max<int64_t>(1, row_bytes));
    const char* base = f32 ? reinterpret_cast<const char*>(rows_f32_) : reinterpret_cast<const char*>(rows_u8_);
    for_each_unit(units.count(), team_size(config_.n_threads), [&](int64_t u, int) {
        const int64_t b = units.begin(u), e = units.end(u);
        int64_t i = b;
        for (; i + 4 <= e; i += 4) {
            if (i + ahead + 4 <= e) fetch_lines(base + (i + ahead) * row_bytes, 4 * row_bytes);
            // Four rows at a time, each scored exactly as exact_score scores it.
            const int32_t ids[4] = {static_cast<int32_t>(i), static_cast<int32_t>(i + 1), static_cast<int32_t>(i + 2),
                                    static_cast<int32_t>(i + 3)};
            float s[4];
            exact_scores4(ids, q, s);
            for (int r = 0; r < 4; ++r) S[i + r] = pack_pair(is_l2 ? s[r] : -s[r], static_cast<int32_t>(i + r));
        }
        for (; i < e; ++i) {
            const float s = exact_score(static_cast<int32_t>(i), q);
            S[i] = pack_pair(is_l2 ? s : -s, static_cast<int32_t>(i));
        }
        if (m < e - b) std::nth_element(S + b, S + b + m, S + e);
    });
    res.bound_pairs = n;
    res.k3 = static_cast<int32_t>(n);
    res.recall_guarantee = "exact_global";
    if (m > 0 && m < units.size) {
        // The units' best, gathered in unit order (a few per unit).
        std::vector<PackedPair> best;
        best.reserve(static_cast<size_t>(units.count() * m));
        for (int64_t u = 0; u < units.count(); ++u) {
            const int64_t b = units.begin(u);
            best.insert(best.end(), S + b, S + b + std::min(m, units.end(u) - b));
        }
        select_sorted(best.data(), static_cast<int64_t>(best.size()), m);
        std::copy(best.begin(), best.begin() + m, S);
    } else if (m > 0 && m < n) {
        std::vector<PackedPair> best(static_cast<size_t>(m));
        select_smallest_into(S, n, m, team_size(config_.n_threads), best.data());
        std::sort(best.begin(), best.end());
        std::copy(best.begin(), best.end(), S);
    } else {
        select_sorted(S, n, m);
    }
    res.indices.reserve(static_cast<size_t>(m));
    for (int64_t j = 0; j < m; ++j) res.indices.push_back(pair_id(S[j]));
    const auto t1 = std::chrono::system_clock::now();
    res.latency_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    return res;
}

std::vector<int32_t> LorvaneL2::search_batch(const float* queries, int32_t nq, int32_t k) const {
    std::vector<int32_t> table;
    if (!built_ || nq <= 0 || k <= 0) return table;
    if (n_ > 0) require_rows();
    const int64_t total = static_cast<int64_t>(nq) * k;
    if (static_cast<uint64_t>(total) > table.max_size()) throw std::length_error("search_batch: nq * k ids do not fit");
    table.assign(static_cast<size_t>(total), 0);
    int32_t* out = table.data();
    const int64_t dim = config_.dim;
    const int threads = team_size(config_.n_threads);
    RegionErrors errors;
    if (can_share_stage1()) {
        // Groups of queries share one stage-1 pass; a thread takes one group
        // at a time. Groups stay small enough that every thread gets work; the
        // 512-bit scan takes twice as many queries per pass as the portable one.
        const bool wide = bounds_from_codes() && wide_group_scan_available();
        const int most = wide ? GroupQueries::kMaxGroup : 8;
        // Every group's bands sample the same rows: for the 512-bit scan they
        // are copied together once.
        SampleRows sample;
        if (wide) {
            const BandRanks r = band_ranks(n_, stage1_cut(config_, n_), kWideSample);
            sample = copy_sample_rows(pr1_i8_, config_.stage1_dim, e1_, config_.metric == Metric::L2 ? vn_eff_ : nullptr,
                                      r.ns, r.stride, threads);
        }
        const int group = static_cast<int>(std::clamp<int64_t>(nq / (4 * static_cast<int64_t>(threads)), 1, most));
        const int32_t groups = static_cast<int32_t>((static_cast<int64_t>(nq) + group - 1) / group);
#pragma omp parallel for schedule(dynamic, 1) num_threads(openmp_team(threads))
        for (int32_t gi = 0; gi < groups; ++gi) {
            errors.run([&] {
                const int64_t first = static_cast<int64_t>(gi) * group;
                const int count = static_cast<int>(std::min<int64_t>(group, nq - first));
                search_group(queries + first * dim, count, k, out + first * k, wide ? &sample : nullptr);
            });
        }
        errors.rethrow();
        return table;
    }
#pragma omp parallel for schedule(dynamic, 1) num_threads(openmp_team(threads))
    for (int32_t i = 0; i < nq; ++i) {
        errors.run([&] {
            const SearchResult r = search(queries + static_cast<int64_t>(i) * dim, {}, false);
            const int64_t got = std::min<int64_t>(static_cast<int64_t>(r.indices.size()), k);
            int32_t* row = out + static_cast<int64_t>(i) * k;
            std::copy(r.indices.begin(), r.indices.begin() + got, row);
            std::fill(row + got, row + k, -1);
        });
    }
    errors.rethrow();
    return table;
}

}  // namespace taskel_lorvane
