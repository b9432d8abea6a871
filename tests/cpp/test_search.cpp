// Bound, two-stage search, pruning counters and audit lists, exact and batch
// search, caller bases and attached rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "corpus_util.h"
#include "index/exact_kernels.h"
#include "index/group_scan.h"
#include "index/lorvane_l2.h"
#include "index/query.h"
#include "index/select.h"
#include "internals.h"

using namespace taskel_lorvane;
using namespace taskel_lorvane_test;
using I = LorvaneL2Internals;

namespace {

// Row width for most cases here; small_config fits its stages of 8 and 16 inside it, and the stack
// buffers of the bound cases are sized by it.
constexpr int kDim = 32;

// Builds the shared base config: kDim values per row, stages of 8 and 16, pool floors k1_min 60
// and k2_min 20, metric and quant chosen by the caller. Every other field keeps its Config
// default, so cases copy this and change one or two fields before building.
Config small_config(Metric metric = Metric::COSINE, QuantMode quant = QuantMode::INT8) {
    Config cfg;
    cfg.dim = kDim;
    cfg.stage1_dim = 8;
    cfg.stage2_dim = 16;
    cfg.metric = metric;
    cfg.quant = quant;
    cfg.k1_min = 60;
    cfg.k2_min = 20;
    return cfg;
}

// Row count is rows.size() / cfg.dim, so integer division drops any trailing partial row. The rows
// are passed by pointer, so the caller's vector has to stay alive as long as the returned index.
std::unique_ptr<LorvaneL2> built_index(const Config& cfg, const std::vector<uint8_t>& rows) {
    auto idx = std::make_unique<LorvaneL2>(cfg);
    idx->build(rows.data(), static_cast<int32_t>(rows.size() / cfg.dim));
    return idx;
}

// The query and row as the bound sees them: unit length under COSINE.
std::vector<double> prepared(const float* x, int dim, bool normalize) {
    // The squared norm is summed in double. The scale is 1/sqrt(nn) only when normalising a
    // nonzero vector, so a zero vector comes back as zeros instead of dividing by zero. Example:
    // (3, 4) normalised gives nn = 25, r = 0.2 and (0.6, 0.8).
    double nn = 0;
    for (int j = 0; j < dim; ++j) nn += double(x[j]) * x[j];
    const double r = normalize && nn > 0 ? 1.0 / std::sqrt(nn) : 1.0;
    std::vector<double> out(dim);
    for (int j = 0; j < dim; ++j) out[j] = x[j] * r;
    return out;
}

// L2 is a distance, so smaller wins; every other metric here is a similarity, so larger wins.
// Equal scores are better in neither direction, so EXPECT_FALSE(better(next, previous)) accepts
// ties in a ranked list.
bool better(Metric m, float a, float b) { return m == Metric::L2 ? a < b : a > b; }

}  // namespace

// For each storage mode and each stage, the bound ub_raw must be at least the true inner product
// of the unit-length query and row, computed in double. If it ever fell below, pruning by that
// bound could drop a true neighbour.
TEST(Bound, NeverBelowTheTrueInnerProduct) {
    struct Case {
        QuantMode quant;
        bool scan_int8;
    };
    // Cases: int8 codes, float projections, and float projections with scan_int8 set.
    const Case cases[] = {{QuantMode::INT8, false}, {QuantMode::NONE, false}, {QuantMode::NONE, true}};
    const std::vector<uint8_t> rows = clustered_bytes(400, kDim, 6, 21);
    for (const Case& c : cases) {
        Config cfg = small_config();
        cfg.quant = c.quant;
        cfg.scan_int8 = c.scan_int8;
        auto idx = built_index(cfg, rows);
        // Bounds come from codes exactly when the rows are stored as INT8 or scan_int8 is set.
        EXPECT_EQ(I::bounds_from_codes(*idx), c.quant == QuantMode::INT8 || c.scan_int8);
        for (int qi = 0; qi < 5; ++qi) {
            const std::vector<float> q = query_near(rows, kDim, qi * 37, qi);
            float qbuf[kDim], qn2 = 0;
            // prepare_query may write into qbuf and returns the pointer the later steps read. It
            // also yields qn2, which stage_query takes.
            const float* qp = prepare_query(q.data(), kDim, {}, true, qbuf, &qn2);
            const std::vector<double> qd = prepared(q.data(), kDim, true);
            for (int stage : {1, 2}) {
                // The stage-2 size is read from the built index's config, not from the local cfg.
                const int s = stage == 1 ? cfg.stage1_dim : idx->config().stage2_dim;
                // pq holds the projected query and has room for 256 values, well above the 8 and
                // 16 used here. qr and qm are the two scalars that stage_query returns alongside
                // it.
                float pq[256], qr = 0, qm = 0;
                // Projects the prepared query onto the chosen stage's basis with that stage's
                // scales. The flag says whether the bound will read codes, and it must match the
                // index, or the query terms would not fit the stored rows.
                stage_query(stage == 1 ? I::P1(*idx) : I::P2(*idx), s, qp, kDim, qn2,
                            stage == 1 ? I::scale1(*idx) : I::scale2(*idx), I::bounds_from_codes(*idx), pq, &qr, &qm);
                for (int i = 0; i < 400; ++i) {
                    // Each row is copied to float and normalised in double, so the reference is
                    // free of the index's rounding.
                    std::vector<float> x(rows.begin() + i * kDim, rows.begin() + (i + 1) * kDim);
                    const std::vector<double> xd = prepared(x.data(), kDim, true);
                    double ip = 0;
                    for (int j = 0; j < kDim; ++j) ip += xd[j] * qd[j];
                    // Fails on the first row whose stage bound lies below its true inner product.
                    ASSERT_GE(double(idx->ub_raw(i, stage, pq, qr, qm)), ip) << "row " << i << " stage " << stage;
                }
                // Any stage other than 1 selects the stage-2 arrays.
                if (stage == 2) {
                    // Row 3 is checked with stage values 0, -1 and 7, each against its stage-2
                    // bound.
                    for (int other : {0, -1, 7}) EXPECT_EQ(idx->ub_raw(3, other, pq, qr, qm), idx->ub_raw(3, 2, pq, qr, qm));
                }
            }
        }
    }
}

