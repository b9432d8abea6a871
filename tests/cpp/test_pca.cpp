// PCA basis: refusals, the one-step case, determinism, the directions found,
// and the build's per-stage fallback to random directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "corpus_util.h"
#include "index/lorvane_l2.h"
#include "index/pca.h"
#include "internals.h"

using namespace taskel_lorvane;
using namespace taskel_lorvane_test;
using I = LorvaneL2Internals;

namespace {

// Rows with variance 9, 4, 1 on axes 0, 1, 2 and 0.01 elsewhere.
std::vector<float> anisotropic_rows(int n, int dim, uint32_t seed) {
    std::vector<float> g = gaussian_floats(static_cast<size_t>(n) * dim, seed);
    const float sd[3] = {3.0f, 2.0f, 1.0f};
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < dim; ++d) g[size_t(i) * dim + d] *= d < 3 ? sd[d] : 0.1f;
    return g;
}

}  // namespace

TEST(Pca, RefusesWhenThereIsNothingToAnalyse) {
    const int dim = 6;
    std::vector<float> rows = anisotropic_rows(40, dim, 1);
    std::vector<float> zeros(40 * dim, 0.0f);
    std::vector<float> tiny(40 * dim, 0.0f);
    tiny[3] = 1e-7f;
    struct Case {
        const char* name;
        const float* rows;
        int n, k, sample;
        bool normalize;
    };
    const Case cases[] = {
        {"k=0", rows.data(), 40, 0, 100, true},          {"k=dim+1", rows.data(), 40, dim + 1, 100, true},
        {"n=0", rows.data(), 0, 2, 100, true},           {"pca_sample=0", rows.data(), 40, 2, 0, true},
        {"all zero", zeros.data(), 40, 2, 100, true},     {"1e-7 normalised", tiny.data(), 40, 2, 100, true},
        {"1e-7 raw", tiny.data(), 40, 2, 100, false},
    };
    for (const Case& c : cases) {
        std::vector<float> out(static_cast<size_t>(dim) * (dim + 1), 7.0f);
        EXPECT_FALSE(compute_pca_basis(c.rows, c.n, dim, c.k, 5, c.sample, c.normalize, 50, out.data())) << c.name;
        for (float v : out) ASSERT_EQ(v, 7.0f) << c.name << ": out touched";
    }
    std::vector<float> out(dim * dim);
    EXPECT_TRUE(compute_pca_basis(rows.data(), 40, dim, dim, 5, 100, false, 50, out.data()));
}

TEST(Pca, FindsTheLeadingDirectionsInOrder) {
    const int dim = 10, n = 4000;
    const std::vector<float> rows = anisotropic_rows(n, dim, 2);
    std::vector<float> out(3 * dim);
    ASSERT_TRUE(compute_pca_basis(rows.data(), n, dim, 3, 9, n, false, 200, out.data()));
    for (int c = 0; c < 3; ++c) {
        float len = 0.0f;
        for (int d = 0; d < dim; ++d) len += out[c * dim + d] * out[c * dim + d];
        EXPECT_NEAR(len, 1.0f, 1e-4f);
        EXPECT_GT(std::fabs(out[c * dim + c]), 0.99f) << "direction " << c;
    }
    // Repeatable bit for bit; another seed starts elsewhere.
    std::vector<float> again(3 * dim), other(3 * dim);
    ASSERT_TRUE(compute_pca_basis(rows.data(), n, dim, 3, 9, n, false, 200, again.data()));
    EXPECT_EQ(0, std::memcmp(out.data(), again.data(), out.size() * sizeof(float)));
    ASSERT_TRUE(compute_pca_basis(rows.data(), n, dim, 3, 10, n, false, 1, other.data()));
    EXPECT_NE(0, std::memcmp(out.data(), other.data(), out.size() * sizeof(float)));
}

TEST(Pca, IterationsBelowOneMeanOneStep) {
    const int dim = 8, n = 200;
    const std::vector<float> rows = anisotropic_rows(n, dim, 3);
    std::vector<float> one(2 * dim), zero(2 * dim), negative(2 * dim), many(2 * dim);
    ASSERT_TRUE(compute_pca_basis(rows.data(), n, dim, 2, 1, n, true, 1, one.data()));
    ASSERT_TRUE(compute_pca_basis(rows.data(), n, dim, 2, 1, n, true, 0, zero.data()));
    ASSERT_TRUE(compute_pca_basis(rows.data(), n, dim, 2, 1, n, true, -4, negative.data()));
    ASSERT_TRUE(compute_pca_basis(rows.data(), n, dim, 2, 1, n, true, 100, many.data()));
    EXPECT_EQ(0, std::memcmp(one.data(), zero.data(), one.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(one.data(), negative.data(), one.size() * sizeof(float)));
    EXPECT_NE(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float)));
}

