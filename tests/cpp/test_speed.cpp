// SpeedEngine: corpus preparation, anchors, CPU searches and their selection.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "speed/speed_engine.h"

using namespace taskel_lorvane;

namespace {

const std::string kNoLib = "libtaskel-test-no-such-opencl.so";

// Derives the row count as rows.size() / dim, so a trailing partial row is dropped. The default
// n_anchors of 0 builds no anchors, so searches scan every row.
SpeedEngine make_f32(const std::vector<float>& rows, int dim, Metric m, int n_anchors = 0, int nprobe = 4) {
    return SpeedEngine(rows.data(), static_cast<int>(rows.size() / dim), dim, m, n_anchors, nprobe, false, kNoLib);
}

// Seeded std::mt19937, so the same seed gives bit-identical data on every run. The thread-count
// and rebuild comparisons depend on that.
std::vector<float> gaussian(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(count));
    for (float& x : v) x = g(rng);
    return v;
}

// Small integers: inner products are exact, so scores tie a lot.
std::vector<float> small_ints(int count, int levels, uint32_t seed) {
    // Values are whole numbers from 0 to levels - 1. With levels 2 every component is 0 or 1,
    // which gives many rows with identical scores.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(0, levels - 1);
    std::vector<float> v(static_cast<size_t>(count));
    for (float& x : v) x = static_cast<float>(u(rng));
    return v;
}

// The engine's inner product: one fused multiply-add chain over the
// components in ascending order.
float chain_dot(const float* x, const float* q, int dim) {
    // The order of accumulation matters. A tree or SIMD sum would round differently, and the
    // bitwise comparisons of selections against reference() would fail on near ties.
    float s = 0.0f;
    for (int j = 0; j < dim; ++j) s = std::fma(x[j], q[j], s);
    return s;
}

// Compares raw bit patterns, so 0.0f and -0.0f differ and a NaN never silently equals itself.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The selection the engine must reproduce: the query as the search prepares
// it, chain_dot of every row, the score formula of the path, NaN as -inf, then
// std::partial_sort by score alone over the rows in order.
std::vector<int32_t> reference(const SpeedEngine& e, Metric metric, const float* q, int k, bool batch) {
    // The search paths differ in two places, both selected by batch: the cosine cut-off for a tiny
    // query, and the precision of the L2 score.
    const int n = e.num_vectors(), dim = e.dim();
    const bool cosine = metric == Metric::COSINE;
    std::vector<float> qv(q, q + dim);
    if (cosine) {
        float S = 0.0f;
        for (float x : qv) S = S + x * x;
        // For a query of norm 1e-9 (S = 1e-18): the single path tests sqrt(S) = 1e-9 > 1e-12 and
        // scales the query to unit length. The batch path tests S = 1e-18 > 1e-12, which is false,
        // so the query becomes all zeros.
        const bool keep = batch ? S > 1e-12f : std::sqrt(S) > 1e-12f;
        // A query below the cut-off is multiplied by 0 rather than left unscaled, so every cosine
        // score becomes 0. NaN components would still propagate.
        const float s = keep ? 1.0f / std::sqrt(S) : 0.0f;
        for (float& x : qv) x = x * s;
    }
    struct C {
        float s;
        int32_t id;
    };
    std::vector<C> c(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
        const float d = chain_dot(e.corpus().data() + static_cast<int64_t>(r) * dim, qv.data(), dim);
        // norms() holds squared lengths: 9 for the row {1, -2, 2}. Cosine rows hold 1.0.
        const float nr = e.norms()[r];
        float s = d;
        // 2·x·q − |x|² equals |q|² − |x − q|². Since |q|² is the same for every row, a higher
        // score means a smaller true distance. The batch path rounds once through fma in float.
        // The single path works in double and rounds when the result is stored.
        if (!cosine) s = batch ? std::fma(2.0f, d, -nr) : static_cast<float>(2.0 * d - static_cast<double>(nr));
        // A NaN inside the comparator would break the strict weak ordering that partial_sort
        // needs. Mapping NaN to -inf makes NaN rows rank last among the candidates.
        if (std::isnan(s)) s = -std::numeric_limits<float>::infinity();
        c[r] = {s, r};
    }
    // Clamps k, so k = 0 yields an empty list and k > n yields all n rows.
    const int m = std::min(k, n);
    // partial_sort is not stable. Equal scores therefore come out in whatever order the library's
    // algorithm leaves them, and the engine is expected to match that order exactly, not an order
    // by id.
    std::partial_sort(c.begin(), c.begin() + m, c.end(), [](const C& a, const C& b) { return a.s > b.s; });
    std::vector<int32_t> ids;
    for (int i = 0; i < m; ++i) ids.push_back(c[i].id);
    return ids;
}

// Sets the OpenMP thread count for one scope and restores the previous maximum on destruction, so
// a failed assertion cannot leak a thread setting into later tests.
class ThreadCount {
  public:
    explicit ThreadCount(int t) : saved_(omp_get_max_threads()) { omp_set_num_threads(t); }
    ~ThreadCount() { omp_set_num_threads(saved_); }