// With an all-zero query, prepare_query hands back the input pointer unchanged and reports qn2 as
// 1. stage_query then gives qr = 1 and qm = 0, so every row's stage-1 bound is exactly its
// residual e1 plus 1e-5.
TEST(Bound, ZeroQueryBoundsByResidual) {
    const std::vector<uint8_t> rows = clustered_bytes(50, kDim, 2, 3);
    auto idx = built_index(small_config(), rows);
    float zero[kDim] = {}, copy[kDim], qn2 = 0;
    const float* qp = prepare_query(zero, kDim, {}, true, copy, &qn2);
    EXPECT_EQ(qp, zero);
    EXPECT_EQ(qn2, 1.0f);
    float pq[8], qr, qm;
    stage_query(I::P1(*idx), 8, qp, kDim, qn2, I::scale1(*idx), true, pq, &qr, &qm);
    EXPECT_EQ(qr, 1.0f);
    EXPECT_EQ(qm, 0.0f);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(idx->ub_raw(i, 1, pq, qr, qm), I::e1(*idx)[i] + 1e-5f);
}

// Row 1 is zeroed. Under L2, row 0 against itself scores 0. Under COSINE, a zero row and a zero
// query both score 0 instead of dividing by a zero norm.
TEST(ExactScore, ZeroCases) {
    std::vector<uint8_t> rows = clustered_bytes(4, kDim, 1, 2);
    std::fill(rows.begin() + kDim, rows.begin() + 2 * kDim, 0);
    auto l2 = built_index(small_config(Metric::L2), rows);
    std::vector<float> q0(rows.begin(), rows.begin() + kDim);
    EXPECT_EQ(l2->exact_score(0, q0.data()), 0.0f);
    auto cosine = built_index(small_config(), rows);
    EXPECT_EQ(cosine->exact_score(1, q0.data()), 0.0f);
    std::vector<float> zero(kDim, 0.0f);
    EXPECT_EQ(cosine->exact_score(0, zero.data()), 0.0f);
}

// pack_pair joins a key and a row id into one sortable value. The reference is the full ascending
// sort, and select_smallest_into must return the same m smallest pairs for every m and thread
// count. Keys are rng() % 50 - 25, so they lie in [-25, 24] with heavy ties. Every 97th key, index
// 0 included, is NaN, and indices 3 and 4 hold -0 and +0.
TEST(Select, SmallestPairsUnderPairOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int64_t n = 100000;
    std::mt19937 rng(5);
    std::vector<float> keys(n);
    for (float& k : keys) k = static_cast<float>(rng() % 50) - 25.0f;  // many ties
    for (int64_t i = 0; i < n; i += 97) keys[i] = nan;
    keys[3] = -0.0f;
    keys[4] = 0.0f;
    // Sampled positions hold the smallest keys: the sample's threshold lets
    // too few through and the full selection must take over.
    std::vector<float> skewed(n, 100.0f);
    // Only indices on a stride of 16 get negative keys, 6250 of them. Example: m = 5000 must
    // return the 5000 most negative, the stride indices from 20000 upward. m = 60000 must also
    // take ties at 100, where the id decides which rows get in.
    for (int64_t i = 0; i < n; i += 16) skewed[i] = -static_cast<float>(i);
    for (const std::vector<float>* ks : {&keys, &skewed}) {
        std::vector<PackedPair> all(n);
        for (int64_t i = 0; i < n; ++i) all[i] = pack_pair((*ks)[i], static_cast<int32_t>(i));
        std::vector<PackedPair> want(all);
        std::sort(want.begin(), want.end());
        // m runs from 1 up to n - 1, each with one and three threads. Selection leaves the output
        // in no promised order, so it is sorted before comparing.
        for (int64_t m : {int64_t(1), int64_t(10), int64_t(5000), int64_t(60000), n - 1}) {
            for (int threads : {1, 3}) {
                std::vector<PackedPair> got(m);
                select_smallest_into(all.data(), n, m, threads, got.data());
                std::sort(got.begin(), got.end());
                // Ties are broken by id inside the packed pair, so exactly one set is correct, and
                // it must equal the sorted prefix.
                ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << m << " " << threads;
            }
        }
    }
    // NaN ranks after +inf; -0 ties +0 and the smaller id wins.
    EXPECT_LT(pack_pair(std::numeric_limits<float>::infinity(), 9), pack_pair(nan, 0));
    // -0 and +0 compare as equal keys, so the id alone orders the pair in both directions.
    EXPECT_LT(pack_pair(-0.0f, 3), pack_pair(0.0f, 4));
    EXPECT_LT(pack_pair(0.0f, 3), pack_pair(-0.0f, 4));
    EXPECT_EQ(pair_key(pack_pair(-2.5f, 7)), -2.5f);
    EXPECT_EQ(pair_id(pack_pair(-2.5f, 7)), 7);
}

