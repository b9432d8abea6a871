// Index build: the int8 code rule, the projection dot product, row norms and
// residuals, the byte encoding of float rows, determinism, the float copy and
// failure behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "corpus_util.h"
#include "index/array_util.h"
#include "index/lorvane_l2.h"
#include "index/project2.h"
#include "index/projection.h"
#include "index/row_prep.h"
#include "internals.h"

using namespace taskel_lorvane;
using namespace taskel_lorvane_test;
using I = LorvaneL2Internals;

namespace {

// Two null pointers compare equal and null against non-null unequal, so arrays a configuration
// never allocates still compare.
template <class T>
bool same_bits(const T* a, const T* b, size_t count) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::memcmp(a, b, count * sizeof(T)) == 0;
}

// Every array the build writes, compared bit for bit.
void expect_same_arrays(const LorvaneL2& a, const LorvaneL2& b) {
    const Config& c = a.config();
    const size_t n = static_cast<size_t>(a.num_vectors());
    // s2 is 0 when stage2_dim is zero or negative, so stage-2 arrays are then compared over no
    // elements.
    const size_t s1 = static_cast<size_t>(c.stage1_dim), s2 = c.stage2_dim > 0 ? size_t(c.stage2_dim) : 0;
    ASSERT_EQ(a.num_vectors(), b.num_vectors());
    EXPECT_TRUE(same_bits(I::P1(a), I::P1(b), s1 * c.dim));
    EXPECT_TRUE(same_bits(I::P2(a), I::P2(b), s2 * c.dim));
    EXPECT_TRUE(same_bits(I::scale1(a), I::scale1(b), s1));
    EXPECT_TRUE(same_bits(I::scale2(a), I::scale2(b), s2));
    EXPECT_TRUE(same_bits(I::pr1_i8(a), I::pr1_i8(b), n * s1));
    EXPECT_TRUE(same_bits(I::pr2_i8(a), I::pr2_i8(b), n * s2));
    EXPECT_TRUE(same_bits(I::pr1_f(a), I::pr1_f(b), n * s1));
    EXPECT_TRUE(same_bits(I::pr2_f(a), I::pr2_f(b), n * s2));
    EXPECT_TRUE(same_bits(I::e1(a), I::e1(b), n));
    EXPECT_TRUE(same_bits(I::e2(a), I::e2(b), n));
    EXPECT_TRUE(same_bits(I::vn(a), I::vn(b), n));
    EXPECT_TRUE(same_bits(I::vn_eff(a), I::vn_eff(b), n));
}

}  // namespace

// Codes are p/s rounded half away from zero and clamped to [-128, 127]: 2.5 gives 3, 5/2 gives 3,
// 127.5 and 0.5/1e-10 saturate to 127, -130 to -128; the largest float below 0.5 expects 1, as the
// half added in float rounds that sum up to 1.0.
TEST(QuantizeInt8, HalvesAwayFromZeroOnTheFloatSum) {
    struct Case {
        float p, s;
        int expected;
    };
    const float below_half = std::nextafter(0.5f, 0.0f);
    const Case cases[] = {
        {0.0f, 1.0f, 0},      {-0.0f, 1.0f, 0},     {0.3f, 1.0f, 0},      {2.5f, 1.0f, 3},
        {-2.5f, 1.0f, -3},    {126.6f, 1.0f, 127},  {127.5f, 1.0f, 127},  {-128.4f, 1.0f, -128},
        {-130.0f, 1.0f, -128}, {below_half, 1.0f, 1}, {0.5f, 1e-10f, 127}, {-0.5f, 1e-10f, -128},
        {5.0f, 2.0f, 3},      {-1e30f, 1e-10f, -128},
    };
    for (const Case& c : cases) EXPECT_EQ(quantize_int8(c.p, c.s), c.expected) << c.p << " / " << c.s;
}