  private:
    int saved_;
};

}  // namespace

// ---------------------------------------------------------------- preparation

TEST(SpeedCorpus, PreparationTable) {
    // Each case feeds one row through construction and gives the exact expected stored components
    // and norms()[1]. Expected values are spelled as multiplication by a reciprocal so they round
    // exactly like the stored data.
    struct Case {
        const char* name;
        bool bytes;
        Metric metric;
        std::vector<float> row;  // dim 3
        std::vector<float> stored;
        float norm;
    };
    // Length 1e-13 is below the 1e-12 cut-off, so the row is stored as is. The "exactly 1e-12"
    // case shows the cut-off is strict. Both cases still report a cosine norm of 1.0.
    const float tiny = 1e-13f;
    // Non-cosine metrics keep rows as given and store the squared length. For bytes {255, 1, 0}
    // that is 65025 + 1 = 65026. The out-of-range metric 7 behaves as L2: 1 + 4 + 9 = 14 and 4 + 4
    // + 1 = 9.
    const std::vector<Case> cases = {
        {"f32 cosine unit", false, Metric::COSINE, {3, 0, 4}, {3 * (1.0f / 5.0f), 0, 4 * (1.0f / 5.0f)}, 1.0f},
        {"f32 cosine short row unscaled", false, Metric::COSINE, {tiny, 0, 0}, {tiny, 0, 0}, 1.0f},
        {"f32 cosine length exactly 1e-12 unscaled", false, Metric::COSINE, {1e-12f, 0, 0}, {1e-12f, 0, 0}, 1.0f},
        {"f32 cosine zero row", false, Metric::COSINE, {0, 0, 0}, {0, 0, 0}, 1.0f},
        {"f32 l2 unchanged", false, Metric::L2, {1, -2, 2}, {1, -2, 2}, 9.0f},
        {"u8 cosine", true, Metric::COSINE, {0, 3, 4}, {0, 3 * (1.0f / 5.0f), 4 * (1.0f / 5.0f)}, 1.0f},
        {"u8 cosine zero row", true, Metric::COSINE, {0, 0, 0}, {0, 0, 0}, 1.0f},
        {"u8 l2 byte values", true, Metric::L2, {255, 1, 0}, {255, 1, 0}, 65026.0f},
        {"f32 metric 7 is l2", false, static_cast<Metric>(7), {1, 2, 3}, {1, 2, 3}, 14.0f},
        {"u8 metric 7 is l2", true, static_cast<Metric>(7), {2, 2, 1}, {2, 2, 1}, 9.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is surrounded by others so each lands in its own slot.
        std::vector<float> rows = {1, 1, 1};
        rows.insert(rows.end(), c.row.begin(), c.row.end());
        rows.insert(rows.end(), {2, 0, 0});
        // The byte copy is used only by the cases marked bytes, whose values all lie in 0..255.
        std::vector<uint8_t> u8(rows.begin(), rows.end());
        SpeedEngine e = c.bytes ? SpeedEngine(u8.data(), 3, 3, c.metric, 0, 4, false, kNoLib)
                                : SpeedEngine(rows.data(), 3, 3, c.metric, 0, 4, false, kNoLib);
        // The corpus is one flat row-major array of n·dim floats, so the case row occupies indices
        // 3 to 5.
        ASSERT_EQ(e.corpus().size(), 9u);
        ASSERT_EQ(e.norms().size(), 3u);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(bits(e.corpus()[3 + j]), bits(c.stored[j])) << j;
        EXPECT_EQ(e.norms()[1], c.norm);
        EXPECT_FALSE(e.anchors_built());
        EXPECT_EQ(e.num_vectors(), 3);
        EXPECT_EQ(e.dim(), 3);
    }
}

// 1001 rows of dimension 37 is an odd size, so any split of rows across threads is uneven.
TEST(SpeedCorpus, CosineRowsAreUnitAndIndependentOfThreads) {
    const int n = 1001, dim = 37;
    const std::vector<float> rows = gaussian(n * dim, 5);
    std::vector<float> c1, c4;
    {
        ThreadCount tc(1);
        c1 = make_f32(rows, dim, Metric::COSINE).corpus();
    }
    {
        ThreadCount tc(4);
        c4 = make_f32(rows, dim, Metric::COSINE).corpus();
    }
    ASSERT_EQ(c1.size(), c4.size());
    // Normalisation must be bit-identical whether built with 1 thread or 4, not merely close.
    EXPECT_EQ(std::memcmp(c1.data(), c4.data(), c1.size() * sizeof(float)), 0);
    for (int i = 0; i < n; ++i) {
        double s = 0;
        // Squared length is summed in double so the check measures the stored rows, not rounding
        // in the test itself.
        for (int j = 0; j < dim; ++j) s += double(c1[i * dim + j]) * c1[i * dim + j];
        EXPECT_NEAR(s, 1.0, 1e-5) << i;
    }
}

// Negative n, zero dim and negative dim are rejected when there are rows. With n = 0, any dim,
// even 0 or negative, gives a valid empty engine.
TEST(SpeedCorpus, RefusesBadShapesAndAcceptsTheEmptyEngine) {
    const float row[2] = {1, 2};
    EXPECT_THROW(SpeedEngine(row, -1, 2, Metric::L2, 0, 4, false, kNoLib), std::invalid_argument);
    EXPECT_THROW(SpeedEngine(row, 1, 0, Metric::L2, 0, 4, false, kNoLib), std::invalid_argument);
    const uint8_t b[2] = {1, 2};
    EXPECT_THROW(SpeedEngine(b, 1, -3, Metric::COSINE, 0, 4, false, kNoLib), std::invalid_argument);
    for (int dim : {0, -5, 4}) {
        SpeedEngine e(row, 0, dim, Metric::COSINE, 8, 4, false, kNoLib);
        EXPECT_EQ(e.num_vectors(), 0);
        EXPECT_TRUE(e.corpus().empty() && e.norms().empty());
        EXPECT_FALSE(e.anchors_built());
        // n_anchors() echoes the requested count even when no anchors could be built.
        EXPECT_EQ(e.n_anchors(), 8);
        // Both searches on an empty engine return no indices rather than throwing, whatever k is.
        EXPECT_TRUE(e.search_cpu(row, 3).indices.empty());
        EXPECT_TRUE(e.search_batch_cpu(row, 1, 3).indices.empty());
    }
}

// ---------------------------------------------------------------- anchors

TEST(SpeedAnchors, WhenNothingIsBuilt) {
    struct Case {
        int n, n_anchors;
    };
    // None of these builds anchors: too few rows (0 or 1), or an anchor count of 0, 1 or negative.
    for (const Case c : std::vector<Case>{{0, 4}, {1, 4}, {10, 0}, {10, 1}, {10, -3}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " n_anchors " << c.n_anchors);
        // At least one row is generated so rows.data() points at real storage even when n is 0.
        const std::vector<float> rows = gaussian(std::max(c.n, 1) * 4, 1);
        SpeedEngine e(rows.data(), c.n, 4, Metric::L2, c.n_anchors, 4, false, kNoLib);
        EXPECT_FALSE(e.anchors_built());
        EXPECT_TRUE(e.anchors().empty() && e.anchor_lists().empty() && e.anchor_of().empty() &&
                    e.anchor_radius().empty());
        EXPECT_EQ(e.n_anchors(), c.n_anchors);
    }
}

TEST(SpeedAnchors, ListsPartitionRowsAscending) {
    struct Case {
        int n, dim, n_anchors;
        Metric metric;
    };
    for (const Case c : std::vector<Case>{{2, 3, 2, Metric::L2},
                                          {6, 5, 50, Metric::COSINE},
                                          {700, 12, 9, Metric::COSINE},
                                          {500, 16, 8, Metric::L2}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " A " << c.n_anchors);
        std::vector<float> rows = gaussian(c.n * c.dim, 11);
        // Shifting component 0 moves the mean away from the origin, so the mean-based start of the
        // anchor build is not degenerate.
        for (int i = 0; i < c.n; ++i) rows[i * c.dim] += 2.0f;  // a mean away from zero
        SpeedEngine e = make_f32(rows, c.dim, c.metric, c.n_anchors);
        // The number of lists is capped at the row count. With n = 6 and n_anchors = 50 there are
        // 6 lists, while n_anchors() still reports 50.
        const int A = std::min(c.n, c.n_anchors);
        ASSERT_TRUE(e.anchors_built());
        EXPECT_EQ(e.n_anchors(), c.n_anchors);
        ASSERT_EQ(e.anchor_lists().size(), size_t(A));
        ASSERT_EQ(e.anchors().size(), size_t(A) * c.dim);
        ASSERT_EQ(e.anchor_radius().size(), size_t(A));
        ASSERT_EQ(e.anchor_of().size(), size_t(c.n));
        // Counts how often each row appears across all lists. Every count must be exactly 1, so
        // the lists partition the rows.
        std::vector<int> seen(c.n, 0);
        for (int a = 0; a < A; ++a) {
            const auto& l = e.anchor_lists()[a];
            EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
            float radius = 0.0f;
            for (int32_t r : l) {
                ++seen[r];
                EXPECT_EQ(e.anchor_of()[r], a);
                double d2 = 0;
                for (int j = 0; j < c.dim; ++j) {
                    const double d = e.corpus()[r * c.dim + j] - e.anchors()[a * c.dim + j];
                    d2 += d * d;
                }
                // An anchor's radius is the largest Euclidean distance from the anchor to any row
                // in its list, here recomputed in double.
                radius = std::max(radius, static_cast<float>(std::sqrt(d2)));
                // The assigned anchor has the largest inner product.
                double best = -1e300, mine = 0;
                for (int b = 0; b < A; ++b) {
                    double s = 0;
                    for (int j = 0; j < c.dim; ++j) s += double(e.corpus()[r * c.dim + j]) * e.anchors()[b * c.dim + j];
                    best = std::max(best, s);
                    if (b == a) mine = s;
                }
                EXPECT_NEAR(mine, best, 1e-4);
            }
            // Empty lists keep radius 0 under this same check.
            EXPECT_NEAR(e.anchor_radius()[a], radius, 1e-4f);
            double len = 0;
            for (int j = 0; j < c.dim; ++j) len += double(e.anchors()[a * c.dim + j]) * e.anchors()[a * c.dim + j];
            // Every anchor, including ones that own no rows, has unit length.
            EXPECT_NEAR(len, 1.0, 1e-5);
        }
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(seen[i], 1) << i;
    }
}

TEST(SpeedAnchors, FirstAnchorFollowsTheLargestVariance) {
    // Component 2 varies ten times more than the others; anchor 0 starts at
    // the mean (which has a component 2) and power iteration turns it there.
    const int n = 3000, dim = 8;
    std::vector<float> rows = gaussian(n * dim, 3);
    for (int i = 0; i < n; ++i) {
        // Component 2 gets a standard deviation of 10 and a mean of 1. Component 0 gets a mean of
        // 1 and spread 1.
        rows[i * dim + 2] = rows[i * dim + 2] * 10.0f + 1.0f;
        rows[i * dim + 0] += 1.0f;
    }
    SpeedEngine e = make_f32(rows, dim, Metric::L2, 3);
    // Reads component 2 of anchor 0. A magnitude above 0.999 means anchor 0 lies almost on that
    // axis, with either sign.
    EXPECT_GT(std::fabs(e.anchors()[2]), 0.999f);
}

TEST(SpeedAnchors, ZeroMeanCorpusGivesE0First) {
    const int dim = 6;
    const std::vector<float> x = gaussian(2 * dim, 9);
    std::vector<float> rows;
    for (int p = 0; p < 2; ++p) {
        // Each base vector is stored with both signs, so the mean is exactly zero and the build
        // must fall back to the first unit axis.
        for (int s : {1, -1}) {
            for (int j = 0; j < dim; ++j) rows.push_back(s * x[p * dim + j]);
        }
    }
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        SpeedEngine e = make_f32(rows, dim, m, 3);
        ASSERT_TRUE(e.anchors_built());
        // The comparison is exact: the fallback anchor is exactly 1 followed by zeros, under both
        // metrics.
        EXPECT_EQ(e.anchors()[0], 1.0f);
        for (int j = 1; j < dim; ++j) EXPECT_EQ(e.anchors()[j], 0.0f);
    }
}

