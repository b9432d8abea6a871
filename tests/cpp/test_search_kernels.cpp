// The search's wide kernels against their one-row forms, the fused selection
// against a full sort, and the two-stage search against a selection built
// directly from ub_raw and exact_score.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "corpus_util.h"
#include "index/band_select.h"
#include "index/group_scan.h"
#include "index/lorvane_l2.h"
#include "index/query.h"
#include "index/select.h"
#include "internals.h"

using namespace taskel_lorvane;
using namespace taskel_lorvane_test;
using I = LorvaneL2Internals;

namespace {

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Weights spread over many binades, so that any change in the order of the
// additions shows in the last bits.
std::vector<float> wild_weights(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> ex(-12, 12);
    std::vector<float> w(count);
    for (float& x : w) x = std::ldexp(mant(rng), ex(rng));
    return w;
}

}  // namespace

TEST(SearchKernels, EightRowDotsMatchOneRow) {
    std::mt19937 rng(11);
    for (int s : {0, 8, 16, 64, 128, 256}) {
        const std::vector<float> w = wild_weights(static_cast<size_t>(s) + 8, 3 + s);
        std::vector<int8_t> codes(static_cast<size_t>(8) * s + 8);
        for (int8_t& c : codes) c = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
        const std::vector<float> f = wild_weights(static_cast<size_t>(8) * s + 8, 17 + s);
        alignas(32) float got_c[8], got_f[8], got_rc[8], got_rf[8];
        _mm256_store_ps(got_c, stage_dot8(codes.data(), w.data(), s));
        _mm256_store_ps(got_f, stage_dot8(f.data(), w.data(), s));
        // Rows in another order, through pointers.
        const int perm[8] = {5, 2, 7, 0, 3, 6, 1, 4};
        const int8_t* cr[8];
        const float* fr[8];
        for (int r = 0; r < 8; ++r) {
            cr[r] = codes.data() + static_cast<size_t>(perm[r]) * s;
            fr[r] = f.data() + static_cast<size_t>(perm[r]) * s;
        }
        _mm256_store_ps(got_rc, stage_dot8_rows(cr, w.data(), s));
        _mm256_store_ps(got_rf, stage_dot8_rows(fr, w.data(), s));
        for (int r = 0; r < 8; ++r) {
            const float want_c = code_dot(codes.data() + static_cast<size_t>(r) * s, w.data(), s);
            const float want_f = float_dot(f.data() + static_cast<size_t>(r) * s, w.data(), s);
            EXPECT_EQ(bits_of(got_c[r]), bits_of(want_c)) << s << " " << r;
            EXPECT_EQ(bits_of(got_f[r]), bits_of(want_f)) << s << " " << r;
            EXPECT_EQ(bits_of(got_rc[r]), bits_of(code_dot(cr[r], w.data(), s))) << s << " " << r;
            EXPECT_EQ(bits_of(got_rf[r]), bits_of(float_dot(fr[r], w.data(), s))) << s << " " << r;
        }
    }
}

TEST(SearchKernels, OrderBitsOfEightMatchOne) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[16] = {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, nan, -nan,
                              1e-45f, -1e-45f, 3.4e38f, -3.4e38f, 0.75f, -0.999f, 1e-30f, 123.5f};
    for (int half = 0; half < 2; ++half) {
        alignas(32) uint32_t got[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(got), order_bits8(_mm256_loadu_ps(values + 8 * half)));
        for (int r = 0; r < 8; ++r) EXPECT_EQ(got[r], order_bits(values[8 * half + r])) << values[8 * half + r];
    }
}