// The row kernel must match quantize_int8 element by element, covering signed zero, infinities,
// NaN, near-half values, tiny scales, 2000 random pairs and a short tail.
TEST(QuantizeInt8, RowKernelMatchesTheRule) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> p = {0.0f, -0.0f, 2.5f, -2.5f, 127.5f, -128.5f, 126.6f, -127.6f, 1e30f, -1e30f,
                            inf, -inf, nan, std::nextafter(0.5f, 0.0f), 0.5f, -0.5f, 3.0f, -3.0f};
    std::vector<float> s(p.size(), 1.0f);
    s[14] = s[15] = 1e-10f;
    const std::vector<float> g = gaussian_floats(4000, 77, 40.0f);
    for (size_t j = 0; j < g.size(); j += 2) {
        p.push_back(g[j]);
        // The added 1e-10 keeps every scale positive even when the Gaussian draw is 0.
        s.push_back(std::fabs(g[j + 1]) * 0.01f + 1e-10f);
    }
    p.resize(p.size() + 3, 1.25f);  // a tail that is not a multiple of eight
    s.resize(p.size(), 0.5f);
    std::vector<int8_t> out(p.size());
    quantize_row(p.data(), s.data(), static_cast<int>(p.size()), out.data());
    for (size_t j = 0; j < p.size(); ++j) ASSERT_EQ(out[j], quantize_int8(p[j], s[j])) << p[j] << " / " << s[j];
}

TEST(ProjectionDot, SumsFollowTheFixedOrder) {
    // Independent reference: eight fused lane sums, added left to right, then
    // four rounded products when at least four remain, then fused terms.
    const auto reference = [](const float* b, const float* x, int dim) {
        // E.g. dim 13: d8 is 8, each lane takes one fused product, five remain, so four rounded
        // products are added and then one fused term.
        const int d8 = dim / 8 * 8;
        float z[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int h = 0; h < d8; ++h) z[h % 8] = std::fma(b[h], x[h], z[h % 8]);
        float acc = 0.0f;
        if (d8 > 0) {
            acc = z[0];
            for (int i = 1; i < 8; ++i) acc += z[i];
        }
        int h = d8;
        if (dim - d8 >= 4) {
            for (int e = 0; e < 4; ++e, ++h) {
                // volatile forces the product to be rounded to float on its own before the
                // addition, so it cannot be fused into an fma.
                volatile float p = b[h] * x[h];
                acc += p;
            }
        }
        for (; h < dim; ++h) acc = std::fma(b[h], x[h], acc);
        return acc;
    };
    // Sizes below 8 (3, 5), exact multiples (8, 16), a tail of at least four (13) and a large odd
    // size (129).
    for (int dim : {5, 8, 13, 3, 16, 129}) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            const std::vector<float> b = gaussian_floats(dim, seed, 3.0f);
            const std::vector<float> x = gaussian_floats(dim, seed + 100, 5.0f);
            const float want = reference(b.data(), x.data(), dim);
            EXPECT_EQ(dot8(b.data(), x.data(), dim), want) << dim;
            // The multi-row form is bit-identical.
            std::vector<float> P;
            for (int r = 0; r < 5; ++r) P.insert(P.end(), b.begin(), b.end());
            float out[5];
            project_rows(P.data(), 5, x.data(), dim, out);
            for (float o : out) EXPECT_EQ(o, want) << dim;
            float outa[5], outb[5];
            project_rows2(P.data(), 5, x.data(), b.data(), dim, outa, outb);
            for (int r = 0; r < 5; ++r) {
                EXPECT_EQ(outa[r], want) << dim;
                // project_rows2's second output dots each row with the second vector, here b
                // itself.
                EXPECT_EQ(outb[r], reference(b.data(), b.data(), dim)) << dim;
            }
            // The byte sum of squares: eight fused partial sums over the first
            // 16*floor(dim/16) values, added in order onto 0, then fused terms.
            const int d16 = dim / 16 * 16;
            float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (int h = 0; h < d16; ++h) part[h % 8] = std::fma(x[h], x[h], part[h % 8]);
            float total = 0.0f;
            for (float v : part) total += v;
            for (int h = d16; h < dim; ++h) total = std::fma(x[h], x[h], total);
            EXPECT_EQ(byte_sum_squares(x.data(), dim), total) << dim;
        }
    }
}

// Float rows become owned bytes that rows_u8 points to: -1 gives 0, 0 gives 127, 1 gives 255; 2
// saturates to 255, -3 to 0, and NaN gives 0.
TEST(Build, FloatRowsAreEncodedAsTruncatedBytes) {
    Config cfg;
    cfg.dim = 6;
    cfg.stage1_dim = 2;
    cfg.stage2_dim = 0;
    LorvaneL2 idx(cfg);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float row[6] = {-1.0f, 0.0f, 1.0f, 2.0f, -3.0f, nan};
    idx.build_float32(row, 1);
    const uint8_t expected[6] = {0, 127, 255, 255, 0, 0};
    ASSERT_NE(I::owned_u8(idx), nullptr);
    EXPECT_EQ(I::rows_u8(idx), I::owned_u8(idx));
    for (int j = 0; j < 6; ++j) EXPECT_EQ(I::owned_u8(idx)[j], expected[j]) << j;
}