TEST(SpeedAnchors, EqualRowsGoToAnchorZero) {
    const int n = 40, dim = 5;
    std::vector<float> rows;
    // All 40 rows are identical, so there is no variance, and every anchor falls back to the first
    // unit axis.
    for (int i = 0; i < n; ++i) rows.insert(rows.end(), {1.0f, 2.0f, 0.5f, -1.0f, 3.0f});
    SpeedEngine e = make_f32(rows, dim, Metric::L2, 4);
    ASSERT_EQ(e.anchor_lists().size(), 4u);
    for (int a = 0; a < 4; ++a) {
        EXPECT_EQ(e.anchors()[a * dim], 1.0f);
        for (int j = 1; j < dim; ++j) EXPECT_EQ(e.anchors()[a * dim + j], 0.0f);
    }
    // Every anchor scores the same for each row, and the tie goes to anchor 0, leaving anchors 1
    // to 3 empty with radius 0.
    EXPECT_EQ(e.anchor_lists()[0].size(), size_t(n));
    for (int a = 1; a < 4; ++a) {
        EXPECT_TRUE(e.anchor_lists()[a].empty());
        EXPECT_EQ(e.anchor_radius()[a], 0.0f);
    }
}

TEST(SpeedAnchors, BitIdenticalAcrossBuildsAndThreadCounts) {
    const int n = 12000, dim = 24;  // beyond the covariance sample
    std::vector<float> rows = gaussian(n * dim, 21);
    for (int i = 0; i < n; ++i) rows[i * dim + 1] += 0.5f;
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        // a4b is a second build under 4 threads, so this checks both build-to-build and
        // cross-thread bit identity.
        std::vector<float> a1, a4, a4b;
        std::vector<std::vector<int32_t>> l1, l4;
        {
            ThreadCount tc(1);
            SpeedEngine e = make_f32(rows, dim, m, 16);
            a1 = e.anchors();
            l1 = e.anchor_lists();
        }
        {
            ThreadCount tc(4);
            SpeedEngine e = make_f32(rows, dim, m, 16);
            a4 = e.anchors();
            l4 = e.anchor_lists();
            a4b = make_f32(rows, dim, m, 16).anchors();
        }
        ASSERT_EQ(a1.size(), a4.size());
        EXPECT_EQ(std::memcmp(a1.data(), a4.data(), a1.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(a4.data(), a4b.data(), a4.size() * sizeof(float)), 0);
        // The lists compare element by element, so assignment and order within each list must also
        // be identical.
        EXPECT_EQ(l1, l4);
    }
}