// The four-row kernels must equal the one-row kernels bit for bit, not just closely. This holds
// for widths 5, 16 and 29, for byte and float rows, and for a row given twice. L2 is checked on
// byte rows only.
TEST(ExactScore, FourRowKernelsMatchOneRow) {
    for (int dim : {5, 16, 29}) {
        const std::vector<uint8_t> rows = clustered_bytes(4, dim, 2, dim);
        const std::vector<float> f = gaussian_floats(4 * size_t(dim), 3, 2.0f);
        const std::vector<float> q = gaussian_floats(dim, 8, 60.0f);
        // Rows taken out of order, one of them twice.
        const int order[4] = {2, 0, 3, 2};
        const uint8_t* rb[4];
        const float* rf[4];
        for (int r = 0; r < 4; ++r) {
            rb[r] = rows.data() + order[r] * dim;
            rf[r] = f.data() + order[r] * dim;
        }
        float l2[4], cb[4], cf[4];
        exact_l2_rows4(rb, q.data(), dim, l2);
        exact_cosine_rows4(rb, q.data(), dim, cb);
        exact_cosine_rows4(rf, q.data(), dim, cf);
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(l2[r], exact_l2_row(rb[r], q.data(), dim));
            EXPECT_EQ(cb[r], exact_cosine_row(rb[r], q.data(), dim));
            EXPECT_EQ(cf[r], exact_cosine_row(rf[r], q.data(), dim));
        }
    }
}

// Cosine ignores the length of either vector, so at every scale pair the score must match the
// double cosine of the unscaled vectors within 4e-7. Example: {1e30, 1e-30} pushes the query's
// squares above float's largest value while the rows' squares underflow to zero in float.
TEST(ExactScore, CosineOfTheDirectionsAtEveryFiniteScale) {
    // Scales of the query and of the rows whose float sums leave float's
    // range or reach the 1e-10 floor (the cosine used to be 0 there), or
    // whose squared norm falls below float's normal range (it lost bits).
    const int dim = 29;
    const std::vector<float> f = gaussian_floats(4 * size_t(dim), 3, 2.0f);
    const std::vector<float> q = gaussian_floats(dim, 8, 60.0f);
    // Reference cosine in double, always taken from the unscaled f and q.
    const auto cosine64 = [&](const float* x) {
        double dot = 0, xx = 0, qq = 0;
        for (int h = 0; h < dim; ++h) {
            dot += double(x[h]) * q[h];
            xx += double(x[h]) * x[h];
            qq += double(q[h]) * q[h];
        }
        return dot / std::sqrt(xx * qq);
    };
    const std::pair<float, float> scales[] = {{1.0f, 1.0f}, {1e17f, 1.0f}, {1.0f, 1e20f}, {1e-7f, 1e-4f},
                                              {1e30f, 1e-30f}, {1e-20f, 1e-20f}, {1e-25f, 1.0f},
                                              {1e12f, 1e-22f}, {1e-22f, 1e12f}};
    for (const auto& [sq, sx] : scales) {
        SCOPED_TRACE(::testing::Message() << sq << " " << sx);
        std::vector<float> qs(q), xs(f);
        for (float& v : qs) v *= sq;
        for (float& v : xs) v *= sx;
        const float* rows[4] = {&xs[0], &xs[dim], &xs[2 * dim], &xs[3 * dim]};
        float four[4];
        exact_cosine_rows4(rows, qs.data(), dim, four);
        for (int r = 0; r < 4; ++r) {
            const float c = exact_cosine_row(rows[r], qs.data(), dim);
            // Exact equality: the four-row kernel has to follow the one-row kernel at every scale,
            // not only near it.
            EXPECT_EQ(four[r], c);
            EXPECT_NEAR(c, cosine64(&f[r * dim]), 4e-7);
        }
    }
    // Only a zero vector scores 0; a NaN scores NaN.
    std::vector<float> x(f.begin(), f.begin() + dim);
    const std::vector<float> zero(dim, 0.0f);
    // A zero vector on either side scores 0.
    EXPECT_EQ(exact_cosine_row(zero.data(), q.data(), dim), 0.0f);
    EXPECT_EQ(exact_cosine_row(x.data(), zero.data(), dim), 0.0f);
    // One NaN in the row makes the whole score NaN.
    x[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(exact_cosine_row(x.data(), q.data(), dim)));
}

// Default config on tiny corpora. With 50 rows the first pool takes every row but only 10 go on,
// and the guarantee is "pool_only". With 8 rows every count is 8 and the answer is "exact_global".
// bound_pairs equals n in both, one bound per row.
TEST(Search, DefaultsOnSmallCorpora) {
    struct Case {
        int n;
        int k1, k2, k3, results;
        const char* guarantee;
    };
    const Case cases[] = {{50, 50, 10, 10, 10, "pool_only"}, {8, 8, 8, 8, 8, "exact_global"}};
    for (const Case& c : cases) {
        Config cfg;  // the defaults, 128 values per row
        const std::vector<uint8_t> rows = clustered_bytes(c.n, cfg.dim, 3, 5);
        auto idx = built_index(cfg, rows);
        const std::vector<float> q = query_near(rows, cfg.dim, 1, 1);
        // The third argument is false, so no audit lists are built; the counters are still filled.
        const SearchResult r = idx->search(q.data(), {}, false);
        EXPECT_EQ(r.k1, c.k1);
        EXPECT_EQ(r.k2, c.k2);
        EXPECT_EQ(r.k3, c.k3);
        EXPECT_EQ(r.exact_evals, c.k3);
        EXPECT_EQ(static_cast<int>(r.indices.size()), c.results);
        EXPECT_EQ(r.recall_guarantee, c.guarantee);
        EXPECT_EQ(r.bound_pairs, c.n);
        EXPECT_EQ(r.bound_violations, 0);
        EXPECT_EQ(r.modulation_gain, 0.0);
        EXPECT_GE(r.pruned_by_prefilter, 0);
    }
}

