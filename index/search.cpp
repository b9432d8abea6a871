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
#include "index/select.h"
#include "index/small_buffer.h"

namespace taskel_lorvane {

namespace {

// floor(n * fraction) as a row count, never above n (the fraction may be large).
int64_t fraction_of(int64_t n, double fraction) {
    const double t = static_cast<double>(n) * fraction;
    if (!(t < static_cast<double>(n))) return n;
    return static_cast<int64_t>(t);
}

// An exact score as an ascending key: smaller is better under both metrics.
inline float score_key(bool is_l2, float s) { return is_l2 ? s : -s; }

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
    const float* qp = prepare_query(q, dim, qnorm_hint, normalize, qcopy.data(), &qn2);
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
    std::unique_ptr<uint32_t[]> ord1(new uint32_t[static_cast<size_t>(n)]);
    std::unique_ptr<float[]> ubs(audit || device ? new float[static_cast<size_t>(n)] : nullptr);
    uint32_t* O1 = ord1.get();
    float* U = ubs.get();
    const float* vn_eff = vn_eff_;

    bool scanned = false;
    if (device) {
        std::lock_guard<std::mutex> lock(gpu_mutex_);
        std::vector<float> out(static_cast<size_t>(n), 0.0f);
        if (device_stage1_scan(pq1.data(), qr1, qm1, qn2, out.data())) {
            const float* o = out.data();
            parallel_blocks(n, threads, [&](int64_t b, int64_t e, int, int) {
                for (int64_t i = b; i < e; ++i) {
                    O1[i] = order_bits(o[i]);
                    U[i] = is_l2 ? (std::fma(vn_eff[i], vn_eff[i], qn2) - o[i]) * 0.5f : -o[i];
                }
            });
            scanned = true;
        }
    }
    if (!scanned) {
        const float* e1 = e1_;
        // One instantiation per metric and per whether bounds are kept, so the
        // hot loop carries no branch and no load it does not need.
        const auto scan = [&](auto l2_tag, auto keep_tag, auto dot_of) {
            constexpr bool kL2 = decltype(l2_tag)::value;
            constexpr bool kKeep = decltype(keep_tag)::value;
            parallel_blocks(n, threads, [&](int64_t b, int64_t e, int, int) {
                const auto finish = [&](int64_t i, float dot) {
                    const float ub = bound_from_dot(dot, e1[i], qr1, codes ? qm1 : 0.0f, eps);
                    if constexpr (kKeep) U[i] = ub;
                    if constexpr (kL2) {
                        O1[i] = order_bits(l2_key(ub, vn_eff[i], qn2));
                    } else {
                        O1[i] = order_bits(-ub);
                    }
                };
                dot_of(b, e, finish);
            });
        };
        const auto run = [&](auto dot_of) {
            if (is_l2) {
                if (U != nullptr) {
                    scan(std::true_type(), std::true_type(), dot_of);
                } else {
                    scan(std::true_type(), std::false_type(), dot_of);
                }
            } else if (U != nullptr) {
                scan(std::false_type(), std::true_type(), dot_of);
            } else {
                scan(std::false_type(), std::false_type(), dot_of);
            }
        };
        if (codes) {
            SmallBuffer<float, 256> w(static_cast<size_t>(s1));
            code_weights(scale1_, pq1.data(), s1, w.data());
            const float* wp = w.data();
            const int8_t* codes1 = pr1_i8_;
            run([&](int64_t b, int64_t e, const auto& finish) {
                int64_t i = b;
                const int64_t ahead = std::max<int64_t>(1, 2048 / std::max(1, s1));  // about 2 KiB of codes
                for (; i + 4 <= e; i += 4) {
                    if (i + ahead + 4 <= e) {
                        const char* next = reinterpret_cast<const char*>(codes1 + (i + ahead) * s1);
                        for (int64_t off = 0; off < 4 * s1; off += 64) _mm_prefetch(next + off, _MM_HINT_T0);
                    }
                    float dots[4];
                    code_dot4(codes1 + i * s1, s1, wp, s1, dots);
                    for (int r = 0; r < 4; ++r) finish(i + r, dots[r]);
                }
                for (; i < e; ++i) finish(i, code_dot(codes1 + i * s1, wp, s1));
            });
        } else {
            const float* p1 = pr1_f_;
            const float* pqp = pq1.data();
            run([&](int64_t b, int64_t e, const auto& finish) {
                const int64_t ahead = std::max<int64_t>(1, 512 / std::max(1, s1));  // about 2 KiB of projections
                for (int64_t i = b; i < e; ++i) {
                    if (i + ahead < e) {
                        const char* next = reinterpret_cast<const char*>(p1 + (i + ahead) * s1);
                        for (int64_t off = 0; off < s1 * 4; off += 64) _mm_prefetch(next + off, _MM_HINT_T0);
                    }
                    finish(i, float_dot(p1 + i * s1, pqp, s1));
                }
            });
        }
    }
    const auto key1 = [O1](int64_t i) {
        return (static_cast<uint64_t>(O1[i]) << 32) | static_cast<uint32_t>(i);
    };

