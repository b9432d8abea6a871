// Two-stage search: stage-1 bound of every row, cut to k1; stage-2 bound of
// the survivors, cut to k2; optional modulation; exact re-scoring (with an
// optional early exit) or ranking by the bounds; then the pruning counters and
// the audit lists.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "index/query.h"
#include "index/band_select.h"
#include "index/exclusion.h"
#include "index/group_scan.h"
#include "index/select.h"
#include "index/stage_cuts.h"
#include "index/small_buffer.h"

namespace taskel_lorvane {

namespace {

// Units of the search's parallel steps: rows of a pass over the corpus,
// survivors or pool entries of a stage, and candidates scored exactly (each a
// scattered row).
constexpr int64_t kRowUnit = 16384;
constexpr int64_t kPairUnit = 2048;
constexpr int64_t kRescoreUnit = 128;

// An exact score as an ascending key: smaller is better under both metrics.
inline float score_key(bool is_l2, float s) { return is_l2 ? s : -s; }

// Working arrays of one search, reused by the calling thread's later searches
// (a search runs on one thread at a time, and its parallel regions only write
// through the pointers it hands them).
struct SearchScratch {
    std::vector<uint32_t> ord1;
    std::vector<float> ubs;
    std::vector<PackedPair> survivors, keys2, pool;
    std::vector<int64_t> nan_rows;
    BandScratch band1, band2;
};

SearchScratch& search_scratch() {
    thread_local SearchScratch s;
    return s;
}

struct AuditLists {
    std::vector<int32_t> ids;
    std::vector<float> ubs, lbs, residuals;
};

}  // namespace

SearchResult LorvaneL2::search(const float* q, const std::vector<float>& qnorm_hint) const {
    return search(q, qnorm_hint, true);
}

SearchResult LorvaneL2::search(const float* q) const { return search(q, {}, true); }

SearchResult LorvaneL2::search(const float* q, const std::vector<float>& qnorm_hint, bool audit) const {
    return search_impl(q, qnorm_hint, audit, nullptr);
}

SearchResult LorvaneL2::search_impl(const float* q, const std::vector<float>& qnorm_hint, bool audit,
                                    const Stage1Given* given) const {
    SearchResult res;
    if (!built_) return res;
    const auto t0 = std::chrono::system_clock::now();
    if (n_ > 0) require_rows();

    const int64_t n = n_;
    const int dim = config_.dim;
    const int s1 = config_.stage1_dim;
    const int s2 = config_.stage2_dim > 0 ? config_.stage2_dim : 0;
    const int64_t k = config_.k;
    const bool is_l2 = config_.metric == Metric::L2;
    const bool normalize = config_.metric == Metric::COSINE && config_.normalize_input;
    const bool codes = bounds_from_codes();
    const float eps = codes ? bound_eps() : kEpsNone;
    const int threads = team_size(config_.n_threads);

    SmallBuffer<float, 256> qcopy(static_cast<size_t>(dim));
    float qn2 = 0.0f;
    bool unit_query = false;
    const float* qp = prepare_query(q, dim, qnorm_hint, normalize, qcopy.data(), &qn2, &unit_query);
    SmallBuffer<float, 256> pq1(static_cast<size_t>(s1));
    float qr1 = 0.0f, qm1 = 0.0f;
    stage_query(P1_, s1, qp, dim, qn2, scale1_, codes, pq1.data(), &qr1, &qm1);
    res.bound_pairs = n;

    // Stage-1 keys as order bits (the row id is the position), written in full
    // by the scan. The bounds themselves are kept only where they are read
    // again: for the audit lists, and on the device path (whose bounds are
    // derived from its keys). Otherwise the pruning count reads the keys: under
    // L2 the key is the lower bound itself, under COSINE it is -bound exactly.
    const bool device = gpu_stage1_enabled_;
    SearchScratch& ws = search_scratch();
    const int64_t k1 = stage1_cut(config_, n);
    // Without audit lists the stage-1 keys need not be stored at all: the cut
    // is selected during the scan and the pruning count is taken from the
    // survivors (see below). They are stored, by a second scan, only when that
    // does not work out.
    const bool keyless = given != nullptr || (!audit && !device && k1 < n && band_select_fits(n, k1));
    uint32_t* O1 = keyless ? nullptr : grown(ws.ord1, static_cast<size_t>(n));
    float* U = audit || device ? grown(ws.ubs, static_cast<size_t>(n)) : nullptr;
    const float* vn_eff = vn_eff_;
    const auto pair_of = [](uint32_t bits, int64_t i) {
        return (static_cast<uint64_t>(bits) << 32) | static_cast<uint32_t>(i);
    };
    const auto key1 = [&O1, &pair_of](int64_t i) { return pair_of(O1[i], i); };
    // Sort key of a row's bound; the row's norm is read only under L2 (the
    // survivors' norms are scattered reads).
    const auto key_of = [is_l2, vn_eff, qn2](float ub, int64_t id) {
        return is_l2 ? l2_key(ub, vn_eff[id], qn2) : -ub;
    };
    // Rows whose stage-1 key is NaN, counted by the scan (they are never pruned).
    int64_t* nan_rows = grown(ws.nan_rows, static_cast<size_t>(threads));
    std::fill(nan_rows, nan_rows + threads, int64_t(0));
    PackedPair* S1 =
        given != nullptr ? given->survivors : grown(ws.survivors, static_cast<size_t>(std::max<int64_t>(k1, 1)));
    bool selected = false;

    bool scanned = false;
    if (given != nullptr) {
        nan_rows[0] = given->nan_rows;
        scanned = true;
        selected = true;
    } else if (device) {
        std::lock_guard<std::mutex> lock(gpu_mutex_);
        std::vector<float> out(static_cast<size_t>(n), 0.0f);
        if (device_stage1_scan(pq1.data(), qr1, qm1, qn2, out.data())) {
            const float* o = out.data();
            const Units rows{n, kRowUnit};
            for_each_unit(rows.count(), threads, [&](int64_t u, int) {
                for (int64_t i = rows.begin(u); i < rows.end(u); ++i) {
                    O1[i] = order_bits(o[i]);
                    U[i] = is_l2 ? (std::fma(vn_eff[i], vn_eff[i], qn2) - o[i]) * 0.5f : -o[i];
                }
            });
            scanned = true;
        }
    }
    const float* e1 = e1_;
    SmallBuffer<float, 256> w(static_cast<size_t>(s1));
    stage_weights(codes, scale1_, pq1.data(), s1, w.data());
    const float* wp = w.data();
    const int8_t* codes1 = pr1_i8_;
    const float* p1 = pr1_f_;
    const float qm = codes ? qm1 : 0.0f;
    const StageRows rows1{codes ? codes1 : nullptr, p1, s1, e1, wp, qr1, qm, eps};
    const auto row_key = [&](int64_t i, float* ub_out) {
        const float ub = rows1.bound(i);
        *ub_out = ub;
        return key_of(ub, i);
    };
    // Eight rows at a time when the stage size allows it (the same sums as
    // rows1.bound, lane by lane), then one row at a time.
    const bool wide = s1 % 8 == 0;
    // Where nothing but the offers is wanted (no key array, which a second
    // scan may still ask for, and no bounds), sixteen rows at a time with
    // 512-bit vectors (the same keys, bit for bit) from a multiple of 16 on.
    const bool wide16 = codes && U == nullptr && wide_codes_fit(s1);
    const GroupQueries gq1{1, wp, 0, &qr1, &qm, &qn2};
    const auto fill = [&](int64_t b, int64_t e, BandSink& sink, int slot) {
        const uint32_t hk = sink.hi_key();
        int64_t i = b;
        int64_t nan = 0;
        if (wide16 && O1 == nullptr && b % 16 == 0 && e - b >= 16) {
            BandSink* sinks[1] = {&sink};
            i = b + (e - b) / 16 * 16;
            group_scan_codes16(codes1, s1, e1, is_l2 ? vn_eff : nullptr, b, i, gq1, eps, sinks, &nan, KeptRows{});
        }
        if (wide) {
            const __m256 qrv = _mm256_set1_ps(qr1), qmv = _mm256_set1_ps(qm), epsv = _mm256_set1_ps(eps);
            const __m256 qn2v = _mm256_set1_ps(qn2), two = _mm256_set1_ps(2.0f), sign = _mm256_set1_ps(-0.0f);
            for (; i + 8 <= e; i += 8) {
                const __m256 dot = codes ? stage_dot8(codes1 + i * s1, wp, s1) : stage_dot8(p1 + i * s1, wp, s1);
                const __m256 ub = _mm256_add_ps(
                    _mm256_add_ps(_mm256_fmadd_ps(_mm256_loadu_ps(e1 + i), qrv, dot), qmv), epsv);
                if (U != nullptr) _mm256_storeu_ps(U + i, ub);
                const __m256 nub = _mm256_xor_ps(ub, sign);
                __m256 key = nub;
                if (is_l2) {
                    const __m256 v = _mm256_loadu_ps(vn_eff + i);
                    key = _mm256_fmadd_ps(nub, two, _mm256_fmadd_ps(v, v, qn2v));
                }
                const __m256i bits = order_bits8(key);
                if (O1 != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(O1 + i), bits);
                sink.offer8(bits, i);
                nan += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(key, key, _CMP_UNORD_Q))));
            }
        }
        for (; i < e; ++i) {
            float ub;
            const float key = row_key(i, &ub);
            if (U != nullptr) U[i] = ub;
            const uint32_t kb = order_bits(key);
            if (O1 != nullptr) O1[i] = kb;
            if (kb <= hk) sink.offer(pair_of(kb, i));
            nan += key != key ? 1 : 0;
        }
        nan_rows[slot] += nan;
    };
    const bool banded = !scanned && k1 < n && band_select_fits(n, k1);
    if (banded) {
        const auto sample_key = [&](int64_t i) {
            float ub;
            return pack_pair(row_key(i, &ub), static_cast<int32_t>(i));
        };
        // The sample rows lie far apart: fetch them ahead.
        const int64_t row_bytes = static_cast<int64_t>(s1) * (codes ? 1 : 4);
        const char* base = codes ? reinterpret_cast<const char*>(codes1) : reinterpret_cast<const char*>(p1);
        const float* norms = is_l2 ? vn_eff : nullptr;
        const auto fetch = [&](int64_t i) { fetch_stage_row(base, row_bytes, i, e1, norms); };
        selected = band_select(n, k1, threads, sample_key, fill, ws.band1, S1, fetch);
    }
    // Runs the stage-1 scan (again) when the keys turn out to be needed.
    const auto store_keys = [&] {
        O1 = grown(ws.ord1, static_cast<size_t>(n));
        std::fill(nan_rows, nan_rows + threads, int64_t(0));
        const Units rows{n, kRowUnit};
        for_each_unit(rows.count(), threads, [&](int64_t u, int slot) {
            BandSink none;
            fill(rows.begin(u), rows.end(u), none, slot);
        });
    };
    // Without the band, or when it missed, the selection below reads the
    // stored keys (a missed band with a key array has stored them already).
    if (!scanned && (!banded || (!selected && O1 == nullptr))) store_keys();

    // Stage-1 cut.
    if (!selected) {
        if (k1 < n && k1 > 0) {
            select_smallest_by(key1, n, k1, threads, S1);
        } else if (k1 == n) {
            const Units rows{n, kRowUnit};
            for_each_unit(rows.count(), threads, [&](int64_t u, int) {
                for (int64_t i = rows.begin(u); i < rows.end(u); ++i) S1[i] = key1(i);
            });
        }
    }
    res.k1 = static_cast<int32_t>(k1);

    // Stage 2.
    PackedPair* pool = S1;
    int64_t k2 = k1;
    SmallBuffer<float, 256> pq2(static_cast<size_t>(s2));
    float qr2 = 0.0f, qm2 = 0.0f;
    if (s2 > 0) {
        stage_query(P2_, s2, qp, dim, qn2, scale2_, codes, pq2.data(), &qr2, &qm2);
        k2 = stage2_cut(config_, n, k1);
        // Keys the batch's shared scan has formed already (the same bound and key).
        const bool given2 = given != nullptr && given->keys2 != nullptr;
        PackedPair* K2 = given2 ? given->keys2 : grown(ws.keys2, static_cast<size_t>(std::max<int64_t>(k1, 1)));
        const float* e2 = e2_;
        SmallBuffer<float, 256> w(static_cast<size_t>(s2));
        stage_weights(codes, scale2_, pq2.data(), s2, w.data());
        const float* wp = w.data();
        const int8_t* codes2 = pr2_i8_;
        const float* p2 = pr2_f_;
        const float qm = codes ? qm2 : 0.0f;
        const float eps2 = codes ? eps : kEpsNone;
        const int64_t row_bytes = static_cast<int64_t>(s2) * (codes ? 1 : 4);
        const StageRows rows2{codes ? codes2 : nullptr, p2, s2, e2, wp, qr2, qm, eps2};
        const auto key2_of = [&](int64_t j) {
            if (given2) return K2[j];
            const int32_t id = pair_id(S1[j]);
            return pack_pair(key_of(rows2.bound(id), id), id);
        };
        // Survivors are scattered over the corpus: their rows are fetched ahead.
        const char* base2 = codes ? reinterpret_cast<const char*>(codes2) : reinterpret_cast<const char*>(p2);
        const float* norms2 = is_l2 ? vn_eff : nullptr;
        const auto fetch2 = [&](int64_t j) {
            if (!given2) fetch_stage_row(base2, row_bytes, pair_id(S1[j]), e2, norms2);
        };
        const bool wide2 = codes && wide_codes_fit(s2);
        const auto fill2 = [&](int64_t b, int64_t e, BandSink& sink, int) {
            constexpr int64_t ahead = 16;
            int64_t j = b;
            if (given2) {
                for (; j < e; ++j) sink.offer(K2[j]);
            } else if (wide2) {
                // Sixteen rows at a time with 512-bit vectors, the rows of the
                // next two blocks on their way.
                constexpr int64_t ahead16 = 32;
                for (int64_t r = j; r < std::min(e, j + ahead16); ++r) fetch2(r);
                for (; j + 16 <= e; j += 16) {
                    if (j + ahead16 + 16 <= e) {
                        for (int r = 0; r < 16; ++r) fetch2(j + ahead16 + r);
                    }
                    stage_keys_codes16(rows2, is_l2 ? vn_eff : nullptr, qn2, S1 + j, 16, K2 + j);
                    for (int r = 0; r < 16; ++r) sink.offer(K2[j + r]);
                }
            } else if (s2 % 8 == 0) {
                const __m256 qrv = _mm256_set1_ps(qr2), qmv = _mm256_set1_ps(qm), epsv = _mm256_set1_ps(eps2);
                for (; j + 8 <= e; j += 8) {
                    if (j + ahead + 8 <= e) {
                        for (int r = 0; r < 8; ++r) fetch2(j + ahead + r);
                    }
                    int32_t ids[8];
                    alignas(32) float ev[8], ub[8];
                    for (int r = 0; r < 8; ++r) {
                        ids[r] = pair_id(S1[j + r]);
                        ev[r] = e2[ids[r]];
                    }
                    __m256 dot;
                    if (codes) {
                        const int8_t* rows[8];
                        for (int r = 0; r < 8; ++r) rows[r] = codes2 + static_cast<int64_t>(ids[r]) * s2;
                        dot = stage_dot8_rows(rows, wp, s2);
                    } else {
                        const float* rows[8];
                        for (int r = 0; r < 8; ++r) rows[r] = p2 + static_cast<int64_t>(ids[r]) * s2;
                        dot = stage_dot8_rows(rows, wp, s2);
                    }
                    _mm256_store_ps(ub, _mm256_add_ps(_mm256_add_ps(_mm256_fmadd_ps(_mm256_load_ps(ev), qrv, dot), qmv),
                                                      epsv));
                    for (int r = 0; r < 8; ++r) {
                        K2[j + r] = pack_pair(key_of(ub[r], ids[r]), ids[r]);
                        sink.offer(K2[j + r]);
                    }
                }
            }
            for (; j < e; ++j) {
                if (j + ahead < e) fetch2(j + ahead);
                K2[j] = key2_of(j);
                sink.offer(K2[j]);
            }
        };
        PackedPair* P = grown(ws.pool, static_cast<size_t>(std::max<int64_t>(k2, 1)));
        // Each stage-2 sample is a scattered row, and every survivor's key is
        // stored anyway: a small sample and a wider band cost less.
        constexpr int64_t kStage2Sample = 1024;
        if (given != nullptr && given->pool2 != nullptr) {
            pool = given->pool2;
        } else if (k2 < k1 && band_select_fits(k1, k2) && band_select(k1, k2, threads, key2_of, fill2, ws.band2, P, fetch2, kStage2Sample)) {
            pool = P;
        } else {
            if (k2 < k1 && band_select_fits(k1, k2)) {
                // The band missed: every key is stored, select among them.
            } else {
                const Units survivors{k1, kPairUnit};
                for_each_unit(survivors.count(), threads, [&](int64_t u, int slot) {
                    BandSink none;
                    fill2(survivors.begin(u), survivors.end(u), none, slot);
                });
            }
            select_smallest(K2, k1, k2);
            pool = K2;
        }
    }
    res.k2 = static_cast<int32_t>(k2);

    // Candidates, modulated or as the pool ranked them.
    std::vector<PackedPair> modulated;
    PackedPair* cand = pool;
    const bool modulate = config_.modulation && s2 > 0 && !config_.audit_exhaustive &&
                          (config_.early_exit || !config_.postfilter);
    if (modulate) {
        double e1_sum = 0.0;
        for (int64_t i = 0; i < n; ++i) e1_sum += static_cast<double>(e1_[i]);
        const float T = static_cast<float>(e1_sum / static_cast<double>(std::max<int64_t>(1, n)));
        const float Tf = std::max(1e-9f, T);
        modulated.resize(static_cast<size_t>(k2));
        PackedPair* M = modulated.data();
        const Units entries{k2, kRescoreUnit * 2};
        std::vector<double> gains(static_cast<size_t>(entries.count()), 0.0);
        for_each_unit(entries.count(), threads, [&](int64_t u, int) {
            double g = 0.0;
            for (int64_t j = entries.begin(u); j < entries.end(u); ++j) {
                const int32_t id = pair_id(pool[j]);
                const float ub1 = ub_raw(id, 1, pq1.data(), qr1, qm1);
                const float ub2 = ub_raw(id, 2, pq2.data(), qr2, qm2);
                const float w = 1.0f / (std::exp(((e1_[id] - e2_[id]) / Tf) * -0.5f) + 1.0f);
                const float F = std::fma(w, ub2 - ub1, ub1);
                const float key = key_of(F, id);
                M[j] = pack_pair(key, id);
                const float diff = key - pair_key(pool[j]);
                g += static_cast<double>(std::fabs(diff));
            }
            gains[static_cast<size_t>(u)] = g;
        });
        double total = 0.0;
        for (double g : gains) total += g;
        res.modulation_gain = total / static_cast<double>(std::max<int64_t>(1, k2));
        cand = M;
    }

    // Ranking.
    if (config_.postfilter || config_.audit_exhaustive) {
        const bool early = config_.early_exit && !config_.audit_exhaustive;
        // Candidates are scored in ascending key order; only the early exit
        // depends on that order (the full rescoring ranks by exact score).
        if (early) std::sort(cand, cand + k2);
        std::vector<PackedPair> scored(static_cast<size_t>(k2));
        PackedPair* S = scored.data();
        int64_t evals = 0;
        bool from_heap = false;
        if (early) {
            // Bounded heap of the k best exact scores seen; its top is the worst
            // kept. An equal score never displaces a kept one.
            struct Entry {
                float s;
                int32_t id;
            };
            const auto bad = [&](float s) { return order_bits(score_key(is_l2, s)); };
            const auto heap_less = [&](const Entry& a, const Entry& b) {
                const uint32_t ba = bad(a.s), bb = bad(b.s);
                return ba < bb || (ba == bb && a.id < b.id);
            };
            std::vector<Entry> heap;
            heap.reserve(static_cast<size_t>(std::min<int64_t>(k, k2)));
            for (int64_t j = 0; j < k2; ++j) {
                const int32_t id = pair_id(cand[j]);
                const float s = exact_score(id, q);
                S[j] = pack_pair(score_key(is_l2, s), id);
                evals = j + 1;
                if (static_cast<int64_t>(heap.size()) < k) {
                    heap.push_back({s, id});
                    if (static_cast<int64_t>(heap.size()) == k) std::make_heap(heap.begin(), heap.end(), heap_less);
                } else if (bad(s) < bad(heap.front().s)) {
                    std::pop_heap(heap.begin(), heap.end(), heap_less);
                    heap.back() = {s, id};
                    std::push_heap(heap.begin(), heap.end(), heap_less);
                }
                if (evals >= k2) break;
                if (static_cast<int64_t>(heap.size()) == k) {
                    const float nk = pair_key(cand[j + 1]);
                    const float top = heap.front().s;
                    if (is_l2 ? (nk >= top) : (top >= -nk)) break;
                }
            }
            if (static_cast<int64_t>(heap.size()) == k) {
                std::sort(heap.begin(), heap.end(), heap_less);
                res.indices.reserve(heap.size());
                for (const Entry& en : heap) res.indices.push_back(en.id);
                from_heap = true;
            }
        } else {
            // The candidates' rows are scattered: four are scored at a time
            // while the rows a few steps ahead are fetched.
            const bool f32 = scores_float_rows();
            const int64_t row_bytes = static_cast<int64_t>(dim) * (f32 ? 4 : 1);
            const char* base = f32 ? reinterpret_cast<const char*>(rows_f32_) : reinterpret_cast<const char*>(rows_u8_);
            const Units pool_units{k2, kRescoreUnit};
            for_each_unit(pool_units.count(), threads, [&](int64_t u, int) {
                const int64_t b = pool_units.begin(u), e = pool_units.end(u);
                constexpr int64_t ahead = 16;
                const auto fetch = [&](int64_t j) {
                    fetch_lines(base + static_cast<int64_t>(pair_id(cand[j])) * row_bytes, row_bytes);
                };
                for (int64_t j = b; j < std::min(e, b + ahead); ++j) fetch(j);
                int64_t j = b;
                for (; j + 4 <= e; j += 4) {
                    for (int64_t a = j + ahead; a < std::min(e, j + ahead + 4); ++a) fetch(a);
                    const int32_t ids[4] = {pair_id(cand[j]), pair_id(cand[j + 1]), pair_id(cand[j + 2]),
                                            pair_id(cand[j + 3])};
                    float sc[4];
                    exact_scores4(ids, q, sc);
                    for (int r = 0; r < 4; ++r) S[j + r] = pack_pair(score_key(is_l2, sc[r]), ids[r]);
                }
                for (; j < e; ++j) {
                    const int32_t id = pair_id(cand[j]);
                    S[j] = pack_pair(score_key(is_l2, exact_score(id, q)), id);
                }
            });
            evals = k2;
        }
        if (!from_heap) {
            const int64_t m = std::min(evals, k);
            select_sorted(S, evals, m);
            res.indices.reserve(static_cast<size_t>(m));
            for (int64_t j = 0; j < m; ++j) res.indices.push_back(pair_id(S[j]));
        }
        res.k3 = static_cast<int32_t>(evals);
        res.exact_evals = evals;
        res.recall_guarantee = evals == n ? "exact_global" : "pool_only";
    } else {
        const int64_t m = std::min(k, k2);
        select_sorted(cand, k2, m);
        res.indices.reserve(static_cast<size_t>(m));
        for (int64_t j = 0; j < m; ++j) res.indices.push_back(pair_id(cand[j]));
    }

    // Pruning counters and audit lists: rows whose stage-1 bound shows they
    // cannot beat the k-th result's exact score (index/exclusion.h). A row the
    // answer returns is never counted or listed among them.
    const bool counters = given == nullptr || !given->ids_only;
    if (counters && k >= 1 && static_cast<int64_t>(res.indices.size()) >= k) {
        const float thr = exact_score(res.indices[static_cast<size_t>(k - 1)], q);
        res.audit_threshold = static_cast<double>(thr);
        // A query that normalisation left unscaled, or scaled by no finite
        // norm, is bounded as if it were a unit vector, which it is not.
        ExclusionQuery eq{thr, qn2, qr1, qm, eps};
        eq.scaled = !normalize || unit_query;
        const BoundExclusion excl(is_l2, normalize, exclusion_basis_, eq);
        constexpr uint32_t kNaN = BoundExclusion::kNaNBits;
        // The key a row is judged by, as order bits: that of its kept bound
        // where the bounds are kept (the device's bounds are derived from its
        // keys), else the scan's key (formed again for a row when the scan
        // kept no keys: the same bits).
        const auto key_bits = [&](int64_t i) -> uint32_t {
            if (U != nullptr) return order_bits(is_l2 ? l2_key(U[i], vn_eff[i], qn2) : -U[i]);
            if (O1 != nullptr) return O1[i];
            float ub;
            return order_bits(row_key(i, &ub));
        };
        const auto excluded = [&](int64_t i, uint32_t bits) { return excl.excluded(bits, vn_eff, e1, i); };
        // Rows never counted or listed as excluded: the answer's, and those
        // of which the bound says nothing (unscaled_rows_). The counts below
        // take every row the test excludes; these are taken off again.
        std::vector<int32_t> answer(res.indices.begin(), res.indices.end());
        std::sort(answer.begin(), answer.end());
        const auto in_answer = [&](int32_t id) { return std::binary_search(answer.begin(), answer.end(), id); };
        const auto unscaled = [&](int32_t id) {
            return std::binary_search(unscaled_rows_.begin(), unscaled_rows_.end(), id);
        };
        int64_t kept_excluded = 0;
        if (excl.lo() != kNaN) {
            for (int32_t id : answer) kept_excluded += excluded(id, key_bits(id)) ? 1 : 0;
            for (int32_t id : unscaled_rows_) kept_excluded += !in_answer(id) && excluded(id, key_bits(id)) ? 1 : 0;
        }
        // Sum of count(b, e) over units of [0, N), taken in parallel.
        const auto count_over = [&](int64_t N, const auto& count) {
            const Units units{N, kRowUnit};
            std::vector<int64_t> c(static_cast<size_t>(units.count()), 0);
            for_each_unit(units.count(), threads,
                          [&](int64_t u, int) { c[static_cast<size_t>(u)] = count(units.begin(u), units.end(u)); });
            int64_t total = 0;
            for (int64_t x : c) total += x;
            return total;
        };
        int64_t pruned = 0;
        if (audit) {
            // Each unit's rows in its own lists, joined in unit (row) order.
            const Units rows{n, kRowUnit};
            const int64_t nu = rows.count();
            std::vector<AuditLists> lists(static_cast<size_t>(nu));
            for_each_unit(nu, threads, [&](int64_t u, int) {
                AuditLists& l = lists[static_cast<size_t>(u)];
                for (int64_t i = rows.begin(u); i < rows.end(u); ++i) {
                    const uint32_t bits = key_bits(i);
                    if (!excluded(i, bits)) continue;
                    if (in_answer(static_cast<int32_t>(i)) || unscaled(static_cast<int32_t>(i))) continue;
                    l.ids.push_back(static_cast<int32_t>(i));
                    l.ubs.push_back(U[i]);
                    l.residuals.push_back(qr1 * e1_[i]);
                    if (is_l2) l.lbs.push_back(l2_key(U[i], vn_eff[i], qn2));
                }
            });
            const size_t reserve = static_cast<size_t>(std::min<int64_t>(n, 4096));
            res.audit_ids.reserve(reserve);
            res.audit_ubs.reserve(reserve);
            res.audit_residuals.reserve(reserve);
            if (is_l2) res.audit_l2_lbs.reserve(reserve);
            for (const AuditLists& l : lists) {
                res.audit_ids.insert(res.audit_ids.end(), l.ids.begin(), l.ids.end());
                res.audit_ubs.insert(res.audit_ubs.end(), l.ubs.begin(), l.ubs.end());
                res.audit_residuals.insert(res.audit_residuals.end(), l.residuals.begin(), l.residuals.end());
                if (is_l2) res.audit_l2_lbs.insert(res.audit_l2_lbs.end(), l.lbs.begin(), l.lbs.end());
                res.pruned_by_bound += static_cast<int64_t>(l.ids.size());
            }
        } else if (excl.lo() != kNaN) {
            if (U == nullptr && O1 == nullptr) {
                // Every row outside the survivors has a key at least the
                // survivors' largest. When that key is past the test's upper
                // bits, every such row is excluded (but NaN keys): decide the
                // survivors alone.
                const Units units{k1, kPairUnit * 4};
                std::vector<int64_t> kept(static_cast<size_t>(units.count()), 0);
                std::vector<uint32_t> maxes(static_cast<size_t>(units.count()), 0);
                for_each_unit(units.count(), threads, [&](int64_t u, int) {
                    int64_t c = 0;
                    uint32_t mx = 0;
                    for (int64_t j = units.begin(u); j < units.end(u); ++j) {
                        const uint32_t x = static_cast<uint32_t>(S1[j] >> 32);
                        c += static_cast<int64_t>(x != kNaN && !excluded(pair_id(S1[j]), x));
                        mx = std::max(mx, x);
                    }
                    kept[static_cast<size_t>(u)] = c;
                    maxes[static_cast<size_t>(u)] = mx;
                });
                int64_t total_kept = 0;
                uint32_t mx = 0;
                for (size_t u = 0; u < kept.size(); ++u) {
                    total_kept += kept[u];
                    mx = std::max(mx, maxes[u]);
                }
                if (excl.hi() < mx) {
                    for (int t = 0; t < threads; ++t) total_kept += nan_rows[t];
                    pruned = n - total_kept;
                } else {
                    store_keys();
                }
            }
            if (U != nullptr) {
                pruned = count_over(n, [&](int64_t b, int64_t e) {
                    int64_t c = 0;
                    for (int64_t i = b; i < e; ++i) c += excluded(i, key_bits(i)) ? 1 : 0;
                    return c;
                });
            } else if (O1 != nullptr) {
                // The bits decide nearly every row; only keys in the test's
                // band read the row's norm and residual.
                const uint32_t hi = excl.hi();
                pruned = count_over(n, [&](int64_t b, int64_t e) {
                    int64_t c = 0;
                    for (int64_t i = b; i < e; ++i) {
                        const uint32_t x = O1[i];
                        c += static_cast<int64_t>((x > hi) & (x != kNaN));
                        if (excl.in_band(x)) c += excl.clears(x, vn_eff[i], e1[i]) ? 1 : 0;
                    }
                    return c;
                });
            }
            res.pruned_by_bound = pruned - kept_excluded;
        }
    }
    res.pruned_by_prefilter = std::max<int64_t>(0, n - res.k3 - res.pruned_by_bound);

    const auto t1 = std::chrono::system_clock::now();
    res.latency_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    return res;
}

}  // namespace taskel_lorvane