// With audit_exhaustive set, every pool holds all 700 rows and the result equals search_exact.
// This stays true even with early_exit and modulation switched on, which then report no gain.
// search_exact reports all rows in k3 and zero for k1, k2 and exact_evals.
TEST(Search, AuditExhaustiveEqualsExactSearchUnderL2) {
    const std::vector<uint8_t> rows = clustered_bytes(700, kDim, 5, 8);
    Config cfg = small_config(Metric::L2);
    cfg.audit_exhaustive = true;
    cfg.early_exit = true;
    cfg.modulation = true;
    auto idx = built_index(cfg, rows);
    for (int qi = 0; qi < 6; ++qi) {
        const std::vector<float> q = query_near(rows, kDim, qi * 100, qi);
        const SearchResult a = idx->search(q.data());
        const SearchResult e = idx->search_exact(q.data());
        EXPECT_EQ(a.indices, e.indices);
        EXPECT_EQ(a.k1, 700);
        EXPECT_EQ(a.k2, 700);
        EXPECT_EQ(a.k3, 700);
        EXPECT_EQ(a.recall_guarantee, "exact_global");
        EXPECT_EQ(a.modulation_gain, 0.0);
        EXPECT_EQ(a.pruned_by_prefilter, 0);
        EXPECT_EQ(e.k3, 700);
        EXPECT_EQ(e.k1 + e.k2, 0);
        EXPECT_EQ(e.exact_evals, 0);
        EXPECT_EQ(e.recall_guarantee, "exact_global");
        // Under L2 the exact list must run in nondecreasing distance.
        for (size_t j = 1; j < e.indices.size(); ++j) {
            EXPECT_LE(idx->exact_score(e.indices[j - 1], q.data()), idx->exact_score(e.indices[j], q.data()));
        }
    }
}

// Seven rows are fewer than k, so every row comes back. The query lies near row 2, so row 2 ranks
// first, and no later row may beat the one before it.
TEST(Search, ExactSearchOnFewRows) {
    const std::vector<uint8_t> rows = clustered_bytes(7, kDim, 2, 1);
    for (Metric m : {Metric::L2, Metric::COSINE}) {
        auto idx = built_index(small_config(m), rows);
        const std::vector<float> q = query_near(rows, kDim, 2, 9);
        const SearchResult r = idx->search_exact(q.data());
        EXPECT_EQ(r.indices.size(), 7u);
        EXPECT_EQ(r.k3, 7);
        EXPECT_EQ(r.bound_pairs, 7);
        EXPECT_EQ(r.indices[0], 2);
        for (size_t j = 1; j < 7; ++j) {
            EXPECT_FALSE(better(m, idx->exact_score(r.indices[j], q.data()), idx->exact_score(r.indices[j - 1], q.data())));
        }
    }
}

// With k2_min raised to 200, early exit scores no more rows than the stage-2 pool holds. k3 counts
// exactly the rows it scored, and modulation still reports a gain.
TEST(Search, EarlyExitScoresFewerAndKeepsTheBest) {
    const std::vector<uint8_t> rows = clustered_bytes(3000, kDim, 12, 14);
    for (Metric m : {Metric::L2, Metric::COSINE}) {
        Config cfg = small_config(m);
        cfg.early_exit = true;
        cfg.k2_min = 200;
        auto idx = built_index(cfg, rows);
        for (int qi = 0; qi < 5; ++qi) {
            const std::vector<float> q = query_near(rows, kDim, qi * 500, qi);
            const SearchResult r = idx->search(q.data());
            EXPECT_LE(r.exact_evals, r.k2);
            EXPECT_EQ(r.k3, r.exact_evals);
            EXPECT_GT(r.modulation_gain, 0.0);  // modulation runs with the early exit
            ASSERT_EQ(r.indices.size(), 10u);
            for (size_t j = 1; j < r.indices.size(); ++j) {
                EXPECT_FALSE(better(m, idx->exact_score(r.indices[j], q.data()), idx->exact_score(r.indices[j - 1], q.data())));
            }
        }
    }
    // A pool smaller than k: every candidate is scored and returned.
    Config cfg = small_config(Metric::L2);
    cfg.early_exit = true;
    const std::vector<uint8_t> few = clustered_bytes(5, kDim, 1, 3);  // borrowed: must outlive the index
    auto tiny = built_index(cfg, few);
    const std::vector<float> q(kDim, 100.0f);
    const SearchResult r = tiny->search(q.data());
    EXPECT_EQ(r.indices.size(), 5u);
    EXPECT_EQ(r.exact_evals, 5);
    EXPECT_EQ(r.audit_threshold, 0.0);
    EXPECT_EQ(r.pruned_by_bound, 0);
    EXPECT_EQ(r.pruned_by_prefilter, 0);
}