TEST(SpeedAnchors, NanRowGoesToAnchorZero) {
    // A NaN row poisons the mean and the covariance: every anchor falls back
    // to e0 and every row, the NaN row included, goes to anchor 0.
    const int n = 30, dim = 4;
    std::vector<float> rows = gaussian(n * dim, 4);
    // Only the first component of the last row is NaN. This is enough to make the mean and
    // covariance NaN.
    rows[(n - 1) * dim] = std::numeric_limits<float>::quiet_NaN();
    SpeedEngine e = make_f32(rows, dim, Metric::L2, 3);
    ASSERT_TRUE(e.anchors_built());
    // Only the first component of each anchor is checked. It must be exactly 1, the fallback axis.
    for (int a = 0; a < 3; ++a) EXPECT_EQ(e.anchors()[a * dim], 1.0f);
    EXPECT_EQ(e.anchor_of()[n - 1], 0);
    EXPECT_EQ(e.anchor_lists()[0].size(), size_t(n));
}

// ---------------------------------------------------------------- search

struct SelectCase {
    // levels is passed to small_ints for the corpus. Queries always use 3 levels.
    int n, dim, nq, levels;
    Metric metric;
};

// Identity with std::partial_sort over the whole candidate array, on data
// full of ties, for every k regime (filtered runs, full runs, overflowing
// runs handled by the full array, k above the filtered limit) and thread count.
TEST(SpeedSearch, SelectionMatchesPartialSortWithTies) {
    // The shapes include a single row, sizes below and above 1100 and 4096, and both metrics, so
    // each k in the list below falls into a different selection regime for some shape.
    const std::vector<SelectCase> cases = {
        {1, 8, 1, 3, Metric::L2},        {7, 3, 2, 2, Metric::COSINE}, {203, 13, 5, 3, Metric::L2},
        {517, 16, 4, 2, Metric::COSINE}, {4099, 8, 3, 2, Metric::L2},  {2500, 5, 3, 4, Metric::COSINE},
    };
    for (const SelectCase& c : cases) {
        const std::vector<float> rows = small_ints(c.n * c.dim, c.levels, 17);
        const std::vector<float> Q = small_ints(c.nq * c.dim, 3, 19);
        SpeedEngine e = make_f32(rows, c.dim, c.metric);
        for (int threads : {1, 3, 8}) {
            ThreadCount tc(threads);
            // For n = 1 the list includes k = 0 twice and k = 2 (n + 10 = 11). For small n, 1100
            // is above the candidate count, so the result is clamped to n.
            for (int k : {0, 1, 5, 37, 1100, c.n - 1, c.n, c.n + 10}) {
                if (k < 0) continue;
                SCOPED_TRACE(testing::Message()
                             << "n " << c.n << " dim " << c.dim << " threads " << threads << " k " << k);
                std::vector<int32_t> expect_batch;
                for (int i = 0; i < c.nq; ++i) {
                    const float* q = Q.data() + i * c.dim;
                    // The single search is checked against the single-path reference. The batch
                    // result is the concatenation of batch-path references, nq blocks of min(k, n)
                    // ids each.
                    EXPECT_EQ(e.search_cpu(q, k).indices, reference(e, c.metric, q, k, false)) << "query " << i;
                    const auto r = reference(e, c.metric, q, k, true);
                    expect_batch.insert(expect_batch.end(), r.begin(), r.end());
                }
                const SpeedSearchResult b = e.search_batch_cpu(Q.data(), c.nq, k);
                EXPECT_EQ(b.indices, expect_batch);
                // The batch path always scores every row for every query, so bound_pairs is
                // exactly n·nq even for k = 0.
                EXPECT_EQ(b.bound_pairs, int64_t(c.n) * c.nq);
                EXPECT_EQ(b.bound_violations, 0);
            }
        }
    }
}

