// Audited search, audit report and search with commitment.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audit/audit_records.h"
#include "index/lorvane_l2.h"
#include "index/projection.h"

using namespace taskel_lorvane;

namespace {

// Sixteen dimensions, projected by config() to 12 in stage 1 and 14 in stage 2.
constexpr int kDim = 16;
constexpr int kRows = 300;

// Uniform random bytes, n rows of kDim; the fixed default seed makes every corpus(kRows) call give
// the same rows.
std::vector<uint8_t> corpus(int n, uint32_t seed = 42) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * kDim);
    for (uint8_t& b : rows) b = static_cast<uint8_t>(byte(rng));
    return rows;
}

// Query values lie in [0, 255), the same range as the corpus bytes; each test picks its query by
// seed.
std::vector<float> query(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 255.0f);
    std::vector<float> q(kDim);
    for (float& x : q) x = u(rng);
    return q;
}

// The shared index shape; n_threads and seed are parameters so the thread-count and sampling tests
// can vary them.
Config config(Metric metric, QuantMode quant, int n_threads = 0, int seed = 42) {
    Config c;
    c.dim = kDim;
    c.stage1_dim = 12;
    c.stage2_dim = 14;
    c.k1_min = 40;
    c.k2_min = 20;
    c.metric = metric;
    c.quant = quant;
    c.n_threads = n_threads;
    c.seed = seed;
    return c;
}

struct Mode {
    Metric metric;
    QuantMode quant;
};
// The four metric and quantisation pairs that the per-mode loops cover.
const Mode kModes[] = {{Metric::COSINE, QuantMode::INT8},
                       {Metric::COSINE, QuantMode::NONE},
                       {Metric::L2, QuantMode::INT8},
                       {Metric::L2, QuantMode::NONE}};

// The float's bytes as an integer, so comparisons are bit exact: 0.0 and -0.0 differ, and equal
// NaN bit patterns match.
uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// ASSERT on the sizes stops the loop before it indexes past the shorter vector; each sample in a
// must also be flagged excluded.
void expect_same_samples(const std::vector<AuditSample>& a, const std::vector<AuditSample>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].doc_id, b[i].doc_id) << i;
        EXPECT_EQ(bits(a[i].upper_bound), bits(b[i].upper_bound)) << i;
        EXPECT_TRUE(a[i].excluded);
    }
}

}  // namespace

// A never-built index answers every entry point with an empty result: the report keeps its fixed
// skeleton with empty results and trail, and both structured results say "pool_only".
TEST(AuditReport, UnbuiltIndexGivesTheTenLineReport) {
    LorvaneL2 idx(config(Metric::COSINE, QuantMode::INT8));
    const std::vector<float> q = query(1);
    EXPECT_EQ(idx.audit_json(q.data(), 10, 500),
              "{\n"
              "  \"query_id\": \"lorvane_audit\",\n"
              "  \"latency_ms\": 0.000000,\n"
              "  \"bound_violations\": 0,\n"
              "  \"results\": [\n"
              "  ],\n"
              "  \"audit_trail\": [\n"
              "\n"
              "  ]\n"
              "}\n");
    const AuditedSearchResult a = idx.search_audited(q.data(), 10, 500);
    EXPECT_TRUE(a.indices.empty() && a.audit.empty());
    EXPECT_EQ(a.audit_candidates + a.audit_excluded, 0);
    EXPECT_EQ(a.recall_guarantee, "pool_only");
    const CommitmentResult c = idx.search_with_commitment(q.data(), 10, 50);
    EXPECT_TRUE(c.indices.empty() && c.sampled_records.empty());
    EXPECT_EQ(c.total_excluded_count + c.bound_pairs, 0);
    EXPECT_EQ(c.latency_ms, 0.0);
    EXPECT_EQ(c.recall_guarantee, "pool_only");
}