// With postfilter off, rows are ranked by bounds alone: no exact evaluations, k3 = 0 and only a
// "pool_only" guarantee. The audit threshold is still the exact score of the 10th returned row.
TEST(Search, BoundRouteWithModulation) {
    const std::vector<uint8_t> rows = clustered_bytes(2000, kDim, 8, 15);
    Config cfg = small_config();
    cfg.postfilter = false;
    auto idx = built_index(cfg, rows);
    const std::vector<float> q = query_near(rows, kDim, 10, 2);
    const SearchResult r = idx->search(q.data());
    EXPECT_EQ(r.k3, 0);
    EXPECT_EQ(r.exact_evals, 0);
    EXPECT_GT(r.modulation_gain, 0.0);
    EXPECT_EQ(r.recall_guarantee, "pool_only");
    EXPECT_EQ(r.indices.size(), 10u);
    EXPECT_NE(r.audit_threshold, 0.0);  // the threshold is the exact score of the 10th row
    EXPECT_FLOAT_EQ(static_cast<float>(r.audit_threshold), idx->exact_score(r.indices[9], q.data()));
    // Without a stage 2 nothing is modulated and k2 = k1.
    cfg.stage2_dim = 0;
    auto one = built_index(cfg, rows);
    const SearchResult s = one->search(q.data());
    EXPECT_EQ(s.modulation_gain, 0.0);
    EXPECT_EQ(s.k2, s.k1);
}

TEST(Search, TiesRankTheSmallerRowFirst) {
    // Every row identical: every key and every score ties.
    std::vector<uint8_t> rows(static_cast<size_t>(300) * kDim);
    // Each byte is 40 + 5 * (column), running from 40 at column 0 to 195 at column 31, so it fits
    // in uint8 and every row is the same.
    for (size_t j = 0; j < rows.size(); ++j) rows[j] = static_cast<uint8_t>(40 + (j % kDim) * 5);
    const std::vector<float> q = query_near(rows, kDim, 0, 4);
    const std::vector<int32_t> first10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Modulation is off so that the keys stay tied and only the row id can order them.
    for (bool postfilter : {false, true}) {
        for (Metric m : {Metric::L2, Metric::COSINE}) {
            if (m == Metric::COSINE && postfilter) continue;  // cosine results rank by score alone
            Config cfg = small_config(m);
            cfg.postfilter = postfilter;
            cfg.modulation = false;
            auto idx = built_index(cfg, rows);
            EXPECT_EQ(idx->search(q.data()).indices, first10) << postfilter;
            if (m == Metric::L2) {
                EXPECT_EQ(idx->search_exact(q.data()).indices, first10);
            }
        }
    }
}

// Per pruned row, the audit lists hold id, bound and residual, plus an L2 lower bound under L2
// only. Every row is either exactly scored, pruned by its bound, or counted as prefiltered.
// Example: 5000 rows with k3 = 200 and 4000 pruned by bound leave 800 prefiltered. Turning the
// audit off must change no count, threshold or result.
TEST(Search, AuditListsAndSoundPruning) {
    const std::vector<uint8_t> rows = clustered_bytes(5000, kDim, 20, 31);
    for (Metric m : {Metric::L2, Metric::COSINE}) {
        auto idx = built_index(small_config(m), rows);
        for (int qi = 0; qi < 4; ++qi) {
            const std::vector<float> q = query_near(rows, kDim, qi * 1000, qi);
            const SearchResult a = idx->search(q.data(), {}, true);
            const SearchResult b = idx->search(q.data(), {}, false);
            ASSERT_GT(a.pruned_by_bound, 0);
            EXPECT_EQ(static_cast<int64_t>(a.audit_ids.size()), a.pruned_by_bound);
            EXPECT_EQ(a.audit_ubs.size(), a.audit_ids.size());
            EXPECT_EQ(a.audit_residuals.size(), a.audit_ids.size());
            EXPECT_EQ(a.audit_l2_lbs.size(), m == Metric::L2 ? a.audit_ids.size() : 0u);
            EXPECT_TRUE(std::is_sorted(a.audit_ids.begin(), a.audit_ids.end()));
            EXPECT_TRUE(std::adjacent_find(a.audit_ids.begin(), a.audit_ids.end()) == a.audit_ids.end());
            EXPECT_EQ(a.pruned_by_prefilter, std::max<int64_t>(0, 5000 - a.k3 - a.pruned_by_bound));
            EXPECT_EQ(b.pruned_by_bound, a.pruned_by_bound);
            EXPECT_EQ(b.audit_threshold, a.audit_threshold);
            EXPECT_TRUE(b.audit_ids.empty() && b.audit_ubs.empty() && b.audit_l2_lbs.empty() && b.audit_residuals.empty());
            EXPECT_EQ(b.indices, a.indices);
            // Soundness: a row pruned by its bound truly scores no better than the k-th result.
            const float thr = static_cast<float>(a.audit_threshold);
            EXPECT_EQ(thr, idx->exact_score(a.indices[9], q.data()));
            for (int64_t id : a.audit_ids) {
                const float s = idx->exact_score(static_cast<int32_t>(id), q.data());
                ASSERT_FALSE(better(m, s, thr)) << "row " << id << " scores " << s << " vs " << thr;
            }
        }
    }
}