// The sixteen-row grouped scan against the one-row key: every row's pair for
// every query, bit for bit, kept in row order; and a sink too small for its
// rows reports the overflow instead of writing past its buffer.
TEST(SearchKernels, GroupScanOfSixteenRowsMatchesOneRowKeys) {
    if (!wide_group_scan_available()) GTEST_SKIP() << "no AVX-512 here";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(8);
    for (int s1 : {8, 24, 64, 72, 256}) {
        for (int nq : {1, 3, 8, 11, 16}) {
            for (bool l2 : {false, true}) {
                const int64_t n = 96;
                std::vector<int8_t> codes(static_cast<size_t>(n) * s1);
                for (int8_t& c : codes) c = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
                for (int j = 0; j < s1; ++j) codes[j] = (j % 2) ? 127 : -128;  // the extremes in row 0
                std::vector<float> e1(n), vn(n);
                std::uniform_real_distribution<float> u(0.0f, 4.0f);
                for (int64_t i = 0; i < n; ++i) {
                    e1[i] = u(rng);
                    vn[i] = u(rng);
                }
                e1[17] = nan;  // a NaN key
                const std::vector<float> w = wild_weights(static_cast<size_t>(GroupQueries::kMaxGroup) * 256, 5 + s1);
                float qr[16], qm[16], qn2[16];
                for (int g = 0; g < 16; ++g) {
                    qr[g] = u(rng);
                    qm[g] = u(rng) - 2.0f;
                    qn2[g] = u(rng) * 10.0f;
                }
                const float eps = 1e-5f;
                GroupQueries gq;
                gq.nq = nq;
                gq.w = w.data();
                gq.w_stride = 256;
                gq.qr = qr;
                gq.qm = qm;
                gq.qn2 = qn2;
                // Query g's pairs in row order, from the one-row forms.
                std::vector<std::vector<PackedPair>> want(nq);
                for (int g = 0; g < nq; ++g) {
                    for (int64_t i = 0; i < n; ++i) {
                        const float ub = bound_from_dot(code_dot(codes.data() + i * s1, w.data() + g * 256, s1), e1[i],
                                                        qr[g], qm[g], eps);
                        want[g].push_back(pack_pair(l2 ? l2_key(ub, vn[i], qn2[g]) : -ub, static_cast<int32_t>(i)));
                    }
                }
                for (int cut : {0, 1, 2}) {
                    // Sinks keeping every pair, about half of them, or with room for 20 only.
                    std::vector<std::vector<PackedPair>> bufs(nq, std::vector<PackedPair>(n + 16));
                    std::vector<BandSink> sinks;
                    std::vector<PackedPair> hi(nq);
                    for (int g = 0; g < nq; ++g) {
                        std::vector<PackedPair> sorted = want[g];
                        std::sort(sorted.begin(), sorted.end());
                        hi[g] = cut == 1 ? sorted[n / 2] : ~PackedPair(0);
                        sinks.emplace_back(hi[g], 0u, 22, bufs[g].data(), cut == 2 ? 20 : n + 16);
                    }
                    std::vector<BandSink*> ptrs;
                    for (BandSink& sk : sinks) ptrs.push_back(&sk);
                    std::vector<int64_t> nans(nq, 0);
                    // Two calls, as the chunked scan makes them, one fetching
                    // the kept rows of another stage.
                    KeptRows other;
                    other.rows = reinterpret_cast<const char*>(codes.data());
                    other.row_bytes = s1;
                    other.e = e1.data();
                    other.vn = vn.data();
                    group_scan_codes16(codes.data(), s1, e1.data(), l2 ? vn.data() : nullptr, 0, 32, gq, eps,
                                       ptrs.data(), nans.data(), KeptRows{});
                    group_scan_codes16(codes.data(), s1, e1.data(), l2 ? vn.data() : nullptr, 32, n, gq, eps,
                                       ptrs.data(), nans.data(), other);
                    for (int g = 0; g < nq; ++g) {
                        std::vector<PackedPair> kept;
                        for (PackedPair pr : want[g])
                            if ((pr >> 32) <= (hi[g] >> 32)) kept.push_back(pr);
                        const std::string what = std::to_string(s1) + " " + std::to_string(nq) + " " +
                                                 std::to_string(l2) + " " + std::to_string(cut) + " " +
                                                 std::to_string(g);
                        EXPECT_EQ(nans[g], 1) << what;
                        if (cut == 2) {
                            EXPECT_TRUE(sinks[g].overflow()) << what;
                            ASSERT_EQ(sinks[g].count(), 20) << what;
                            kept.resize(20);
                        } else {
                            EXPECT_FALSE(sinks[g].overflow()) << what;
                        }
                        ASSERT_EQ(sinks[g].count(), static_cast<int64_t>(kept.size())) << what;
                        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sinks[g].data())) << what;
                    }
                }
                // Every third row, copied together, gives those rows' pairs.
                const SampleRows sample = copy_sample_rows(codes.data(), s1, e1.data(), l2 ? vn.data() : nullptr,
                                                           n / 3, 3, 2);
                std::vector<std::vector<PackedPair>> got(nq, std::vector<PackedPair>(n / 3));
                std::vector<PackedPair*> outs;
                for (auto& v : got) outs.push_back(v.data());
                ASSERT_EQ(group_sample_codes16(sample, gq, eps, outs.data()), n / 3);
                for (int g = 0; g < nq; ++g) {
                    for (int64_t j = 0; j < n / 3; ++j) EXPECT_EQ(got[g][j], want[g][j * 3]) << s1 << " " << g;
                }
            }
        }
    }
}