TEST(Pca, SampleIsTheFirstRows) {
    const int dim = 6;
    std::vector<float> rows = anisotropic_rows(300, dim, 4);
    std::vector<float> a(2 * dim), b(2 * dim);
    ASSERT_TRUE(compute_pca_basis(rows.data(), 300, dim, 2, 3, 100, true, 50, a.data()));
    for (size_t j = 100 * dim; j < rows.size(); ++j) rows[j] = 1000.0f * (j % 7);  // past the sample
    ASSERT_TRUE(compute_pca_basis(rows.data(), 300, dim, 2, 3, 100, true, 50, b.data()));
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

TEST(Pca, BuildFallsBackPerStage) {
    // Stage 2 asks for more directions than dim: PCA refuses it and that stage
    // takes the random basis of its own seed, while stage 1 keeps PCA.
    const int dim = 16;
    const std::vector<uint8_t> rows = clustered_bytes(500, dim, 4, 8);
    Config cfg;
    cfg.dim = dim;
    cfg.stage1_dim = 8;
    cfg.stage2_dim = 20;
    cfg.pca_iterations = 50;
    cfg.basis = BasisMode::PCA_CORPUS;
    LorvaneL2 pca(cfg);
    pca.build(rows.data(), 500);
    cfg.basis = BasisMode::RANDOM;
    LorvaneL2 rnd(cfg);
    rnd.build(rows.data(), 500);
    EXPECT_EQ(0, std::memcmp(I::P2(pca), I::P2(rnd), size_t(20) * dim * sizeof(float)));
    EXPECT_NE(0, std::memcmp(I::P1(pca), I::P1(rnd), size_t(8) * dim * sizeof(float)));
    // The stage-1 PCA basis is the function's own answer for seed + k.
    std::vector<float> rows_f(rows.begin(), rows.end());
    std::vector<float> want(8 * dim);
    ASSERT_TRUE(compute_pca_basis(rows_f.data(), 500, dim, 8, cfg.seed + 8, cfg.pca_sample, true, 50, want.data()));
    EXPECT_EQ(0, std::memcmp(I::P1(pca), want.data(), want.size() * sizeof(float)));
}

namespace {

// Largest |B B^T - I| over the k rows of B.
double orthonormality_error(const float* B, int k, int dim) {
    double worst = 0.0;
    for (int a = 0; a < k; ++a) {
        for (int b = 0; b < k; ++b) {
            double g = 0.0;
            for (int d = 0; d < dim; ++d) g += double(B[a * dim + d]) * double(B[b * dim + d]);
            worst = std::max(worst, std::fabs(g - (a == b ? 1.0 : 0.0)));
        }
    }
    return worst;
}

}  // namespace

TEST(Pca, DirectionsBeyondTheSampleRankStayOrthonormal) {
    // Samples of rank below k: the power iteration finds nothing left for the
    // last directions, which must still be orthonormal to the earlier ones.
    const int dim = 24, n = 600;
    std::vector<float> pixels = gaussian_floats(size_t(n) * dim, 12);
    for (int i = 0; i < n; ++i) {
        for (int d : {0, 7, 19}) pixels[size_t(i) * dim + d] = 0.0f;  // always-blank pixels: rank 21
    }
    std::vector<float> narrow(size_t(n) * dim, 0.0f);  // rank 5
    const std::vector<float> g = gaussian_floats(size_t(n) * 5, 13);
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < 5; ++d) narrow[size_t(i) * dim + d] = g[size_t(i) * 5 + d];
    // Rank 6 in directions that are no axes: the remainder after deflation is
    // rounding, not zero.
    std::vector<float> tilted(size_t(n) * dim, 0.0f);
    const std::vector<float> mix = gaussian_floats(size_t(6) * dim, 14);
    const std::vector<float> coef = gaussian_floats(size_t(n) * 6, 15);
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < 6; ++r)
            for (int d = 0; d < dim; ++d) tilted[size_t(i) * dim + d] += coef[size_t(i) * 6 + r] * mix[size_t(r) * dim + d];
    struct Case {
        const char* name;
        const std::vector<float>& rows;
        int k;
        bool normalize;
    };
    const Case cases[] = {{"blank pixels, k = dim", pixels, dim, true},
                          {"blank pixels, k = 22", pixels, 22, false},
                          {"rank 5, k = dim", narrow, dim, true},
                          {"rank 5, k = 8", narrow, 8, false},
                          {"tilted rank 6, k = dim", tilted, dim, true},
                          {"tilted rank 6, k = 10", tilted, 10, false}};
    for (const Case& c : cases) {
        std::vector<float> B(size_t(c.k) * dim);
        ASSERT_TRUE(compute_pca_basis(c.rows.data(), n, dim, c.k, 3, n, c.normalize, 100, B.data())) << c.name;
        EXPECT_LT(orthonormality_error(B.data(), c.k, dim), 2e-5) << c.name;
    }
}

TEST(Pca, StageAsWideAsTheRowsOverBlankPixelsLosesNoRecall) {
    // A stage-2 basis as wide as the rows, over rows with always-blank pixels:
    // its last directions lie beyond the sample's rank. Its bound is a bound
    // only when the basis is orthonormal; it must then rank at least as well
    // as a stage 2 that the rank covers.
    const int dim = 32, n = 3000;
    std::vector<uint8_t> rows = clustered_bytes(n, dim, 12, 21);
    for (int i = 0; i < n; ++i) {
        for (int d : {0, 1, 17}) rows[size_t(i) * dim + d] = 0;
    }
    const auto recall = [&](int stage2_dim) {
        Config cfg;
        cfg.dim = dim;
        cfg.basis = BasisMode::PCA_CORPUS;
        cfg.stage1_dim = 16;
        cfg.stage2_dim = stage2_dim;
        LorvaneL2 index(cfg);
        index.build(rows.data(), n);
        if (stage2_dim == dim) {
            EXPECT_LT(orthonormality_error(I::P2(index), dim, dim), 1e-5);
        }
        int hits = 0;
        for (int t = 0; t < 60; ++t) {
            const std::vector<float> q = query_near(rows, dim, (t * 71) % n, 100 + t);
            const std::vector<int32_t> got = index.search(q.data()).indices;
            for (int32_t id : index.search_exact(q.data()).indices) {
                hits += std::count(got.begin(), got.end(), id) > 0;
            }
        }
        return hits / 600.0;
    };
    EXPECT_GE(recall(dim), recall(dim - 4));
}