TEST(Build, RowNormsAndResiduals) {
    struct Case {
        Metric metric;
        bool normalize;
        QuantMode quant;
    };
    const Case cases[] = {
        {Metric::COSINE, true, QuantMode::INT8}, {Metric::L2, true, QuantMode::INT8},
        {Metric::COSINE, false, QuantMode::NONE}, {Metric::COSINE, true, QuantMode::NONE},
    };
    const int dim = 16;
    std::vector<uint8_t> rows = clustered_bytes(40, dim, 3, 7);
    // Two edge rows: the zero row has norm 0, the row of threes norm sqrt(9 * 16) = 12.
    std::fill(rows.begin(), rows.begin() + dim, 0);            // row 0: zeros
    std::fill(rows.begin() + dim, rows.begin() + 2 * dim, 3);  // row 1: all 3
    for (const Case& c : cases) {
        Config cfg;
        cfg.dim = dim;
        cfg.metric = c.metric;
        cfg.normalize_input = c.normalize;
        cfg.quant = c.quant;
        cfg.stage1_dim = dim;  // a full basis: the projection carries the whole row
        cfg.stage2_dim = 12;
        LorvaneL2 idx(cfg);
        idx.build(rows.data(), 40);
        // Only a normalised cosine index sets every effective norm to 1, the zero row included;
        // otherwise the effective norm is the raw norm.
        const bool normalized = c.metric == Metric::COSINE && c.normalize;
        EXPECT_EQ(I::vn(idx)[0], 0.0f);
        EXPECT_EQ(I::vn_eff(idx)[0], normalized ? 1.0f : 0.0f);
        EXPECT_EQ(I::vn(idx)[1], std::sqrt(9.0f * dim));
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(I::vn_eff(idx)[i], normalized ? 1.0f : I::vn(idx)[i]);
            for (const float* e : {I::e1(idx), I::e2(idx)}) {
                EXPECT_FALSE(std::isnan(e[i]));
                EXPECT_GE(e[i], 0.0f);
            }
            // Full basis: the residual is rounding only, except for the zero
            // row, whose effective norm 1 the projection does not capture.
            if (i == 0) {
                EXPECT_EQ(I::e1(idx)[0], normalized ? 1.0f : 0.0f);
            } else {
                // The tolerance scales with max(1, effective norm), so unit rows and raw byte
                // norms both get a fitting bound.
                EXPECT_LE(I::e1(idx)[i], 1e-2f * std::max(1.0f, I::vn_eff(idx)[i]));
            }
        }
    }
}

// A build over no rows still marks the index built, each scale falls back to 1e-10, and search
// returns nothing.
TEST(Build, EmptyCorpusIsBuilt) {
    Config cfg;
    cfg.dim = 8;
    cfg.stage1_dim = 4;
    cfg.stage2_dim = 6;
    LorvaneL2 idx(cfg);
    idx.build(nullptr, 0);
    EXPECT_TRUE(idx.built());
    EXPECT_EQ(idx.num_vectors(), 0);
    EXPECT_GE(idx.build_seconds(), 0.0);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(I::scale1(idx)[j], 1e-10f);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(I::scale2(idx)[j], 1e-10f);
    std::vector<float> q(8, 1.0f);
    EXPECT_TRUE(idx.search(q.data()).indices.empty());
}

// A stage2_dim of zero or below leaves every stage-2 array unallocated, while scan_int8 still
// gives stage 1 both int8 and float projections.
TEST(Build, NoStage2ArraysWithoutStage2) {
    for (int s2 : {0, -3}) {
        Config cfg;
        cfg.dim = 16;
        cfg.stage1_dim = 8;
        cfg.stage2_dim = s2;
        cfg.quant = QuantMode::NONE;
        cfg.scan_int8 = true;
        LorvaneL2 idx(cfg);
        const std::vector<uint8_t> rows = clustered_bytes(30, 16, 2, 3);
        idx.build(rows.data(), 30);
        EXPECT_EQ(I::P2(idx), nullptr);
        EXPECT_EQ(I::scale2(idx), nullptr);
        EXPECT_EQ(I::e2(idx), nullptr);
        EXPECT_EQ(I::pr2_f(idx), nullptr);
        EXPECT_EQ(I::pr2_i8(idx), nullptr);
        EXPECT_NE(I::pr1_i8(idx), nullptr);
        EXPECT_NE(I::pr1_f(idx), nullptr);
    }
}

