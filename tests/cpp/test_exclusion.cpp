// The stage-1 exclusion test against exact scores: no row it excludes may beat
// the exact k-th score, the answer's rows included, on corpora where the
// float32 rounding of the bound and its key is largest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "corpus_util.h"
#include "index/exclusion.h"
#include "index/lorvane_l2.h"
#include "index/query.h"
#include "index/select.h"
#include "internals.h"

using namespace taskel_lorvane;
using namespace taskel_lorvane_test;
using I = LorvaneL2Internals;

namespace {

enum class Rows { NearDuplicates, Plane, Clusters };

// Draws from the caller's rng, so each case's rows depend on every draw made before it.
std::vector<uint8_t> corpus(Rows kind, int n, int dim, std::mt19937& rng) {
    std::vector<uint8_t> rows(size_t(n) * dim);
    std::uniform_int_distribution<int> byte(0, 255), step(-1, 1);
    if (kind == Rows::Clusters) return clustered_bytes(n, dim, 5, rng());
    if (kind == Rows::NearDuplicates) {
        // 30 rows, and rows a step of at most 1 from one of them.
        for (int i = 0; i < n; ++i) {
            // Rows 0 to 29 are uniform random bases; each later row copies a random base and moves
            // every coordinate by -1, 0 or +1, clamped to 0..255. Example: a base value of 255
            // with a step of +1 stays 255.
            const int base = i < 30 ? i : int(rng() % 30);
            for (int j = 0; j < dim; ++j) {
                // rows[base] is already filled, because base < 30 and rows 0 to 29 are written
                // first.
                const int v = i < 30 ? byte(rng) : rows[size_t(base) * dim + j] + step(rng);
                rows[size_t(i) * dim + j] = uint8_t(std::clamp(v, 0, 255));
            }
        }
        return rows;
    }
    // Two directions, rounded to bytes: every row lies almost inside any
    // stage whose span holds them.
    std::vector<float> d1(dim), d2(dim);
    for (int j = 0; j < dim; ++j) {
        // Halved, so each direction's entries lie in [0, 127.5].
        d1[j] = float(byte(rng)) / 2;
        d2[j] = float(byte(rng)) / 2;
    }
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        const float a = weight(rng), b = weight(rng);
        // With weights in [0, 1], a * d1 + b * d2 is at most 127.5 + 127.5 = 255, so lround stays
        // in byte range without a clamp.
        for (int j = 0; j < dim; ++j) rows[size_t(i) * dim + j] = uint8_t(std::lround(a * d1[j] + b * d2[j]));
    }
    return rows;
}

// A unit vector orthogonal to the stage's s rows (s < dim), in double.
std::vector<float> outside_direction(const float* P, int s, int dim, std::mt19937& rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> v(dim);
    for (double& x : v) x = g(rng);
    // Each pass subtracts v's component along each row in turn, dividing by that row's squared
    // norm so rows need not be unit; the second pass removes what rounding in the first left
    // behind.
    for (int pass = 0; pass < 2; ++pass) {
        for (int r = 0; r < s; ++r) {
            double d = 0.0, nn = 0.0;
            for (int j = 0; j < dim; ++j) {
                d += v[j] * P[size_t(r) * dim + j];
                nn += double(P[size_t(r) * dim + j]) * P[size_t(r) * dim + j];
            }
            for (int j = 0; j < dim; ++j) v[j] -= d / nn * P[size_t(r) * dim + j];
        }
    }
    double nn = 0.0;
    for (double x : v) nn += x * x;
    std::vector<float> out(dim);
    // Needs s < dim: if the rows span all dim coordinates, v shrinks to rounding noise before this
    // division.
    for (int j = 0; j < dim; ++j) out[j] = float(v[j] / std::sqrt(nn));
    return out;
}

}  // namespace