// Results and every counter must match across 1, 3 and 8 threads, and each batch row must equal
// the single search for that query.
TEST(Search, ResultsIndependentOfThreadCount) {
    const std::vector<uint8_t> rows = clustered_bytes(6000, kDim, 20, 41);
    // 40 queries: one thread takes them in groups of ten, three in groups of three.
    constexpr int kQueries = 40;
    std::vector<float> queries;
    for (int qi = 0; qi < kQueries; ++qi) {
        const std::vector<float> q = query_near(rows, kDim, qi * 149, qi);
        queries.insert(queries.end(), q.begin(), q.end());
    }
    struct Case {
        Metric metric;
        bool postfilter, early_exit;
        bool modulation = true;
        QuantMode quant = QuantMode::INT8;
        // Stage-1 size, 8 by default; the last case uses 72.
        int s1 = 8;
    };
    // The last three rank by the stage-2 bounds alone and return the whole
    // pool (so a stage-2 key the batch forms differently shows in the ids),
    // one of them on float projections and one with a stage size the wide
    // scan splits.
    const Case cases[] = {{Metric::COSINE, true, false},
                          {Metric::L2, true, true},
                          {Metric::L2, false, false},
                          {Metric::COSINE, false, false, false},
                          {Metric::L2, false, false, false, QuantMode::NONE},
                          {Metric::L2, false, false, false, QuantMode::INT8, 72}};
    for (const Case& c : cases) {
        std::vector<SearchResult> ref;
        std::vector<int32_t> ref_batch;
        for (int threads : {1, 3, 8}) {
            Config cfg = small_config(c.metric, c.quant);
            cfg.postfilter = c.postfilter;
            cfg.early_exit = c.early_exit;
            cfg.modulation = c.modulation;
            cfg.stage1_dim = c.s1;
            cfg.n_threads = threads;
            // Without modulation, k is set to 60 so the whole pool is returned, as the case note
            // says.
            if (!c.modulation) cfg.k = 60;  // k2 of these 6000 rows
            const int k = cfg.k;
            auto idx = built_index(cfg, rows);
            // The batch with the 512-bit scan (where the processor has it) and
            // with the portable one.
            std::vector<int32_t> batch = idx->search_batch(queries.data(), kQueries, k);
            // The scan choice is set by a free function, not per index, so it is switched back on
            // before the single searches that follow. The portable scan must give the same ids as
            // the wide one.
            set_wide_group_scan(false);
            EXPECT_EQ(idx->search_batch(queries.data(), kQueries, k), batch);
            set_wide_group_scan(true);
            for (int qi = 0; qi < kQueries; ++qi) {
                const SearchResult r = idx->search(queries.data() + qi * kDim, {}, true);
                // A row of the batch equals the single search.
                ASSERT_EQ(static_cast<int>(r.indices.size()), k);
                // The batch is flat, k ids per query, so query qi's results start at qi * k.
                EXPECT_TRUE(std::equal(r.indices.begin(), r.indices.end(), batch.begin() + qi * k));
                if (threads == 1) {
                    ref.push_back(r);
                    continue;
                }
                const SearchResult& e = ref[qi];
                EXPECT_EQ(r.indices, e.indices);
                EXPECT_EQ(r.k1, e.k1);
                EXPECT_EQ(r.k2, e.k2);
                EXPECT_EQ(r.k3, e.k3);
                EXPECT_EQ(r.pruned_by_bound, e.pruned_by_bound);
                EXPECT_EQ(r.audit_ids, e.audit_ids);
                EXPECT_EQ(r.audit_ubs, e.audit_ubs);
                EXPECT_EQ(r.audit_l2_lbs, e.audit_l2_lbs);
                EXPECT_EQ(r.audit_threshold, e.audit_threshold);
            }
            // The one-thread batch is the reference that the 3- and 8-thread batches must match.
            if (threads == 1) ref_batch = batch;
            EXPECT_EQ(batch, ref_batch);
        }
    }
}

// The batch table has a fixed width per query. An index with k = 3 asked for 5 pads each row with
// -1 after its three ids, and asking for 2 of 10 keeps the first two. Zero queries, a zero width
// or an unbuilt index each give an empty vector.
TEST(SearchBatch, TablePaddingAndEmptyCases) {
    const std::vector<uint8_t> rows = clustered_bytes(400, kDim, 4, 5);
    std::vector<float> queries;
    for (int qi = 0; qi < 3; ++qi) {
        const std::vector<float> q = query_near(rows, kDim, qi * 50, qi);
        queries.insert(queries.end(), q.begin(), q.end());
    }
    Config cfg = small_config();
    cfg.k = 3;
    auto k3 = built_index(cfg, rows);
    const std::vector<int32_t> padded = k3->search_batch(queries.data(), 3, 5);
    ASSERT_EQ(padded.size(), 15u);
    for (int qi = 0; qi < 3; ++qi) {
        const SearchResult r = k3->search(queries.data() + qi * kDim, {}, false);
        const std::vector<int32_t> want = {r.indices[0], r.indices[1], r.indices[2], -1, -1};
        EXPECT_EQ(std::vector<int32_t>(padded.begin() + qi * 5, padded.begin() + qi * 5 + 5), want);
    }
    auto k10 = built_index(small_config(), rows);
    const std::vector<int32_t> cut = k10->search_batch(queries.data(), 3, 2);
    for (int qi = 0; qi < 3; ++qi) {
        const SearchResult r = k10->search(queries.data() + qi * kDim, {}, false);
        EXPECT_EQ(cut[qi * 2], r.indices[0]);
        EXPECT_EQ(cut[qi * 2 + 1], r.indices[1]);
    }
    EXPECT_TRUE(k10->search_batch(queries.data(), 0, 5).empty());
    EXPECT_TRUE(k10->search_batch(queries.data(), 3, 0).empty());
    LorvaneL2 unbuilt(small_config());
    EXPECT_TRUE(unbuilt.search_batch(queries.data(), 3, 5).empty());
}