// Builds with 1, 3 and 8 threads over 3001 rows, a count that neither 3 nor 8 divides, must write
// bit-identical arrays in each case.
TEST(Build, SameArraysForEveryThreadCount) {
    struct Case {
        Metric metric;
        QuantMode quant;
        bool scan_int8;
        BasisMode basis;
    };
    const Case cases[] = {
        {Metric::COSINE, QuantMode::INT8, false, BasisMode::RANDOM},
        {Metric::L2, QuantMode::NONE, false, BasisMode::RANDOM},
        {Metric::COSINE, QuantMode::NONE, true, BasisMode::PCA_CORPUS},
    };
    const int dim = 24, n = 3001;
    const std::vector<uint8_t> rows = clustered_bytes(n, dim, 9, 11);
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<LorvaneL2>> built;
        for (int threads : {1, 3, 8}) {
            Config cfg;
            cfg.dim = dim;
            cfg.stage1_dim = 8;
            cfg.stage2_dim = 20;
            cfg.metric = c.metric;
            cfg.quant = c.quant;
            cfg.scan_int8 = c.scan_int8;
            cfg.basis = c.basis;
            cfg.pca_iterations = 30;
            cfg.n_threads = threads;
            built.push_back(std::make_unique<LorvaneL2>(cfg));
            built.back()->build(rows.data(), n);
        }
        expect_same_arrays(*built[0], *built[1]);
        expect_same_arrays(*built[0], *built[2]);
    }
}

TEST(Build, ChunksAndCalibrationLimit) {
    // Row i repeats row i mod 100000: the calibration sees the same first
    // 100000 rows, and every row must be encoded exactly as its twin, across
    // the 500000-row chunk boundary and for every thread count.
    const int dim = 8, base = 100000, n = 600000;
    const std::vector<uint8_t> first = clustered_bytes(base, dim, 50, 5);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * dim);
    for (int i = 0; i < n; ++i) std::memcpy(&rows[size_t(i) * dim], &first[size_t(i % base) * dim], dim);
    Config cfg;
    cfg.dim = dim;
    cfg.stage1_dim = 4;
    cfg.stage2_dim = 6;
    cfg.n_threads = 3;
    LorvaneL2 big(cfg);
    // big uses 3 threads and small 8, so the row checks also cover thread independence.
    big.build(rows.data(), n);
    cfg.n_threads = 8;
    LorvaneL2 small(cfg);
    small.build(first.data(), base);
    // The scales come only from the first 100000 rows, which both builds share.
    EXPECT_TRUE(same_bits(I::scale1(big), I::scale1(small), 4));
    EXPECT_TRUE(same_bits(I::scale2(big), I::scale2(small), 6));
    for (int i = 0; i < n; i += 1) {
        const int twin = i % base;
        ASSERT_TRUE(same_bits(I::pr1_i8(big) + size_t(i) * 4, I::pr1_i8(small) + size_t(twin) * 4, 4)) << i;
        ASSERT_TRUE(same_bits(I::pr2_i8(big) + size_t(i) * 6, I::pr2_i8(small) + size_t(twin) * 6, 6)) << i;
        ASSERT_EQ(I::e1(big)[i], I::e1(small)[twin]) << i;
        ASSERT_EQ(I::e2(big)[i], I::e2(small)[twin]) << i;
    }
    // Rows past the first 100000 whose codes the sampled scales hold do not
    // move them (here unit rows, all 255, of a cosine index).
    std::vector<uint8_t> more(first);
    // The appended rows are all 255.
    more.resize(static_cast<size_t>(base + 5000) * dim, 255);
    LorvaneL2 extra(cfg);
    extra.build(more.data(), base + 5000);
    EXPECT_TRUE(same_bits(I::scale1(extra), I::scale1(small), 4));
    EXPECT_TRUE(same_bits(I::scale2(extra), I::scale2(small), 6));
}