// The batch's sixteen-row stage keys of scattered rows against the one-row
// bound and key, for rows in any order and repeated.
TEST(SearchKernels, StageKeysOfSixteenRowsMatchOneRow) {
    if (!wide_group_scan_available()) GTEST_SKIP() << "no AVX-512 here";
    std::mt19937 rng(12);
    for (int s : {8, 64, 128, 200}) {
        const int64_t n = 300;
        std::vector<int8_t> codes(static_cast<size_t>(n) * s);
        for (int8_t& c : codes) c = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
        std::vector<float> e(n), vn(n);
        std::uniform_real_distribution<float> u(0.0f, 3.0f);
        for (int64_t i = 0; i < n; ++i) {
            e[i] = u(rng);
            vn[i] = u(rng);
        }
        const std::vector<float> w = wild_weights(static_cast<size_t>(s), 70 + s);
        for (bool l2 : {false, true}) {
            const float qn2 = 9.0f;
            const StageRows rows{codes.data(), nullptr, s, e.data(), w.data(), 1.75f, -0.5f, 1e-5f};
            for (int64_t count : {0, 15, 16, 47}) {
                std::vector<PackedPair> pairs(count), out(count, 0);
                for (int64_t p = 0; p < count; ++p) {
                    pairs[p] = (PackedPair(rng()) << 32) | static_cast<uint32_t>(p % 7 == 3 ? 5 : rng() % n);
                }
                const int64_t done =
                    stage_keys_codes16(rows, l2 ? vn.data() : nullptr, qn2, pairs.data(), count, out.data());
                ASSERT_EQ(done, count / 16 * 16);
                for (int64_t p = 0; p < done; ++p) {
                    const int32_t id = pair_id(pairs[p]);
                    const float ub = rows.bound(id);
                    EXPECT_EQ(out[p], pack_pair(l2 ? l2_key(ub, vn[id], qn2) : -ub, id)) << s << " " << l2 << " " << p;
                }
            }
        }
    }
}