TEST(AuditedSearch, RecordsDescribeTheSearchRowByRow) {
    const std::vector<uint8_t> rows = corpus(kRows);
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(mode.metric) << " quant "
                                          << static_cast<int>(mode.quant));
        LorvaneL2 idx(config(mode.metric, mode.quant));
        idx.build(rows.data(), kRows);
        const std::vector<float> q = query(7);
        // The reference: a plain search with auditing on, whose audit_ids list the rows stage 1
        // excluded, in the order the audited records must follow.
        const SearchResult s = idx.search(q.data(), {}, true);
        const int64_t excluded = static_cast<int64_t>(s.audit_ids.size());
        // More than 20 exclusions keep the cap 5 case apart from the cap equal to the excluded
        // count.
        ASSERT_GT(excluded, 20);
        // A negative cap acts as 0 and a cap past the excluded count records them all, as recorded
        // computes: -3 gives 0, 5 gives 5, excluded+40 gives excluded.
        for (int64_t cap : {int64_t{-3}, int64_t{0}, int64_t{5}, excluded, excluded + 40}) {
            SCOPED_TRACE(cap);
            const AuditedSearchResult a = idx.search_audited(q.data(), 10, cap);
            EXPECT_EQ(a.indices, s.indices);
            EXPECT_EQ(a.audit_ids, s.audit_ids);
            EXPECT_EQ(a.pruned_by_bound, s.pruned_by_bound);
            EXPECT_EQ(a.k3, s.k3);
            EXPECT_EQ(a.audit_excluded, excluded);
            EXPECT_EQ(a.audit_candidates, kRows);
            const int64_t recorded = std::min<int64_t>(std::max<int64_t>(cap, 0), excluded);
            // The audit holds the recorded stage-1 exclusions first, then one record for each
            // returned index.
            ASSERT_EQ(static_cast<int64_t>(a.audit.size()), recorded + static_cast<int64_t>(s.indices.size()));
            for (int64_t i = 0; i < recorded; ++i) {
                const AuditRecord& r = a.audit[static_cast<size_t>(i)];
                const size_t at = static_cast<size_t>(i);
                EXPECT_EQ(r.doc_id, s.audit_ids[at]);
                EXPECT_EQ(r.upper_bound, static_cast<double>(s.audit_ubs[at]));
                EXPECT_EQ(r.residual_norm, static_cast<double>(s.audit_residuals[at]));
                const double projected = r.upper_bound - r.residual_norm;
                // Under INT8 the projected value is exactly upper_bound minus residual_norm; under
                // NONE it is a further 0.0001 lower.
                EXPECT_EQ(r.projected_cosine, mode.quant == QuantMode::INT8 ? projected : projected - 0.0001);
                EXPECT_EQ(r.true_cosine, static_cast<double>(idx.exact_score(static_cast<int32_t>(r.doc_id), q.data())));
                EXPECT_EQ(r.threshold, s.audit_threshold);
                EXPECT_TRUE(r.excluded);
                EXPECT_EQ(r.stage, "stage1");
            }
            for (size_t j = 0; j < s.indices.size(); ++j) {
                const AuditRecord& r = a.audit[static_cast<size_t>(recorded) + j];
                EXPECT_EQ(r.doc_id, s.indices[j]);
                EXPECT_EQ(r.true_cosine, static_cast<double>(idx.exact_score(s.indices[j], q.data())));
                // Top-k records carry no bound: the test expects upper_bound, residual_norm and
                // projected_cosine to add to exactly 0.0.
                EXPECT_EQ(r.upper_bound + r.residual_norm + r.projected_cosine, 0.0);
                EXPECT_EQ(r.threshold, s.audit_threshold);
                EXPECT_FALSE(r.excluded);
                EXPECT_EQ(r.stage, "in_topk");
            }
        }
    }
}

// k has no effect: negative, zero, 1 and far beyond the corpus all give the same results and audit
// ids as k 10 with cap 30.
TEST(AuditedSearch, KHasNoEffect) {
    const std::vector<uint8_t> rows = corpus(kRows);
    LorvaneL2 idx(config(Metric::L2, QuantMode::INT8));
    idx.build(rows.data(), kRows);
    const std::vector<float> q = query(3);
    const AuditedSearchResult ref = idx.search_audited(q.data(), 10, 30);
    for (int64_t k : {int64_t{-5}, int64_t{0}, int64_t{1}, int64_t{1000}}) {
        const AuditedSearchResult a = idx.search_audited(q.data(), k, 30);
        EXPECT_EQ(a.indices, ref.indices) << k;
        ASSERT_EQ(a.audit.size(), ref.audit.size()) << k;
        for (size_t i = 0; i < a.audit.size(); ++i) EXPECT_EQ(a.audit[i].doc_id, ref.audit[i].doc_id);
    }
}