// Row 7 carries a NaN. The query copies row 7 but replaces the NaN with 0.1, so the query is
// finite and still lies near row 7. The combined ids of search and search_exact must be the same
// with one thread and with four.
TEST(Search, NonFiniteQueriesAndRows) {
    const int n = 500;
    std::vector<float> rows = gaussian_floats(static_cast<size_t>(n) * kDim, 3, 0.3f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    rows[7 * kDim + 3] = nan;  // row 7 gives NaN bounds and scores
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        std::vector<int32_t> ref;
        for (int threads : {1, 4}) {
            Config cfg = small_config(m, QuantMode::NONE);
            cfg.n_threads = threads;
            LorvaneL2 idx(cfg);
            idx.build_float32(rows.data(), n);
            std::vector<float> q(rows.begin() + 7 * kDim, rows.begin() + 8 * kDim);
            // Makes the query finite while keeping it close to row 7.
            q[3] = 0.1f;
            const SearchResult r = idx.search(q.data());
            EXPECT_EQ(r.indices.size(), 10u);
            if (m == Metric::COSINE) {
                // Row 7 is NaN in its float copy: it must rank after every finite row.
                EXPECT_EQ(std::count(r.indices.begin(), r.indices.end(), 7), 0);
                const SearchResult e = idx.search_exact(q.data());
                EXPECT_EQ(std::count(e.indices.begin(), e.indices.end(), 7), 0);
            }
            // A NaN query: every key is NaN; the answer is still a deterministic list of k rows.
            std::vector<float> bad(kDim, 0.5f);
            bad[0] = nan;
            const SearchResult b = idx.search(bad.data());
            const SearchResult be = idx.search_exact(bad.data());
            EXPECT_EQ(b.indices.size(), 10u);
            EXPECT_EQ(be.indices.size(), 10u);
            std::vector<int32_t> got = b.indices;
            got.insert(got.end(), be.indices.begin(), be.indices.end());
            if (threads == 1) ref = got;
            EXPECT_EQ(got, ref);
        }
    }
}

// Stage sizes of 270 and 290 exceed 256. Both pool floors are 300, so every row reaches the exact
// pool and search must equal search_exact. After set_basis reloads stage 1 from the index's own
// basis, leaving stage 2 alone via nullptr, row 5 must still come first.
TEST(Search, StageSizesAbove256) {
    const int dim = 300;
    const std::vector<uint8_t> rows = clustered_bytes(300, dim, 4, 2);
    for (QuantMode quant : {QuantMode::INT8, QuantMode::NONE}) {
        Config cfg;
        cfg.dim = dim;
        cfg.stage1_dim = 270;
        cfg.stage2_dim = 290;
        cfg.quant = quant;
        cfg.k1_min = 300;  // every row reaches the exact pool
        cfg.k2_min = 300;
        auto idx = built_index(cfg, rows);
        const std::vector<float> q = query_near(rows, dim, 5, 1);
        const SearchResult r = idx->search(q.data());
        const SearchResult e = idx->search_exact(q.data());
        EXPECT_EQ(r.indices.front(), 5);
        EXPECT_EQ(r.indices, e.indices);
        std::vector<float> P1(idx->basis1_data(), idx->basis1_data() + 270 * dim);
        idx->set_basis(P1.data(), nullptr);
        EXPECT_EQ(idx->search(q.data()).indices.front(), 5);
    }
}

// The second argument carries a query-norm hint. A doubled query given the norm of the doubled
// query, that is twice the norm of q, yields the same first pool and results as q itself. Example:
// if the norm of q is 5, the doubled query has norm 10 and the hint is 10.
TEST(Search, QnormHintScalesTheQuery) {
    const std::vector<uint8_t> rows = clustered_bytes(300, kDim, 4, 6);
    auto idx = built_index(small_config(), rows);
    std::vector<float> q = query_near(rows, kDim, 3, 3);
    std::vector<float> doubled(q);
    for (float& v : doubled) v *= 2.0f;
    // Dividing by twice the hint of q gives the bounds of q itself.
    float norm = 0.0f;
    // norm holds the squared length, so the hint below takes its square root.
    for (float v : q) norm += v * v;
    const SearchResult a = idx->search(q.data(), {}, true);
    const SearchResult b = idx->search(doubled.data(), {std::sqrt(norm) * 2.0f}, true);
    EXPECT_EQ(a.k1, b.k1);
    EXPECT_EQ(a.indices, b.indices);
}