// A batch's selection carries one value per kept pair to the pairs it takes
// below the boundary bin, and those pairs come first in its output; into
// separate arrays or in place over the kept pairs and the values.
TEST(SearchKernels, BandSoloCarriesSideValues) {
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const int64_t n = 40000, m = 2000;
    std::vector<PackedPair> all(n);
    for (int64_t i = 0; i < n; ++i) all[i] = pack_pair(g(rng), static_cast<int32_t>(i));
    std::vector<PackedPair> want(all);
    std::nth_element(want.begin(), want.begin() + m, want.end());
    want.resize(m);
    std::sort(want.begin(), want.end());
    for (bool in_place : {false, true}) {
        BandSolo band;
        band.start(n, m);
        for (int64_t j = 0; j < band.ranks().ns; ++j) band.sample()[j] = all[j * band.ranks().stride];
        BandSink& sink = band.open(n);
        for (int64_t i = 0; i < n; ++i) {
            sink.offer(all[i]);
            if (i % 5000 == 0) band.tally_new();  // counted in pieces, as the batch does
        }
        std::vector<PackedPair> side(sink.count());
        for (int64_t p = 0; p < sink.count(); ++p) side[p] = sink.data()[p] * 3 + 1;
        std::vector<PackedPair> out_buf(m), side_buf(m, 0);
        PackedPair* out = in_place ? band.kept() : out_buf.data();
        PackedPair* side_out = in_place ? side.data() : side_buf.data();
        ASSERT_TRUE(band.finish(out, side.data(), side_out)) << in_place;
        ASSERT_GT(band.taken(), 0);
        ASSERT_LE(band.taken(), m);
        for (int64_t j = 0; j < band.taken(); ++j) ASSERT_EQ(side_out[j], out[j] * 3 + 1) << j << " " << in_place;
        std::vector<PackedPair> got(out, out + m);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << in_place;
    }
}

TEST(SearchKernels, BandSelectionIsTheSmallestSet) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int64_t n = 50000;
    std::mt19937 rng(21);
    struct Case {
        const char* name;
        std::vector<float> keys;
    };
    std::vector<Case> cases;
    {
        std::vector<float> k(n);
        std::normal_distribution<float> g(0.0f, 1.0f);
        for (float& x : k) x = g(rng);
        cases.push_back({"gaussian", k});
    }
    {
        std::vector<float> k(n);
        for (float& x : k) x = static_cast<float>(rng() % 7);  // few values, many ties
        for (int64_t i = 0; i < n; i += 89) k[i] = nan;
        k[5] = -0.0f;
        cases.push_back({"ties", k});
    }
    {
        // The sampled positions hold the smallest keys: the band is far off.
        std::vector<float> k(n, 100.0f);
        for (int64_t i = 0; i < n; i += 12) k[i] = -static_cast<float>(i);
        cases.push_back({"skewed", k});
    }
    {
        // Almost every key equals the band's top key: the buffers fill up.
        std::vector<float> k(n, 1.0f);
        for (int64_t i = 3; i < n; i += 997) k[i] = 0.5f;
        cases.push_back({"flat", k});
    }
    BandScratch scratch;
    for (const Case& c : cases) {
        std::vector<PackedPair> all(n);
        for (int64_t i = 0; i < n; ++i) all[i] = pack_pair(c.keys[i], static_cast<int32_t>(i));
        std::vector<PackedPair> want(all);
        std::sort(want.begin(), want.end());
        for (int64_t m : {int64_t(1), int64_t(40), int64_t(2500), int64_t(12000)}) {
            // The output of the first team that succeeds, in its order: every
            // team writes the same order.
            std::vector<PackedPair> order[3];
            for (int threads : {1, 3, 8}) {
              // Pairs offered one at a time, or eight rows at a time in both
              // forms the scans use (the tail of each block one at a time).
              for (int wide : {0, 1, 2}) {
                std::vector<PackedPair> stored(n, 0), got(m, 0);
                const auto sample = [&](int64_t i) { return all[i]; };
                const auto fill = [&](int64_t b, int64_t e, BandSink& sink, int) {
                    int64_t i = b;
                    for (; wide && i + 8 <= e; i += 8) {
                        alignas(32) uint32_t bits[8];
                        for (int r = 0; r < 8; ++r) {
                            stored[i + r] = all[i + r];
                            bits[r] = static_cast<uint32_t>(all[i + r] >> 32);
                        }
                        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(bits));
                        if (wide == 1) {
                            sink.offer8(v, i);
                        } else {
                            sink.offer8_branchless(v, i);
                        }
                    }
                    for (; i < e; ++i) {
                        stored[i] = all[i];
                        sink.offer(all[i]);
                    }
                };
                // A smaller sample (a wider band) for the eight-lane forms.
                const int64_t max_sample = wide == 2 ? 512 : kBandSample;
                const bool ok =
                    band_select(n, m, threads, sample, fill, scratch, got.data(), [](int64_t) {}, max_sample);
                ASSERT_EQ(stored, all) << c.name;
                if (!ok) {
                    std::nth_element(stored.begin(), stored.begin() + m, stored.end());
                    got.assign(stored.begin(), stored.begin() + m);
                } else if (order[wide].empty()) {
                    order[wide] = got;
                } else {
                    EXPECT_EQ(got, order[wide]) << c.name << " " << m << " " << threads << " " << wide;
                }
                std::sort(got.begin(), got.end());
                ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
                    << c.name << " " << m << " " << threads << " " << wide;
                if (std::string(c.name) == "gaussian") {
                    EXPECT_TRUE(ok) << m << " " << threads;
                }
              }
            }
        }
    }
}