// Every code stands for its projection to within half a scale: a stage whose
// sampled scales would clamp a code (in every case here) takes the scales of
// its largest projection over every row instead.
TEST(Build, CodesCoverEveryRowsProjection) {
    struct Case {
        const char* name;
        Metric metric;
        QuantMode quant;
        bool floats;  // build_float32 (codes from the float rows, scales from their bytes)
        int n, dim, s1, s2;
    };
    const Case cases[] = {
        {"int8 rows past the sample", Metric::L2, QuantMode::INT8, false, 100010, 16, 16, 0},
        {"int8 two stages", Metric::L2, QuantMode::INT8, false, 100010, 16, 6, 12},
        {"scan codes of float rows", Metric::COSINE, QuantMode::NONE, true, 200, 8, 8, 0},
        {"scan codes of float rows, two stages", Metric::COSINE, QuantMode::NONE, true, 2000, 8, 4, 6},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.dim = c.dim;
        cfg.metric = c.metric;
        cfg.quant = c.quant;
        cfg.scan_int8 = true;
        cfg.stage1_dim = c.s1;
        cfg.stage2_dim = c.s2;
        LorvaneL2 idx(cfg);
        // Small rows first, then rows far beyond them.
        std::vector<uint8_t> bytes(size_t(c.n) * c.dim, 0);
        std::vector<float> floats = gaussian_floats(size_t(c.n) * c.dim, 3, 0.5f);
        std::mt19937 rng(1);
        // The last ten byte rows are random while the rest stay zero, and all float rows but the
        // last ten shrink by 0.001, so the largest projections lie beyond the other rows.
        for (size_t v = size_t(c.n - 10) * c.dim; v < bytes.size(); ++v) bytes[v] = uint8_t(rng() % 256);
        for (size_t v = 0; v < size_t(std::max(0, c.n - 10)) * c.dim; ++v) floats[v] *= 0.001f;
        if (c.floats) {
            idx.build_float32(floats.data(), c.n);
        } else {
            idx.build(bytes.data(), c.n);
        }
        // Only float rows without int8 quantisation are checked from the floats; otherwise the
        // check projects the bytes the index read, its own encoding when built from floats.
        const bool float_path = c.floats && c.quant == QuantMode::NONE;
        const bool normalize = c.metric == Metric::COSINE;
        const auto check = [&](const float* P, int s, const float* scale, const int8_t* codes) {
            std::vector<float> hi(s, 0.0f), x(c.dim), p(s);
            bool clamped = false;
            for (int i = 0; i < c.n; ++i) {
                const float* row = x.data();
                if (float_path) {
                    float ss;
                    row = prepare_float_row(floats.data() + size_t(i) * c.dim, c.dim, normalize, x.data(), &ss);
                } else {
                    const uint8_t* b = c.floats ? I::owned_u8(idx) : bytes.data();
                    prepare_byte_row(b + size_t(i) * c.dim, c.dim, normalize, x.data());
                }
                project_rows(P, s, row, c.dim, p.data());
                for (int j = 0; j < s; ++j) {
                    hi[j] = std::max(hi[j], std::fabs(p[j]));
                    const float err = std::fabs(p[j] - float(codes[size_t(i) * s + j]) * scale[j]);
                    // A code counts as clamped when its dequantised value is more than half a
                    // scale from the projection; the 1e-5 relative slack absorbs float rounding.
                    clamped = clamped || err > 0.5f * scale[j] * (1.0f + 1e-5f);
                }
            }
            EXPECT_FALSE(clamped) << c.name;
            // Each scale must be scale_of_max of that component's largest absolute projection over
            // all rows.
            for (int j = 0; j < s; ++j) EXPECT_EQ(scale[j], scale_of_max(hi[j])) << c.name << " " << j;
        };
        check(I::P1(idx), c.s1, I::scale1(idx), I::pr1_i8(idx));
        if (c.s2 > 0) check(I::P2(idx), c.s2, I::scale2(idx), I::pr2_i8(idx));
    }
}