TEST(SpeedSearch, AscendingScoresOverflowTheRunFilters) {
    // Every row beats all rows before it, so each run keeps everything.
    const int n = 20000, dim = 8, nq = 3;
    std::vector<float> rows(static_cast<size_t>(n) * dim, 0.0f);
    // Row i has first component i / n and zeros elsewhere. With query component q = 4 + i, the
    // score is 2·q·x − x², which keeps rising for x < 1 < q. Each row therefore beats every
    // earlier row, and row n − 1 is the best.
    for (int i = 0; i < n; ++i) rows[i * dim] = static_cast<float>(i) / n;
    std::vector<float> Q(static_cast<size_t>(nq) * dim, 0.0f);
    // The queries differ only in their first component, 4, 5 and 6.
    for (int i = 0; i < nq; ++i) Q[i * dim] = 4.0f + i;
    SpeedEngine e = make_f32(rows, dim, Metric::L2);
    for (int threads : {2, 8}) {
        ThreadCount tc(threads);
        for (int k : {10, 300}) {
            std::vector<int32_t> expect;
            for (int i = 0; i < nq; ++i) {
                const auto r = reference(e, Metric::L2, Q.data() + i * dim, k, true);
                expect.insert(expect.end(), r.begin(), r.end());
                EXPECT_EQ(e.search_cpu(Q.data() + i * dim, k).indices,
                          reference(e, Metric::L2, Q.data() + i * dim, k, false));
            }
            EXPECT_EQ(e.search_batch_cpu(Q.data(), nq, k).indices, expect);
            // Because scores rise with row index, the top result of the first query must be the
            // last row.
            EXPECT_EQ(expect[0], n - 1);
        }
    }
}

