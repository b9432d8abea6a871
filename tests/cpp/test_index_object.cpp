// Settings, search result, index object, team size and static division.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "index/index_config.h"
#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "index/search_result.h"

using namespace taskel_lorvane;

// Pins every field a default-constructed Config carries. Tests that start from Config{} and change
// one field, such as the refusal cases and stage1_config, rely on the rest keeping these values.
// The doubles are compared with EXPECT_EQ because each default and its expected value are the same
// literal.
TEST(Config, DefaultsAreTheTwentyTwoSettings) {
    Config c;
    EXPECT_EQ(c.dim, 128);
    EXPECT_EQ(c.seed, 42);
    EXPECT_EQ(c.pca_sample, 10000);
    EXPECT_EQ(c.pca_iterations, 200);
    EXPECT_EQ(c.metric, Metric::COSINE);
    EXPECT_EQ(c.quant, QuantMode::INT8);
    EXPECT_EQ(c.basis, BasisMode::RANDOM);
    EXPECT_EQ(c.stage1_dim, 64);
    EXPECT_EQ(c.stage2_dim, 128);
    EXPECT_EQ(c.k, 10);
    EXPECT_EQ(c.k1_fraction, 0.05);
    EXPECT_EQ(c.k2_fraction, 0.01);
    EXPECT_EQ(c.k1_min, 100);
    EXPECT_EQ(c.k2_min, 10);
    EXPECT_EQ(c.k2_max, 2000);
    EXPECT_TRUE(c.modulation);
    EXPECT_TRUE(c.postfilter);
    EXPECT_TRUE(c.normalize_input);
    EXPECT_FALSE(c.early_exit);
    EXPECT_EQ(c.n_threads, 0);
    EXPECT_FALSE(c.audit_exhaustive);
    EXPECT_FALSE(c.scan_int8);
    // These fix the integer each enumerator converts to. Casts from int, such as those in
    // ConstructorRefusesOutOfRangeSettings, are judged against these values.
    EXPECT_EQ(static_cast<int>(Metric::L2), 1);
    EXPECT_EQ(static_cast<int>(QuantMode::NONE), 1);
    EXPECT_EQ(static_cast<int>(BasisMode::PCA_CORPUS), 1);
}

// A result that was never filled must read as no work done: empty id and audit lists, zero
// counters and timings, and the guarantee string "pool_only", which an unbuilt index's search also
// returns.
TEST(SearchResult, DefaultIsAllZeroPoolOnly) {
    SearchResult r;
    EXPECT_TRUE(r.indices.empty());
    EXPECT_EQ(r.k1 + r.k2 + r.k3, 0);
    EXPECT_EQ(r.latency_ms, 0.0);
    EXPECT_EQ(r.bound_pairs + r.bound_violations + r.pruned_by_bound + r.pruned_by_prefilter + r.exact_evals, 0);
    EXPECT_EQ(r.modulation_gain, 0.0);
    EXPECT_EQ(r.audit_threshold, 0.0);
    EXPECT_TRUE(r.audit_ids.empty() && r.audit_ubs.empty() && r.audit_l2_lbs.empty() && r.audit_residuals.empty());
    EXPECT_EQ(r.recall_guarantee, "pool_only");
}

// One constructor case: the dim, stage1_dim and stage2_dim given, and the stage2_dim the index
// then reports.
struct Stage2Case {
    int dim, s1, s2, expected;
};

// The table shows the rule. A positive stage2_dim at most stage1_dim becomes min(stage1_dim + 1,
// dim), anything above stage1_dim is kept, and zero or negative values pass unchanged. Traces:
// (128, 64, 32) gives min(65, 128) = 65; (64, 64, 64) gives min(65, 64) = 64; (10, 64, 5) gives
// 10, so a stage1_dim above dim is accepted too.
TEST(LorvaneL2, ConstructorRaisesStage2) {
    const Stage2Case cases[] = {
        {128, 64, 32, 65}, {64, 64, 64, 64}, {128, 64, 0, 0}, {128, 64, -5, -5},
        {128, 64, 128, 128}, {128, 64, 64, 65}, {128, 64, 1, 65}, {10, 64, 5, 10},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.dim = c.dim;
        cfg.stage1_dim = c.s1;
        cfg.stage2_dim = c.s2;
        LorvaneL2 idx(cfg);
        // Streaming the three inputs names the failing row, since every case runs inside one test.
        EXPECT_EQ(idx.config().stage2_dim, c.expected) << c.dim << " " << c.s1 << " " << c.s2;
    }
}

// Before build the basis pointer is null. The searches check that an unbuilt index answers with no
// ids, "pool_only" and zero bound pairs, and that a batch gives an empty vector.
TEST(LorvaneL2, NewIndexIsEmpty) {
    Config cfg;
    cfg.dim = 77;
    LorvaneL2 idx(cfg);
    EXPECT_EQ(idx.num_vectors(), 0);
    EXPECT_FALSE(idx.built());
    EXPECT_EQ(idx.build_seconds(), 0.0);
    EXPECT_EQ(idx.dim(), 77);
    EXPECT_EQ(idx.basis1_data(), nullptr);
    std::vector<float> q(77, 1.0f);
    SearchResult r = idx.search(q.data());
    EXPECT_TRUE(r.indices.empty());
    EXPECT_EQ(r.recall_guarantee, "pool_only");
    EXPECT_EQ(r.bound_pairs, 0);
    EXPECT_TRUE(idx.search_batch(q.data(), 1, 5).empty());
}