TEST(AuditReport, BuiltReportLaysOutResultsThenTrail) {
    const std::vector<uint8_t> rows = corpus(kRows);
    LorvaneL2 idx(config(Metric::COSINE, QuantMode::INT8));
    idx.build(rows.data(), kRows);
    const std::vector<float> q = query(5);
    const std::string json = idx.audit_json(q.data(), 10, 2);
    const SearchResult s = idx.search(q.data(), {}, true);
    ASSERT_EQ(s.indices.size(), 10u);
    // The first result follows the results header directly and ends with a comma; the tenth has
    // none and is followed by the trail header and the first excluded id.
    const std::string first = "  \"results\": [\n    {\"rank\": 1, \"doc_id\": " + std::to_string(s.indices[0]) + "},\n";
    EXPECT_NE(json.find(first), std::string::npos);
    const std::string last = "    {\"rank\": 10, \"doc_id\": " + std::to_string(s.indices[9]) + "}\n  ],\n  \"audit_trail\": [\n" +
                             "    {\"doc_id\": " + std::to_string(s.audit_ids[0]) + ", \"true_cosine\": ";
    EXPECT_NE(json.find(last), std::string::npos);
    // The last 17 characters are the end of the final in_topk record and the closing brackets.
    EXPECT_EQ(json.substr(json.size() - 17), "\"in_topk\"}\n  ]\n}\n");
    // Two "stage1" records, then the ten "in_topk" ones, each on one line.
    size_t stage1 = 0, in_topk = 0, pos = 0;
    while ((pos = json.find("\"excluded\": true, \"stage\": \"stage1\"}", pos)) != std::string::npos) ++stage1, ++pos;
    // Reset so the second count searches the whole report; after each hit pos moves one past the
    // match start, so no match is counted twice.
    pos = 0;
    while ((pos = json.find("\"excluded\": false, \"stage\": \"in_topk\"}", pos)) != std::string::npos) ++in_topk, ++pos;
    EXPECT_EQ(stage1, 2u);
    EXPECT_EQ(in_topk, 10u);
    // Every stage1 mention comes before the first in_topk one.
    EXPECT_LT(json.rfind("stage1"), json.find("in_topk"));
}

// The sample is fixed by the query and index alone: a repeated call and a build with 4 threads
// instead of 1 give the same ids, bound bits, results, threshold and excluded count.
TEST(Commitment, SampleIsReproducibleAcrossCallsAndThreadCounts) {
    const std::vector<uint8_t> rows = corpus(kRows);
    for (const Mode& mode : kModes) {
        LorvaneL2 one(config(mode.metric, mode.quant, 1));
        LorvaneL2 four(config(mode.metric, mode.quant, 4));
        one.build(rows.data(), kRows);
        four.build(rows.data(), kRows);
        for (uint32_t qs : {11u, 12u, 13u}) {
            const std::vector<float> q = query(qs);
            const CommitmentResult a = one.search_with_commitment(q.data(), 10, 8);
            const CommitmentResult b = one.search_with_commitment(q.data(), 10, 8);
            const CommitmentResult c = four.search_with_commitment(q.data(), 10, 8);
            ASSERT_EQ(a.sampled_records.size(), 8u);
            expect_same_samples(a.sampled_records, b.sampled_records);
            expect_same_samples(a.sampled_records, c.sampled_records);
            EXPECT_EQ(a.indices, c.indices);
            EXPECT_EQ(bits(a.global_threshold), bits(c.global_threshold));
            EXPECT_EQ(a.total_excluded_count, c.total_excluded_count);
        }
    }
}

// For L2 the sample is simply the first min(cap, excluded) entries of the search's audit list,
// with their bounds bit for bit.
TEST(Commitment, L2SampleIsTheLowestExcludedIds) {
    const std::vector<uint8_t> rows = corpus(kRows);
    LorvaneL2 idx(config(Metric::L2, QuantMode::INT8));
    idx.build(rows.data(), kRows);
    const std::vector<float> q = query(21);
    const SearchResult s = idx.search(q.data(), {}, true);
    const int64_t excluded = static_cast<int64_t>(s.audit_ids.size());
    ASSERT_GE(excluded, 10);
    for (int64_t cap : {int64_t{4}, int64_t{10}, excluded, excluded + 7}) {
        const CommitmentResult c = idx.search_with_commitment(q.data(), 10, cap);
        EXPECT_EQ(c.total_excluded_count, excluded);
        const size_t expect = static_cast<size_t>(std::min(cap, excluded));
        ASSERT_EQ(c.sampled_records.size(), expect) << cap;
        for (size_t i = 0; i < expect; ++i) {
            EXPECT_EQ(c.sampled_records[i].doc_id, s.audit_ids[i]);
            EXPECT_EQ(bits(c.sampled_records[i].upper_bound), bits(s.audit_ubs[i]));
        }
    }
}