TEST(SpeedSearch, ManyQueriesSpanSeveralPasses) {
    // Enough queries with a large k that the batch is served in more than one
    // pass over the rows.
    const int n = 2000, dim = 4, nq = 1300, k = 1024;
    const std::vector<float> rows = small_ints(n * dim, 4, 91);
    const std::vector<float> Q = small_ints(nq * dim, 5, 92);
    SpeedEngine e = make_f32(rows, dim, Metric::L2);
    ThreadCount tc(8);
    const std::vector<int32_t> got = e.search_batch_cpu(Q.data(), nq, k).indices;
    // Results are flat: query i's k ids start at offset i·k.
    ASSERT_EQ(got.size(), size_t(nq) * k);
    // Every seventh query is checked, plus the last one below, to bound the cost of the reference
    // while still covering every pass.
    for (int i = 0; i < nq; i += 7) {
        const std::vector<int32_t> want = reference(e, Metric::L2, Q.data() + i * dim, k, true);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + int64_t(i) * k)) << "query " << i;
    }
    ASSERT_TRUE(
        std::equal(got.end() - k, got.end(), reference(e, Metric::L2, Q.data() + (nq - 1) * dim, k, true).begin()));
}

TEST(SpeedSearch, KZeroAndKAboveCandidates) {
    const int n = 50, dim = 10;
    const std::vector<float> rows = gaussian(n * dim, 2);
    const std::vector<float> q = gaussian(dim, 3);
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        SpeedEngine e = make_f32(rows, dim, m);
        SpeedSearchResult r = e.search_cpu(q.data(), 0);
        EXPECT_TRUE(r.indices.empty());
        // With k = 0, both searches still score all n rows, so bound_pairs is n even though no ids
        // are returned.
        EXPECT_EQ(r.bound_pairs, n);
        r = e.search_batch_cpu(q.data(), 1, 0);
        EXPECT_TRUE(r.indices.empty());
        EXPECT_EQ(r.bound_pairs, n);
        r = e.search_cpu(q.data(), n + 5);
        ASSERT_EQ(r.indices.size(), size_t(n));
        // k above n returns each row exactly once.
        EXPECT_EQ(std::set<int32_t>(r.indices.begin(), r.indices.end()).size(), size_t(n));
        // Descending score: exact scores in double agree in order for data without near ties.
        for (int i = 1; i < n; ++i) {
            auto sc = [&](int32_t id) {
                double d = 0;
                for (int j = 0; j < dim; ++j) d += double(e.corpus()[id * dim + j]) * q[j];
                // Mirrors the engine's score in double: the inner product for cosine, and 2·d −
                // squared norm for L2.
                return m == Metric::COSINE ? d : 2 * d - e.norms()[id];
            };
            // Adjacent ranks may be out of order only by a rounding slack of 1e-5.
            EXPECT_GE(sc(r.indices[i - 1]), sc(r.indices[i]) - 1e-5);
        }
        // Zero queries give an empty result and zero pairs, for any k.
        r = e.search_batch_cpu(q.data(), 0, 5);
        EXPECT_TRUE(r.indices.empty());
        EXPECT_EQ(r.bound_pairs, 0);
    }
}

TEST(SpeedSearch, RefusesNegativeArguments) {
    const std::vector<float> rows = gaussian(40 * 4, 8);
    const std::vector<float> q = gaussian(4, 9);
    // The last argument sets nprobe to −1. Without anchors it is not consulted.
    SpeedEngine plain = make_f32(rows, 4, Metric::L2, 0, -1);
    EXPECT_THROW(plain.search_cpu(q.data(), -1), std::invalid_argument);
    EXPECT_THROW(plain.search(q.data(), -1), std::invalid_argument);
    EXPECT_THROW(plain.search_batch(q.data(), 1, -1), std::invalid_argument);
    // A negative query count is rejected by both batch entry points, as is a negative k.
    EXPECT_THROW(plain.search_batch_cpu(q.data(), -1, 3), std::invalid_argument);
    EXPECT_THROW(plain.search_batch(q.data(), -1, 3), std::invalid_argument);
    EXPECT_EQ(plain.search_cpu(q.data(), 3).indices.size(), 3u);  // nprobe is unused without anchors
    SpeedEngine probed = make_f32(rows, 4, Metric::L2, 4, -1);
    ASSERT_TRUE(probed.anchors_built());
    // Once anchors exist, the single search validates nprobe and rejects −1. The batch search does
    // not use anchors, so it still succeeds.
    EXPECT_THROW(probed.search_cpu(q.data(), 3), std::invalid_argument);
    EXPECT_EQ(probed.search_batch_cpu(q.data(), 1, 3).indices.size(), 3u);
}