TEST(LorvaneL2, ConstructorRefusesOutOfRangeSettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer can hold each captureless lambda, so one table mixes int,
        // double and enum fields. The value travels as a double and each setter converts it.
        void (*set)(Config&, double);
        double value;
    };
    const Case cases[] = {
        {"dim", [](Config& c, double v) { c.dim = int(v); }, 0},
        {"k", [](Config& c, double v) { c.k = int(v); }, 0},
        {"k1_min", [](Config& c, double v) { c.k1_min = int(v); }, -1},
        {"k2_min", [](Config& c, double v) { c.k2_min = int(v); }, -1},
        {"k2_max", [](Config& c, double v) { c.k2_max = int(v); }, -1},
        {"stage1_dim", [](Config& c, double v) { c.stage1_dim = int(v); }, -1},
        {"k1_fraction", [](Config& c, double v) { c.k1_fraction = v; }, -0.5},
        {"k1_fraction", [](Config& c, double v) { c.k1_fraction = v; }, nan},
        {"k2_fraction", [](Config& c, double v) { c.k2_fraction = v; }, nan},
        // Enumeration fields holding a value that is no member.
        {"metric", [](Config& c, double v) { c.metric = static_cast<Metric>(int(v)); }, 7},
        {"metric", [](Config& c, double v) { c.metric = static_cast<Metric>(int(v)); }, -1},
        {"quant", [](Config& c, double v) { c.quant = static_cast<QuantMode>(int(v)); }, 2},
        {"basis", [](Config& c, double v) { c.basis = static_cast<BasisMode>(int(v)); }, 9},
    };
    for (const auto& c : cases) {
        Config cfg;
        c.set(cfg, c.value);
        // If construction returns, ADD_FAILURE records the case without stopping the loop. An
        // exception of any other type escapes the catch and fails the whole test.
        try {
            LorvaneL2 idx(cfg);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
}

// team_size keeps a positive request up to omp_get_max_threads() and maps zero or negative
// requests to that maximum. With the maximum at 8, 3 stays 3, 20 becomes 8, and 0 or -2 become 8.
TEST(Parallel, TeamSizeRule) {
    // The OpenMP default is saved and put back so that later tests in the same binary start from
    // the team size they expect. The EXPECTs in between never return early.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(8);
    EXPECT_EQ(team_size(3), 3);
    EXPECT_EQ(team_size(0), 8);
    EXPECT_EQ(team_size(-2), 8);
    EXPECT_EQ(team_size(20), 8);
    EXPECT_EQ(team_size(1), 1);
    omp_set_num_threads(saved);
}

// static_block(N, T, t) gives each of T threads N / T rows, plus one more to each of the first N %
// T threads, in thread order. For 10 over 3: 3 each with 1 left, so 4, 3, 3. For 10 over 4: 2
// left, so 3, 3, 2, 2. For 2 over 4: 0 each with 2 left, so 1, 1, 0, 0.
TEST(Parallel, StaticDivision) {
    // Ten rows over three threads: 0-3, 4-6, 7-9.
    EXPECT_EQ(static_block(10, 3, 0).begin, 0);
    EXPECT_EQ(static_block(10, 3, 0).count, 4);
    EXPECT_EQ(static_block(10, 3, 1).begin, 4);
    EXPECT_EQ(static_block(10, 3, 1).count, 3);
    EXPECT_EQ(static_block(10, 3, 2).begin, 7);
    EXPECT_EQ(static_block(10, 3, 2).count, 3);
    // Ten rows on four threads: 3, 3, 2, 2; two rows on four: two idle threads.
    const int64_t counts10[] = {3, 3, 2, 2};
    const int64_t counts2[] = {1, 1, 0, 0};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(static_block(10, 4, t).count, counts10[t]);
        EXPECT_EQ(static_block(2, 4, t).count, counts2[t]);
    }
    // Blocks cover [0, N) in ascending order without overlap.
    for (int64_t N : {0, 1, 7, 1000, 1001}) {
        // N = 0 and T above N, such as 1 row on 8 or 13 threads, are included, so empty blocks
        // must still begin where the previous block ended.
        for (int T : {1, 2, 3, 8, 13}) {
            int64_t next = 0;
            for (int t = 0; t < T; ++t) {
                Block b = static_block(N, T, t);
                EXPECT_EQ(b.begin, next);
                next = b.end();
            }
            EXPECT_EQ(next, N);
        }
    }
}

// Every index must be touched exactly once by the callback, which shows that the blocks neither
// overlap nor leave gaps under real threads. The increments need no lock because each index
// belongs to one block only.
TEST(Parallel, RegionCoversRangeAndCarriesExceptions) {
    std::vector<int> hits(1000, 0);
    const int team = parallel_blocks(1000, 4, [&](int64_t b, int64_t e, int, int) {
        for (int64_t i = b; i < e; ++i) hits[i] += 1;
    });
    EXPECT_GE(team, 1);
    for (int h : hits) EXPECT_EQ(h, 1);
    // The exception thrown for the block at 0 must leave parallel_blocks with its own type. An
    // exception may not cross the edge of an OpenMP region, so it has to be caught inside the
    // region and thrown again after it.
    EXPECT_THROW(parallel_blocks(100, 4,
                                 [&](int64_t b, int64_t, int, int) {
                                     if (b == 0) throw std::length_error("boom");
                                 }),
                 std::length_error);
}