TEST(Commitment, CosineSampleStartsWithTheFirstFourExcluded) {
    const std::vector<uint8_t> rows = corpus(kRows);
    LorvaneL2 idx(config(Metric::COSINE, QuantMode::INT8));
    idx.build(rows.data(), kRows);
    const std::vector<float> q = query(31);
    const SearchResult s = idx.search(q.data(), {}, true);
    const int64_t excluded = static_cast<int64_t>(s.audit_ids.size());
    ASSERT_GE(excluded, 30);
    const size_t cap = 64;
    const CommitmentResult c = idx.search_with_commitment(q.data(), 10, cap);
    const float thr = c.global_threshold;
    // The global threshold is the exact score of the tenth result.
    EXPECT_EQ(thr, idx.exact_score(s.indices[9], q.data()));
    ASSERT_EQ(c.sampled_records.size(), cap);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c.sampled_records[i].doc_id, s.audit_ids[i]);
    // Then the near-threshold rows in ascending id, then reservoir entries.
    const float margin = (std::fabs(thr) + 1.0f) * 0.01f;
    std::vector<int64_t> near;
    for (size_t i = 4; i < s.audit_ids.size(); ++i) {
        if (thr - s.audit_ubs[i] < margin) near.push_back(s.audit_ids[i]);
    }
    // If the first four and the near rows filled the cap, no reservoir entry would be left to
    // check.
    ASSERT_LT(near.size() + 4, cap);  // the reservoir must have drawn
    for (size_t i = 0; i < near.size(); ++i) EXPECT_EQ(c.sampled_records[4 + i].doc_id, near[i]);
    for (size_t i = 4 + near.size(); i < cap; ++i) {
        EXPECT_NE(std::find(s.audit_ids.begin(), s.audit_ids.end(), c.sampled_records[i].doc_id), s.audit_ids.end());
    }
    // The reservoir entries as the sample's contract fixes them: an MT19937
    // seeded from Config.seed and the bits of the first 16 unit-query values.
    const float nq = std::sqrt(dot8(q.data(), q.data(), kDim));
    // h starts at Config.seed, 42 from config(), and mixes in the bits of each of the first 16
    // components of the unit query.
    uint32_t h = 42;
    for (int j = 0; j < 16; ++j) h ^= bits(q[j] * (1.0f / nq)) + 0x9e3779b9u + (h << 6) + (h >> 2);
    std::mt19937 gen(h);
    std::vector<int64_t> reservoir;
    // Reservoir sampling over every excluded id: the first cap ids fill it, then id i replaces
    // slot r % cap when r % (i + 1) < cap; the sample's tail must equal the reservoir's leading
    // entries.
    for (size_t i = 0; i < s.audit_ids.size(); ++i) {
        if (reservoir.size() < cap) {
            reservoir.push_back(s.audit_ids[i]);
        } else {
            const uint32_t r = gen();
            if (r % (i + 1) < cap) reservoir[r % cap] = s.audit_ids[i];
        }
    }
    for (size_t i = 4 + near.size(); i < cap; ++i) EXPECT_EQ(c.sampled_records[i].doc_id, reservoir[i - 4 - near.size()]) << i;
}

TEST(Commitment, ThresholdRankAndCaps) {
    const std::vector<uint8_t> rows = corpus(kRows);
    LorvaneL2 idx(config(Metric::COSINE, QuantMode::NONE));
    idx.build(rows.data(), kRows);
    const std::vector<float> q = query(51);
    const SearchResult s = idx.search(q.data(), {}, true);
    struct RankCase {
        int64_t k;
        size_t rank;
    };
    // k of 0 or below, and k of 10 or more (25 here), take the threshold from the tenth result; k
    // 3 takes it from the third.
    for (const RankCase& rc : {RankCase{0, 10}, RankCase{-4, 10}, RankCase{10, 10}, RankCase{25, 10}, RankCase{3, 3}}) {
        const CommitmentResult c = idx.search_with_commitment(q.data(), rc.k, 20);
        EXPECT_EQ(c.global_threshold, idx.exact_score(s.indices[rc.rank - 1], q.data())) << rc.k;
        EXPECT_EQ(c.indices, s.indices);
        // Every row of the corpus counts as a bound pair.
        EXPECT_EQ(c.bound_pairs, kRows);
        EXPECT_EQ(c.recall_guarantee, s.recall_guarantee);
    }
    // A zero or negative cap draws no sample, but the excluded count is still reported.
    for (int64_t cap : {int64_t{0}, int64_t{-9}}) {
        const CommitmentResult c = idx.search_with_commitment(q.data(), 10, cap);
        EXPECT_TRUE(c.sampled_records.empty());
        EXPECT_EQ(c.total_excluded_count, static_cast<int64_t>(s.audit_ids.size()));
    }
    // Fewer results than the threshold rank: no threshold, no count, no sample.
    LorvaneL2 tiny(config(Metric::COSINE, QuantMode::NONE));
    // Five rows give five results, fewer than the threshold rank of 10, so threshold, count and
    // sample stay empty while the guarantee reads "exact_global".
    tiny.build(rows.data(), 5);
    const CommitmentResult c = tiny.search_with_commitment(q.data(), 10, 20);
    EXPECT_EQ(c.indices.size(), 5u);
    EXPECT_EQ(c.global_threshold, 0.0f);
    EXPECT_EQ(c.total_excluded_count, 0);
    EXPECT_TRUE(c.sampled_records.empty());
    EXPECT_EQ(c.recall_guarantee, "exact_global");
}