TEST(SpeedSearch, ProbeCounts) {
    const int n = 600, dim = 12, A = 6;
    const std::vector<float> rows = gaussian(n * dim, 31);
    const std::vector<float> q = gaussian(dim, 32);
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        // nprobe 0: nothing is a candidate.
        SpeedSearchResult r = make_f32(rows, dim, m, A, 0).search_cpu(q.data(), 10);
        EXPECT_TRUE(r.indices.empty());
        EXPECT_EQ(r.bound_pairs, 0);
        // nprobe >= A: every row is a candidate; without ties the scan's answer.
        for (int nprobe : {A, A + 3}) {
            SpeedEngine e = make_f32(rows, dim, m, A, nprobe);
            r = e.search_cpu(q.data(), 15);
            // Probing all A lists, or more, scores every row once, and the result matches a plain
            // scan with no anchors.
            EXPECT_EQ(r.bound_pairs, n);
            EXPECT_EQ(r.indices, make_f32(rows, dim, m).search_cpu(q.data(), 15).indices);
        }
        // nprobe 1: the best rows of the best anchor's list.
        SpeedEngine e = make_f32(rows, dim, m, A, 1);
        r = e.search_cpu(q.data(), 7);
        int best = 0;
        float bs = -1e30f;
        for (int a = 0; a < A; ++a) {
            // The query is not normalised here. Scaling by a positive factor does not change which
            // anchor wins. The strict > keeps the lowest-numbered anchor on ties.
            const float s = chain_dot(e.anchors().data() + a * dim, q.data(), dim);
            if (s > bs) bs = s, best = a;
        }
        const auto& list = e.anchor_lists()[best];
        EXPECT_EQ(r.bound_pairs, int64_t(list.size()));
        std::vector<float> sub;
        // Builds a small corpus from only the winning list's rows, in list order, from the
        // unprocessed input rows.
        for (int32_t id : list) sub.insert(sub.end(), rows.begin() + id * dim, rows.begin() + (id + 1) * dim);
        const std::vector<int32_t> local = make_f32(sub, dim, m).search_cpu(q.data(), 7).indices;
        std::vector<int32_t> mapped;
        // Local ids index the sub-corpus, so list[i] maps them back to row ids in the full corpus.
        for (int32_t i : local) mapped.push_back(list[i]);
        EXPECT_EQ(r.indices, mapped);
        // The batch search ignores anchors.
        EXPECT_EQ(e.search_batch_cpu(q.data(), 1, 7).indices,
                  make_f32(rows, dim, m).search_batch_cpu(q.data(), 1, 7).indices);
    }
}

TEST(SpeedSearch, NearZeroCosineQuery) {
    const int n = 300, dim = 16, k = 9;
    const std::vector<float> rows = gaussian(n * dim, 41);
    std::vector<float> unit = gaussian(dim, 42);
    // Normalised to unit length in float.
    float s = 0;
    for (float x : unit) s += x * x;
    for (float& x : unit) x /= std::sqrt(s);
    std::vector<float> tiny(unit);
    // The single path still normalises this query (sqrt of 1e-18 is 1e-9, above 1e-12), so its
    // answer equals the unit query's.
    for (float& x : tiny) x *= 1e-9f;  // norm 1e-9, squared norm 1e-18
    SpeedEngine e = make_f32(rows, dim, Metric::COSINE);
    EXPECT_EQ(e.search_cpu(tiny.data(), k).indices, e.search_cpu(unit.data(), k).indices);
    // Zeroed: every score is 0, so the answer is the first k rows.
    const std::vector<int32_t> z = e.search_batch_cpu(tiny.data(), 1, k).indices;
    // Only the set is compared, because with all scores tied the order is whatever the partial
    // sort leaves.
    EXPECT_EQ(std::set<int32_t>(z.begin(), z.end()), std::set<int32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // The unit query's ranking differs from the first nine rows, which shows the tiny query really
    // was zeroed on this path.
    EXPECT_NE(z, e.search_batch_cpu(unit.data(), 1, k).indices);
}

TEST(SpeedSearch, L2RanksByTrueDistance) {
    const int n = 2000, dim = 24, k = 20;
    std::vector<float> rows = gaussian(n * dim, 51);
    for (int i = 0; i < n; ++i) {
        // Row i is scaled by 1 + (i mod 7), so norms vary up to sevenfold. Ranking by inner
        // product alone would then disagree with ranking by distance.
        for (int j = 0; j < dim; ++j) rows[i * dim + j] *= 1.0f + (i % 7);  // a spread of norms
    }
    std::vector<float> q = gaussian(dim, 52);
    for (float& x : q) x *= 3.0f;
    std::vector<std::pair<double, int32_t>> d(n);
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int j = 0; j < dim; ++j) s += (double(rows[i * dim + j]) - q[j]) * (double(rows[i * dim + j]) - q[j]);
        d[i] = {s, i};
    }
    // Sorts pairs ascending by exact distance computed in double, with ties broken by row id.
    std::sort(d.begin(), d.end());
    std::vector<int32_t> expect;
    for (int i = 0; i < k; ++i) expect.push_back(d[i].second);
    SpeedEngine e = make_f32(rows, dim, Metric::L2);
    EXPECT_EQ(e.search_cpu(q.data(), k).indices, expect);
    EXPECT_EQ(e.search_batch_cpu(q.data(), 1, k).indices, expect);
}