TEST(Build, FloatCopyAlwaysDescribesTheBuiltRows) {
    const int dim = 16;
    Config cfg;
    cfg.dim = dim;
    cfg.stage1_dim = 8;
    cfg.stage2_dim = 12;
    cfg.quant = QuantMode::NONE;
    LorvaneL2 idx(cfg);
    const std::vector<float> small = gaussian_floats(20 * dim, 1, 0.4f);
    const std::vector<float> large = gaussian_floats(300 * dim, 2, 0.4f);
    idx.build_float32(small.data(), 20);
    // A larger second float build must replace the copy, so its count and contents equal the 300
    // new rows.
    idx.build_float32(large.data(), 300);  // more rows than the earlier copy
    ASSERT_EQ(I::rows_f32_count(idx), 300);
    EXPECT_TRUE(same_bits(I::rows_f32(idx), large.data(), large.size()));

    // A build from caller bytes drops the float copy: it must give exactly
    // what a fresh index gives from those bytes.
    const std::vector<uint8_t> bytes = clustered_bytes(50, dim, 3, 9);
    idx.build(bytes.data(), 50);
    // After a byte build the float copy is gone and every array matches a fresh index built from
    // the same bytes.
    EXPECT_EQ(I::rows_f32(idx), nullptr);
    LorvaneL2 fresh(cfg);
    fresh.build(bytes.data(), 50);
    expect_same_arrays(idx, fresh);

    // A PCA build from bytes after build_float32 makes its own copy of these bytes.
    Config pca = cfg;
    pca.basis = BasisMode::PCA_CORPUS;
    pca.pca_iterations = 20;
    LorvaneL2 p(pca);
    p.build_float32(large.data(), 300);
    p.build(bytes.data(), 50);
    ASSERT_EQ(I::rows_f32_count(p), 50);
    // The PCA build's copy holds each caller byte converted to float.
    for (size_t j = 0; j < bytes.size(); ++j) ASSERT_EQ(I::rows_f32(p)[j], static_cast<float>(bytes[j]));
    LorvaneL2 pfresh(pca);
    pfresh.build(bytes.data(), 50);
    expect_same_arrays(p, pfresh);
}

TEST(Build, FailedBuildLeavesIndexUnbuilt) {
    const int dim = 8;
    Config cfg;
    cfg.dim = dim;
    cfg.stage1_dim = 4;
    cfg.stage2_dim = 6;
    LorvaneL2 idx(cfg);
    const std::vector<uint8_t> rows = clustered_bytes(30, dim, 2, 4);
    idx.build(rows.data(), 30);
    ASSERT_TRUE(idx.built());
    // A count of -1 throws bad_array_new_length and leaves the index unbuilt, so search returns
    // nothing until the next good build restores 10 results.
    EXPECT_THROW(idx.build(rows.data(), -1), std::bad_array_new_length);
    EXPECT_FALSE(idx.built());
    std::vector<float> q(dim, 1.0f);
    EXPECT_TRUE(idx.search(q.data()).indices.empty());
    idx.build(rows.data(), 30);
    EXPECT_EQ(idx.search(q.data()).indices.size(), 10u);

    // A basis too large to allocate: nothing points to released memory.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts on oversized allocations instead of throwing";
#endif
    Config huge;
    huge.dim = 1 << 17;  // 2^47 floats: beyond any address space
    huge.stage1_dim = 1 << 30;
    huge.stage2_dim = 0;
    LorvaneL2 h(huge);
    std::vector<uint8_t> one(huge.dim, 1);
    // The failed basis allocation throws bad_alloc, the index stays unbuilt and P1 is null.
    EXPECT_THROW(h.build(one.data(), 1), std::bad_alloc);
    EXPECT_FALSE(h.built());
    EXPECT_EQ(I::P1(h), nullptr);
}

TEST(OwnedArrays, AlignmentAndRefusedSizes) {
    float* small = new_array<float>(3);
    int8_t* big = new_array<int8_t>(int64_t(5) << 20);
    int8_t* none = new_array<int8_t>(0);
    // Small arrays are 64-byte aligned and a 5 MiB array is aligned to 2 MiB; a zero count still
    // gives a non-null pointer.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % (uintptr_t(2) << 20), 0u);
    EXPECT_NE(none, nullptr);
    big[(int64_t(5) << 20) - 1] = 1;  // the whole count is usable
    release_array(small);
    release_array(big);
    release_array(none);
    // release_array frees the array and sets the caller's pointer to null.
    EXPECT_EQ(small, nullptr);
    // A negative count and a count whose byte size overflows throw bad_array_new_length.
    EXPECT_THROW(new_array<float>(-1), std::bad_array_new_length);
    EXPECT_THROW(new_array<float>(INT64_MAX), std::bad_array_new_length);
    // A size whose rounding up to a whole huge page would wrap around: refused
    // before anything is allocated.
    EXPECT_THROW(new_array<float>(static_cast<int64_t>(SIZE_MAX / 4)), std::bad_alloc);
}