// The two-stage search against the selection it must return, built here from
// ub_raw and exact_score with full sorts.
TEST(SearchKernels, TwoStageSearchMatchesDirectSelection) {
    const int dim = 32, n = 40000;
    const std::vector<uint8_t> rows = clustered_bytes(n, dim, 40, 77);
    struct Case {
        Metric metric;
        QuantMode quant;
        int s1, s2;
        int k = 10;
        double k1_fraction = 0.05, k2_fraction = 0.01;
    };
    // The last two take the k-th result from the far end of a small pool, so
    // that more rows escape the bound than survive stage 1.
    const Case cases[] = {{Metric::COSINE, QuantMode::INT8, 8, 16}, {Metric::L2, QuantMode::INT8, 16, 24},
                          {Metric::COSINE, QuantMode::NONE, 8, 16}, {Metric::L2, QuantMode::NONE, 6, 10},
                          {Metric::COSINE, QuantMode::INT8, 5, 0},  {Metric::COSINE, QuantMode::INT8, 8, 16, 200, 0.01, 0.005},
                          {Metric::L2, QuantMode::INT8, 8, 0, 400, 0.01, 0.005}};
    for (const Case& c : cases) {
        for (int threads : {1, 4}) {
            Config cfg;
            cfg.dim = dim;
            cfg.metric = c.metric;
            cfg.quant = c.quant;
            cfg.stage1_dim = c.s1;
            cfg.stage2_dim = c.s2;
            cfg.n_threads = threads;
            cfg.k = c.k;
            cfg.k1_fraction = c.k1_fraction;
            cfg.k2_fraction = c.k2_fraction;
            LorvaneL2 idx(cfg);
            idx.build(rows.data(), n);
            const bool is_l2 = c.metric == Metric::L2;
            const bool normalize = !is_l2;
            const bool codes = I::bounds_from_codes(idx);
            const float* vn_eff = I::vn_eff(idx);
            // A batch (whose queries may share one stage-1 pass) equals the
            // single searches.
            std::vector<float> batch_q;
            for (int qi = 0; qi < 40; ++qi) {
                const std::vector<float> q = query_near(rows, dim, qi * 997, 100 + qi);
                batch_q.insert(batch_q.end(), q.begin(), q.end());
            }
            const std::vector<int32_t> table = idx.search_batch(batch_q.data(), 40, cfg.k);
            for (int qi = 0; qi < 40; ++qi) {
                const SearchResult r = idx.search(batch_q.data() + qi * dim, {}, false);
                ASSERT_EQ(static_cast<int>(r.indices.size()), cfg.k);
                EXPECT_TRUE(std::equal(r.indices.begin(), r.indices.end(), table.begin() + qi * cfg.k))
                    << c.s1 << " " << threads << " " << qi;
            }
            for (int qi = 0; qi < 4; ++qi) {
                const std::vector<float> q = query_near(rows, dim, 1000 + qi * 4000, 5 + qi);
                std::vector<float> copy(dim);
                float qn2 = 0.0f;
                const float* qp = prepare_query(q.data(), dim, {}, normalize, copy.data(), &qn2);
                std::vector<float> pq1(256), pq2(256);
                float qr1, qm1, qr2 = 0, qm2 = 0;
                stage_query(I::P1(idx), c.s1, qp, dim, qn2, I::scale1(idx), codes, pq1.data(), &qr1, &qm1);
                if (c.s2 > 0) {
                    stage_query(I::P2(idx), c.s2, qp, dim, qn2, I::scale2(idx), codes, pq2.data(), &qr2, &qm2);
                }
                const auto key = [&](float ub, int32_t i) {
                    return pack_pair(is_l2 ? l2_key(ub, vn_eff[i], qn2) : -ub, i);
                };
                std::vector<PackedPair> k1s(n);
                std::vector<float> ubs(n);
                for (int32_t i = 0; i < n; ++i) {
                    ubs[i] = idx.ub_raw(i, 1, pq1.data(), qr1, qm1);
                    k1s[i] = key(ubs[i], i);
                }
                std::sort(k1s.begin(), k1s.end());
                const int64_t k1 = std::max<int64_t>(cfg.k1_min, static_cast<int64_t>(n * cfg.k1_fraction));
                std::vector<PackedPair> pool;
                int64_t k2 = k1;
                if (c.s2 > 0) {
                    for (int64_t j = 0; j < k1; ++j) {
                        const int32_t id = pair_id(k1s[j]);
                        pool.push_back(key(idx.ub_raw(id, 2, pq2.data(), qr2, qm2), id));
                    }
                    std::sort(pool.begin(), pool.end());
                    k2 = std::min<int64_t>(k1, std::min<int64_t>(cfg.k2_max, std::max<int64_t>(
                                                                              cfg.k2_min, int64_t(n * cfg.k2_fraction))));
                    pool.resize(k2);
                } else {
                    pool.assign(k1s.begin(), k1s.begin() + k1);
                }
                std::vector<PackedPair> scored;
                for (PackedPair p : pool) {
                    const float s = idx.exact_score(pair_id(p), q.data());
                    scored.push_back(pack_pair(is_l2 ? s : -s, pair_id(p)));
                }
                std::sort(scored.begin(), scored.end());
                std::vector<int32_t> want;
                for (int j = 0; j < cfg.k; ++j) want.push_back(pair_id(scored[j]));
                const float thr = idx.exact_score(want.back(), q.data());
                // Rows the bound excludes, but the answer's; the test must
                // not lose more than a sliver of the rows whose key is merely
                // past the threshold.
                const BoundExclusion excl(is_l2, normalize, I::exclusion_basis(idx),
                                          ExclusionQuery{thr, qn2, qr1, codes ? qm1 : 0.0f, I::bound_eps(idx)});
                int64_t pruned = 0, above = 0;
                for (int32_t i = 0; i < n; ++i) {
                    const float k1key = is_l2 ? l2_key(ubs[i], vn_eff[i], qn2) : -ubs[i];
                    if (std::find(want.begin(), want.end(), i) != want.end()) continue;
                    pruned += excl.excluded(order_bits(k1key), vn_eff, I::e1(idx), i) ? 1 : 0;
                    above += is_l2 ? (k1key > thr) : (ubs[i] < thr);
                }
                EXPECT_LE(pruned, above);
                EXPECT_GE(pruned, above - above / 100) << c.s1 << " " << qi;
                if (c.k > 10) {
                    EXPECT_GT(n - pruned, k1) << "the case must let more rows escape than survive";
                }
                for (bool audit : {false, true}) {
                    const SearchResult r = idx.search(q.data(), {}, audit);
                    EXPECT_EQ(r.k1, k1);
                    EXPECT_EQ(r.k2, k2);
                    EXPECT_EQ(r.indices, want) << c.s1 << " " << threads << " " << qi;
                    EXPECT_EQ(r.pruned_by_bound, pruned) << c.s1 << " " << threads << " " << qi;
                    if (audit) {
                        ASSERT_EQ(static_cast<int64_t>(r.audit_ubs.size()), pruned);
                        for (size_t m = 0; m < r.audit_ids.size(); ++m) {
                            EXPECT_EQ(bits_of(r.audit_ubs[m]), bits_of(ubs[r.audit_ids[m]]));
                        }
                    }
                }
            }
        }
    }
}