TEST(Exclusion, NoExcludedRowBeatsTheExactKthScore) {
    struct Case {
        Rows rows;
        Metric metric;
        QuantMode quant;
        BasisMode basis;
        int dim, s1, k;
    };
    // dim 256 with s1 256 spans the whole space; the Plane and Clusters cases keep s1 below dim,
    // so outside_direction has a direction to return.
    const Case cases[] = {
        // Squared norms near 10^7, squared distances near 200.
        {Rows::NearDuplicates, Metric::L2, QuantMode::NONE, BasisMode::RANDOM, 256, 256, 50},
        {Rows::NearDuplicates, Metric::L2, QuantMode::INT8, BasisMode::RANDOM, 256, 256, 50},
        {Rows::NearDuplicates, Metric::L2, QuantMode::NONE, BasisMode::RANDOM, 64, 64, 50},
        // Rows inside the span, queries leaving it.
        {Rows::Plane, Metric::COSINE, QuantMode::NONE, BasisMode::PCA_CORPUS, 8, 7, 144},
        {Rows::Plane, Metric::COSINE, QuantMode::INT8, BasisMode::PCA_CORPUS, 16, 12, 100},
        {Rows::Plane, Metric::L2, QuantMode::NONE, BasisMode::PCA_CORPUS, 8, 7, 144},
        {Rows::Clusters, Metric::L2, QuantMode::NONE, BasisMode::RANDOM, 16, 15, 40},
        {Rows::Clusters, Metric::COSINE, QuantMode::NONE, BasisMode::RANDOM, 16, 15, 40},
    };
    // One generator feeds every case's rows, queries and noise, so reordering the cases changes
    // every draw that follows.
    std::mt19937 rng(2024);
    for (const Case& c : cases) {
        const int n = 3000;
        const std::vector<uint8_t> rows = corpus(c.rows, n, c.dim, rng);
        Config cfg;
        cfg.dim = c.dim;
        cfg.metric = c.metric;
        cfg.quant = c.quant;
        cfg.basis = c.basis;
        cfg.stage1_dim = c.s1;
        // Stage 2 is off, so only the stage-1 bound is tested.
        cfg.stage2_dim = 0;
        cfg.k = c.k;
        LorvaneL2 idx(cfg);
        idx.build(rows.data(), n);
        const bool is_l2 = c.metric == Metric::L2, unit = !is_l2;
        const bool codes = I::bounds_from_codes(idx);
        const std::vector<float> out = outside_direction(I::P1(idx), c.s1, c.dim, rng);
        int64_t excluded_rows = 0;
        for (int qi = 0; qi < 12; ++qi) {
            std::vector<float> q(c.dim);
            const int near = int(rng() % n);
            double norm = 0.0;
            for (int j = 0; j < c.dim; ++j) norm += double(rows[size_t(near) * c.dim + j]) * rows[size_t(near) * c.dim + j];
            // qi % 3 picks how far the query leaves the stage: 0 not at all, 1 one percent of the
            // row's norm, 2 thirty percent. Example: a row of norm 1000 with qi = 4 moves 10 along
            // out.
            const float away = float(std::sqrt(norm) * (qi % 3 == 0 ? 0.0 : qi % 3 == 1 ? 0.01 : 0.3));
            std::normal_distribution<float> noise(0.0f, 0.3f);
            for (int j = 0; j < c.dim; ++j) q[j] = float(rows[size_t(near) * c.dim + j]) + away * out[j] + noise(rng);
            const SearchResult exact = idx.search_exact(q.data());
            // The threshold is the exact score of the last returned row, the k-th.
            const float thr = idx.exact_score(exact.indices.back(), q.data());
            std::vector<float> copy(c.dim), pq(c.s1);
            float qn2, qr, qm;
            // prepare_query yields the query pointer to project and qn2; stage_query then fills
            // pq, qr and qm from P1 and scale1.
            const float* qp = prepare_query(q.data(), c.dim, {}, unit, copy.data(), &qn2);
            stage_query(I::P1(idx), c.s1, qp, c.dim, qn2, I::scale1(idx), codes, pq.data(), &qr, &qm);
            // qm enters the exclusion only when the bounds come from codes; otherwise 0 is passed.
            const BoundExclusion excl(is_l2, unit, I::exclusion_basis(idx),
                                      ExclusionQuery{thr, qn2, qr, codes ? qm : 0.0f, I::bound_eps(idx)});
            for (int32_t i = 0; i < n; ++i) {
                const float ub = idx.ub_raw(i, 1, pq.data(), qr, qm);
                // Cosine uses the negated bound as its key; L2 combines the bound, the row's
                // effective norm and qn2 into its key.
                const float key = is_l2 ? l2_key(ub, I::vn_eff(idx)[i], qn2) : -ub;
                if (!excl.excluded(order_bits(key), I::vn_eff(idx), I::e1(idx), i)) continue;
                ++excluded_rows;
                const float s = idx.exact_score(i, q.data());
                // An excluded row may tie the threshold but never beat it: under L2 its distance
                // is at least thr, under cosine its score is at most thr.
                ASSERT_TRUE(is_l2 ? s >= thr : s <= thr)
                    << "row " << i << " scores " << s << " against " << thr << " (case dim " << c.dim << ", s1 " << c.s1
                    << ", query " << qi << ")";
            }
        }
        // The test still excludes rows far from the threshold.
        EXPECT_GT(excluded_rows, 0) << c.dim << " " << c.s1;
    }
}