TEST(SpeedSearch, NanRanksLast) {
    const int n = 64, dim = 8;
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        std::vector<float> rows = gaussian(n * dim, 61);
        // Only row 5 contains a NaN, in component 3, so only row 5 scores NaN.
        rows[5 * dim + 3] = std::numeric_limits<float>::quiet_NaN();
        SpeedEngine e = make_f32(rows, dim, m);
        const std::vector<float> q = gaussian(dim, 62);
        for (int k : {10, n}) {
            const std::vector<int32_t> a = e.search_cpu(q.data(), k).indices;
            const std::vector<int32_t> b = e.search_batch_cpu(q.data(), 1, k).indices;
            ASSERT_EQ(a.size(), size_t(k));
            EXPECT_EQ(a, reference(e, m, q.data(), k, false));
            EXPECT_EQ(b, reference(e, m, q.data(), k, true));
            if (k == n) {
                // When every row is returned, the NaN row comes last from both paths.
                EXPECT_EQ(a.back(), 5);
                EXPECT_EQ(b.back(), 5);
            } else {
                // With k = 10, the NaN row is never among the top results.
                EXPECT_EQ(std::count(a.begin(), a.end(), 5), 0);
            }
        }
        // A NaN query scores NaN everywhere: an ordinary result of distinct rows.
        std::vector<float> nq(dim, 1.0f);
        nq[2] = std::numeric_limits<float>::quiet_NaN();
        // Every score is NaN, hence −inf, so the ranking is all ties. The result must still match
        // the reference and contain 12 distinct rows.
        const std::vector<int32_t> r = e.search_cpu(nq.data(), 12).indices;
        EXPECT_EQ(r, reference(e, m, nq.data(), 12, false));
        EXPECT_EQ(std::set<int32_t>(r.begin(), r.end()).size(), 12u);
        EXPECT_EQ(e.search_batch_cpu(nq.data(), 1, 12).indices, reference(e, m, nq.data(), 12, true));
    }
}

TEST(SpeedSearch, SingleAndBatchAgreeUnderCosine) {
    const int n = 3001, dim = 19, nq = 13;
    const std::vector<float> rows = small_ints(n * dim, 3, 81);
    // Gaussian queries have norms far above the cut-off, so both paths scale them identically.
    // Cosine scores involve no L2 rounding difference between the paths.
    std::vector<float> Q = gaussian(nq * dim, 82);
    SpeedEngine e = make_f32(rows, dim, Metric::COSINE);
    for (int k : {1, 10, 200}) {
        std::vector<int32_t> single;
        for (int i = 0; i < nq; ++i) {
            const auto r = e.search_cpu(Q.data() + i * dim, k).indices;
            single.insert(single.end(), r.begin(), r.end());
        }
        EXPECT_EQ(e.search_batch_cpu(Q.data(), nq, k).indices, single) << k;
    }
}

TEST(SpeedSearch, DispatchServesOnTheCpuWithoutGpu) {
    const int n = 300, dim = 16;
    const std::vector<float> rows = gaussian(n * dim, 71);
    const std::vector<float> Q = gaussian(4 * dim, 72);
    SpeedEngine e = make_f32(rows, dim, Metric::L2, 5, 2);
    // The engine was given a library path intended to fail, but the test skips rather than fails
    // if a GPU backend still initialises.
    if (e.has_gpu()) GTEST_SKIP() << "a GPU came up";
    EXPECT_STREQ(e.backend_name(), "cpu");
    // When the GPU path is unavailable, the engine records a non-empty reason.
    EXPECT_FALSE(e.gpu_reason().empty());
    // search() reads only the first dim floats of Q, and with anchors (5 anchors, nprobe 2) it
    // must return the same ids and bound_pairs as search_cpu.
    const SpeedSearchResult s = e.search(Q.data(), 6);
    EXPECT_EQ(s.indices, e.search_cpu(Q.data(), 6).indices);
    EXPECT_EQ(s.bound_pairs, e.search_cpu(Q.data(), 6).bound_pairs);
    EXPECT_GE(s.latency_ms, 0.0);
    const SpeedSearchResult b = e.search_batch(Q.data(), 4, 6);
    EXPECT_EQ(b.indices, e.search_batch_cpu(Q.data(), 4, 6).indices);
    // The batch search ignores anchors, so it scores all n rows for each of the 4 queries.
    EXPECT_EQ(b.bound_pairs, int64_t(4) * n);
}