// On an unbuilt index set_basis leaves it unbuilt with no basis. On a built index, reapplying its
// own stage-1 basis must reproduce residuals within 1e-4 and float projections within 1e-5. The
// bounds must stay sound after any new basis.
TEST(SetBasis, ProjectsEveryRowAgain) {
    const std::vector<uint8_t> rows = clustered_bytes(800, kDim, 6, 12);
    LorvaneL2 unbuilt(small_config());
    std::vector<float> P(16 * kDim, 0.5f);
    unbuilt.set_basis(P.data(), nullptr);
    EXPECT_FALSE(unbuilt.built());
    EXPECT_EQ(unbuilt.basis1_data(), nullptr);

    for (QuantMode quant : {QuantMode::NONE, QuantMode::INT8}) {
        auto idx = built_index(small_config(Metric::COSINE, quant), rows);
        const int s2 = idx->config().stage2_dim;
        std::vector<float> P1(I::P1(*idx), I::P1(*idx) + 8 * kDim);
        std::vector<float> e1(I::e1(*idx), I::e1(*idx) + 800), e2(I::e2(*idx), I::e2(*idx) + 800);
        std::vector<float> pr1;
        if (quant == QuantMode::NONE) pr1.assign(I::pr1_f(*idx), I::pr1_f(*idx) + 800 * 8);
        // The build's own basis gives its projections and residuals back.
        idx->set_basis(P1.data(), nullptr);
        for (int i = 0; i < 800; ++i) {
            ASSERT_NEAR(I::e1(*idx)[i], e1[i], 1e-4f);
            ASSERT_NEAR(I::e2(*idx)[i], e2[i], 1e-4f);
        }
        for (size_t j = 0; j < pr1.size(); ++j) ASSERT_NEAR(I::pr1_f(*idx)[j], pr1[j], 1e-5f);
        // A new orthonormal stage-1 basis (coordinate axes): unit rows project
        // to their own normalised values and residuals lie in [0, 1].
        std::vector<float> axes(8 * kDim, 0.0f);
        // Basis row r has a single 1 in column 4r, so stage 1 reads columns 0, 4, …, 28.
        for (int r = 0; r < 8; ++r) axes[r * kDim + r * 4] = 1.0f;
        std::vector<float> P2(I::P2(*idx), I::P2(*idx) + size_t(s2) * kDim);
        // nullptr keeps stage 2 unchanged, which the comparison with the saved P2 confirms.
        idx->set_basis(axes.data(), nullptr);
        EXPECT_EQ(0, std::memcmp(I::P1(*idx), axes.data(), axes.size() * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(I::P2(*idx), P2.data(), P2.size() * sizeof(float)));
        for (int i = 0; i < 800; ++i) {
            EXPECT_GE(I::e1(*idx)[i], 0.0f);
            EXPECT_LE(I::e1(*idx)[i], 1.0f);
        }
        if (quant == QuantMode::INT8) {
            // With INT8 rows no float projections are kept.
            EXPECT_EQ(I::pr1_f(*idx), nullptr);
            // Codes follow the new basis: code j of row i ~ x[i][4j] / scale j.
            const uint8_t* x = rows.data();
            float nrm = 0;
            for (int j = 0; j < kDim; ++j) nrm += float(x[j]) * x[j];
            for (int j = 0; j < 8; ++j) {
                const float p = x[j * 4] / std::sqrt(nrm);
                // Row 0 is normalised by its own norm, and the code must sit within 1.01 of the
                // projection divided by that stage's scale j.
                EXPECT_NEAR(I::pr1_i8(*idx)[j], p / I::scale1(*idx)[j], 1.01f);
            }
        }
        // The bounds stay sound under the new basis.
        const std::vector<float> q = query_near(rows, kDim, 77, 1);
        const SearchResult r = idx->search(q.data(), {}, true);
        for (int64_t id : r.audit_ids) {
            ASSERT_LE(idx->exact_score(static_cast<int32_t>(id), q.data()), static_cast<float>(r.audit_threshold));
        }
    }
}

// forget_rows drops the row data while keeping the index, and every search then throws
// runtime_error. Attaching a different row count throws invalid_argument, and attaching an unbuilt
// index does too, even with 0 rows. Reattaching the same rows restores the earlier results, for
// byte rows and for float rows.
TEST(AttachRows, GiveALoadedIndexItsRowsBack) {
    const std::vector<uint8_t> rows = clustered_bytes(600, kDim, 5, 17);
    auto idx = built_index(small_config(Metric::L2), rows);
    const std::vector<float> q = query_near(rows, kDim, 12, 2);
    const SearchResult before = idx->search(q.data());
    I::forget_rows(*idx);  // as after load_index
    EXPECT_THROW(idx->search(q.data()), std::runtime_error);
    EXPECT_THROW(idx->search_exact(q.data()), std::runtime_error);
    EXPECT_THROW(idx->search_batch(q.data(), 1, 3), std::runtime_error);
    // The count must equal the built row count, so 599 of 600 is refused.
    EXPECT_THROW(idx->attach_rows_u8(rows.data(), 599), std::invalid_argument);
    idx->attach_rows_u8(rows.data(), 600);
    EXPECT_EQ(idx->search(q.data()).indices, before.indices);

    LorvaneL2 unbuilt(small_config());
    EXPECT_THROW(unbuilt.attach_rows_u8(rows.data(), 0), std::invalid_argument);

    const std::vector<float> f = gaussian_floats(600 * kDim, 4, 0.3f);
    Config cfg = small_config(Metric::COSINE, QuantMode::NONE);
    LorvaneL2 fl(cfg);
    fl.build_float32(f.data(), 600);
    std::vector<float> fq(f.begin() + 5 * kDim, f.begin() + 6 * kDim);
    const SearchResult fb = fl.search(fq.data());
    I::forget_rows(fl);
    fl.attach_rows_f32(f.data(), 600);
    EXPECT_EQ(fl.search(fq.data()).indices, fb.indices);
    // fq is a copy of row 5, so row 5 must rank first.
    EXPECT_EQ(fl.search(fq.data()).indices.front(), 5);
}