// A batch makes the stage-2 cut from its kept pairs itself, with a band of its
// own; where thousands of copies of one row survive stage 1, their stage-2
// keys tie, that band overflows, and the batch must go the single search's way
// with the same ids.
TEST(SearchKernels, BatchMatchesSingleWhenStageTwoKeysTie) {
    const int dim = 32, n = 40000;
    std::vector<uint8_t> rows = clustered_bytes(n, dim, 40, 78);
    for (int i = 1000; i < 4000; ++i) std::copy(rows.begin(), rows.begin() + dim, rows.begin() + i * dim);
    for (Metric metric : {Metric::COSINE, Metric::L2}) {
        Config cfg;
        cfg.dim = dim;
        cfg.metric = metric;
        cfg.stage1_dim = 16;
        cfg.stage2_dim = 24;
        cfg.n_threads = 1;  // groups of six queries, mixing both kinds
        LorvaneL2 idx(cfg);
        idx.build(rows.data(), n);
        std::vector<float> qs;
        for (int qi = 0; qi < 24; ++qi) {
            // Half of them beside the copied row, half elsewhere.
            const std::vector<float> q = query_near(rows, dim, qi % 2 ? 0 : 5000 + qi * 1400, 300 + qi);
            qs.insert(qs.end(), q.begin(), q.end());
        }
        // With the 512-bit kernels and with the portable code.
        for (bool wide : {true, false}) {
            set_wide_group_scan(wide);
            const std::vector<int32_t> batch = idx.search_batch(qs.data(), 24, cfg.k);
            set_wide_group_scan(true);
            for (int qi = 0; qi < 24; ++qi) {
                const SearchResult r = idx.search(qs.data() + qi * dim, {}, false);
                EXPECT_TRUE(std::equal(r.indices.begin(), r.indices.end(), batch.begin() + qi * cfg.k))
                    << static_cast<int>(metric) << " " << wide << " " << qi;
            }
        }
    }
}