    // Stage-1 cut.
    const int64_t k1 = config_.audit_exhaustive
                           ? n
                           : std::min<int64_t>(n, std::max<int64_t>(config_.k1_min, fraction_of(n, config_.k1_fraction)));
    std::vector<PackedPair> survivors(static_cast<size_t>(k1));
    const PackedPair* S1 = survivors.data();
    if (k1 < n && k1 > 0) {
        select_smallest_by(key1, n, k1, threads, survivors.data());
    } else if (k1 == n) {
        PackedPair* all = survivors.data();
        parallel_blocks(n, threads, [&](int64_t b, int64_t e, int, int) {
            for (int64_t i = b; i < e; ++i) all[i] = key1(i);
        });
    }
    res.k1 = static_cast<int32_t>(k1);

    // Stage 2.
    std::vector<PackedPair> keys2;
    PackedPair* pool = survivors.data();
    int64_t k2 = k1;
    SmallBuffer<float, 256> pq2(static_cast<size_t>(s2));
    float qr2 = 0.0f, qm2 = 0.0f;
    if (s2 > 0) {
        stage_query(P2_, s2, qp, dim, qn2, scale2_, codes, pq2.data(), &qr2, &qm2);
        keys2.resize(static_cast<size_t>(k1));
        PackedPair* K2 = keys2.data();
        const float* e2 = e2_;
        if (codes) {
            SmallBuffer<float, 256> w(static_cast<size_t>(s2));
            code_weights(scale2_, pq2.data(), s2, w.data());
            const float* wp = w.data();
            const int8_t* codes2 = pr2_i8_;
            parallel_blocks(k1, threads, [&](int64_t b, int64_t e, int, int) {
                // Survivors are scattered over the corpus: fetch their rows ahead.
                constexpr int64_t ahead = 32;
                for (int64_t j = b; j < e; ++j) {
                    if (j + ahead < e) {
                        const int64_t nid = pair_id(S1[j + ahead]);
                        const int8_t* next = codes2 + nid * s2;
                        for (int off = 0; off < s2; off += 64) _mm_prefetch(reinterpret_cast<const char*>(next + off), _MM_HINT_T0);
                        _mm_prefetch(reinterpret_cast<const char*>(e2 + nid), _MM_HINT_T0);
                        _mm_prefetch(reinterpret_cast<const char*>(vn_eff + nid), _MM_HINT_T0);
                    }
                    const int32_t id = pair_id(S1[j]);
                    const float ub = bound_from_dot(code_dot(codes2 + static_cast<int64_t>(id) * s2, wp, s2), e2[id],
                                                    qr2, qm2, eps);
                    K2[j] = pack_pair(sort_key(is_l2, ub, vn_eff[id], qn2), id);
                }
            });
        } else {
            const float* p2 = pr2_f_;
            const float* pqp = pq2.data();
            parallel_blocks(k1, threads, [&](int64_t b, int64_t e, int, int) {
                for (int64_t j = b; j < e; ++j) {
                    const int32_t id = pair_id(S1[j]);
                    const float ub = bound_from_dot(float_dot(p2 + static_cast<int64_t>(id) * s2, pqp, s2), e2[id],
                                                    qr2, 0.0f, kEpsNone);
                    K2[j] = pack_pair(sort_key(is_l2, ub, vn_eff[id], qn2), id);
                }
            });
        }
        k2 = config_.audit_exhaustive
                 ? n
                 : std::min<int64_t>(k1, std::min<int64_t>(config_.k2_max, std::max<int64_t>(
                                                                              config_.k2_min,
                                                                              fraction_of(n, config_.k2_fraction))));
        select_smallest(K2, k1, k2);
        pool = K2;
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
        std::vector<double> gains(static_cast<size_t>(threads), 0.0);
        const int team = parallel_blocks(k2, threads, [&](int64_t b, int64_t e, int t, int) {
            double g = 0.0;
            for (int64_t j = b; j < e; ++j) {
                const int32_t id = pair_id(pool[j]);
                const float ub1 = ub_raw(id, 1, pq1.data(), qr1, qm1);
                const float ub2 = ub_raw(id, 2, pq2.data(), qr2, qm2);
                const float w = 1.0f / (std::exp(((e1_[id] - e2_[id]) / Tf) * -0.5f) + 1.0f);
                const float F = std::fma(w, ub2 - ub1, ub1);
                const float key = sort_key(is_l2, F, vn_eff[id], qn2);
                M[j] = pack_pair(key, id);
                const float diff = key - pair_key(pool[j]);
                g += static_cast<double>(std::fabs(diff));
            }
            gains[static_cast<size_t>(t)] = g;
        });
        double total = 0.0;
        for (int t = 0; t < team; ++t) total += gains[static_cast<size_t>(t)];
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
            parallel_blocks(k2, threads, [&](int64_t b, int64_t e, int, int) {
                for (int64_t j = b; j < e; ++j) {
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
    // cannot beat the k-th result's exact score.
    if (k >= 1 && static_cast<int64_t>(res.indices.size()) >= k) {
        const float thr = exact_score(res.indices[static_cast<size_t>(k - 1)], q);
        res.audit_threshold = static_cast<double>(thr);
        const auto excluded = [&](int64_t i, float* lb) {
            if (U == nullptr) {
                const float key = from_order_bits(O1[i]);
                return is_l2 ? key > thr : -key < thr;
            }
            if (is_l2) {
                *lb = l2_key(U[i], vn_eff[i], qn2);
                return *lb > thr;
            }
            return U[i] < thr;
        };
        std::vector<int64_t> counts(static_cast<size_t>(threads), 0);
        if (audit) {
            std::vector<AuditLists> lists(static_cast<size_t>(threads));
            const int team = parallel_blocks(n, threads, [&](int64_t b, int64_t e, int t, int) {
                AuditLists& l = lists[static_cast<size_t>(t)];
                int64_t c = 0;
                for (int64_t i = b; i < e; ++i) {
                    float lb = 0.0f;
                    if (!excluded(i, &lb)) continue;
                    l.ids.push_back(static_cast<int32_t>(i));
                    l.ubs.push_back(U[i]);
                    l.residuals.push_back(qr1 * e1_[i]);
                    if (is_l2) l.lbs.push_back(lb);
                    ++c;
                }
                counts[static_cast<size_t>(t)] = c;
            });
            const size_t reserve = static_cast<size_t>(std::min<int64_t>(n, 4096));
            res.audit_ids.reserve(reserve);
            res.audit_ubs.reserve(reserve);
            res.audit_residuals.reserve(reserve);
            if (is_l2) res.audit_l2_lbs.reserve(reserve);
            for (int t = 0; t < team; ++t) {
                const AuditLists& l = lists[static_cast<size_t>(t)];
                res.audit_ids.insert(res.audit_ids.end(), l.ids.begin(), l.ids.end());
                res.audit_ubs.insert(res.audit_ubs.end(), l.ubs.begin(), l.ubs.end());
                res.audit_residuals.insert(res.audit_residuals.end(), l.residuals.begin(), l.residuals.end());
                if (is_l2) res.audit_l2_lbs.insert(res.audit_l2_lbs.end(), l.lbs.begin(), l.lbs.end());
                res.pruned_by_bound += counts[static_cast<size_t>(t)];
            }
        } else {
            const int team = parallel_blocks(n, threads, [&](int64_t b, int64_t e, int t, int) {
                int64_t c = 0;
                float lb = 0.0f;
                for (int64_t i = b; i < e; ++i) c += excluded(i, &lb) ? 1 : 0;
                counts[static_cast<size_t>(t)] = c;
            });
            for (int t = 0; t < team; ++t) res.pruned_by_bound += counts[static_cast<size_t>(t)];
        }
    }
    res.pruned_by_prefilter = std::max<int64_t>(0, n - res.k3 - res.pruned_by_bound);

    const auto t1 = std::chrono::system_clock::now();
    res.latency_ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    return res;
}

}  // namespace taskel_lorvane