// nth_low places the k-th smallest pair as std::nth_element does, for cuts it
// takes its shortcut on (a small share of the pairs, few distinct keys) and
// cuts it leaves to std::nth_element.
TEST(SearchKernels, NthLowPlacesTheKthPair) {
    std::mt19937 rng(12);
    struct Case {
        int64_t n, k;
        uint32_t keys;  // distinct keys drawn from [0, keys)
    };
    const Case cases[] = {{16384, 911, 1u << 30}, {16384, 0, 1u << 30}, {16384, 2047, 1u << 30},
                          {16384, 911, 3},        {4096, 255, 1u << 30}, {5000, 4000, 1u << 30},
                          {1000, 50, 1u << 30}};
    for (const Case& c : cases) {
        std::vector<PackedPair> v(static_cast<size_t>(c.n));
        for (int64_t i = 0; i < c.n; ++i) v[static_cast<size_t>(i)] = (PackedPair(rng() % c.keys) << 32) | uint32_t(i);
        std::vector<PackedPair> want = v;
        std::sort(want.begin(), want.end());
        nth_low(v.data(), c.k, c.n);
        EXPECT_EQ(v[static_cast<size_t>(c.k)], want[static_cast<size_t>(c.k)]) << c.n << " " << c.k;
        EXPECT_TRUE(std::all_of(v.begin(), v.begin() + c.k, [&](PackedPair p) { return p < v[c.k]; }));
        EXPECT_TRUE(std::all_of(v.begin() + c.k + 1, v.end(), [&](PackedPair p) { return p > v[c.k]; }));
    }
}
