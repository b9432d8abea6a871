// Several queries of a batch searched together on one thread: one pass over
// the stage-1 projections serves all of them (each row's codes are converted
// once and bounded against every query), then each query's search goes on
// from its own stage-1 survivors. Every query gets exactly the result that
// its own search gives: the bounds are the same sums, and the cut is the same
// set.
#include <immintrin.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "index/band_select.h"
#include "index/group_scan.h"
#include "index/lorvane_l2.h"
#include "index/query.h"
#include "index/select.h"
#include "index/small_buffer.h"
#include "index/stage_cuts.h"

namespace taskel_lorvane {

namespace {

constexpr int kGroup = GroupQueries::kMaxGroup;

struct GroupScratch {
    BandSolo bands[kGroup];
    std::vector<PackedPair> keys2[kGroup];
    BandSolo band2;
    std::vector<std::pair<PackedPair, PackedPair>> boundary;
    std::vector<PackedPair> pool;
    std::vector<float> buf;
};

GroupScratch& group_scratch() {
    thread_local GroupScratch s;
    return s;
}

}  // namespace

bool LorvaneL2::can_share_stage1() const {
    const int64_t n = n_;
    const int s1 = config_.stage1_dim;
    const int64_t k1 = stage1_cut(config_, n);
    const bool codes = bounds_from_codes();
    return built_ && n > 0 && !gpu_stage1_enabled_ && s1 > 0 && s1 % 8 == 0 && s1 <= 256 && k1 < n &&
           band_select_fits(n, k1) && (codes ? pr1_i8_ != nullptr : pr1_f_ != nullptr) && rows_u8_ != nullptr;
}

void LorvaneL2::search_group(const float* queries, int nq, int32_t k, int32_t* out,
                             const SampleRows* sample) const {
    GroupScratch& gs = group_scratch();
    const int64_t n = n_;
    const int dim = config_.dim;
    const int s1 = config_.stage1_dim;
    const int64_t k1 = stage1_cut(config_, n);
    const bool is_l2 = config_.metric == Metric::L2;
    const bool normalize = config_.metric == Metric::COSINE && config_.normalize_input;
    const bool codes = bounds_from_codes();
    const float eps = codes ? bound_eps() : kEpsNone;
    const float* e1 = e1_;
    const float* vn_eff = vn_eff_;
    const int8_t* codes1 = pr1_i8_;
    const float* p1 = pr1_f_;

    // Per query: the stage-1 weights, residual norm, margin and squared norm,
    // exactly as the single search prepares them; with stage 2, the same for
    // its weights. The stage-2 key of every row a query keeps is formed soon
    // after the scan passes the row, while its stage-2 projections (fetched
    // by the scan) are in the caches, instead of each query fetching its
    // scattered survivors' rows afterwards.
    const int s2 = config_.stage2_dim > 0 ? config_.stage2_dim : 0;
    alignas(32) float W[kGroup][256];
    float QR[kGroup], QM[kGroup], QN2[kGroup];
    SmallBuffer<float, 256> w2(static_cast<size_t>(s2) * kGroup);
    float QR2[kGroup], QM2[kGroup];
    for (int g = 0; g < nq; ++g) {
        SmallBuffer<float, 256> qcopy(static_cast<size_t>(dim));
        float qn2 = 0.0f;
        const float* qp = prepare_query(queries + static_cast<int64_t>(g) * dim, dim, {}, normalize, qcopy.data(), &qn2);
        float pq[256];
        float qr = 0.0f, qm = 0.0f;
        stage_query(P1_, s1, qp, dim, qn2, scale1_, codes, pq, &qr, &qm);
        stage_weights(codes, scale1_, pq, s1, W[g]);
        QR[g] = qr;
        QM[g] = codes ? qm : 0.0f;
        QN2[g] = qn2;
        if (s2 > 0) {
            SmallBuffer<float, 256> pq2(static_cast<size_t>(s2));
            float qr2 = 0.0f, qm2 = 0.0f;
            stage_query(P2_, s2, qp, dim, qn2, scale2_, codes, pq2.data(), &qr2, &qm2);
            stage_weights(codes, scale2_, pq2.data(), s2, w2.data() + static_cast<size_t>(g) * s2);
            QR2[g] = qr2;
            QM2[g] = codes ? qm2 : 0.0f;
        }
    }
    const auto row_key = [&](int g, int64_t i) {
        const float ub = StageRows{codes ? codes1 : nullptr, p1, s1, e1, W[g], QR[g], QM[g], eps}.bound(i);
        return is_l2 ? l2_key(ub, vn_eff[i], QN2[g]) : -ub;
    };

    const bool wide = codes && wide_group_scan_available();
    GroupQueries gq;
    gq.nq = nq;
    gq.w = &W[0][0];
    gq.w_stride = 256;
    gq.qr = QR;
    gq.qm = QM;
    gq.qn2 = QN2;

    // Sample, band and sink of each query. The 512-bit kernel forms the pairs
    // of the copied sample rows sixteen at a time for all the queries.
    for (int g = 0; g < nq; ++g) gs.bands[g].start(n, k1, sample != nullptr ? sample->ns : kBandSample);
    const BandRanks r = gs.bands[0].ranks();
    int64_t j0 = 0;
    if (sample != nullptr) {
        PackedPair* samples[kGroup];
        for (int g = 0; g < nq; ++g) samples[g] = gs.bands[g].sample();
        j0 = group_sample_codes16(*sample, gq, eps, samples);
    }
    // The sample rows lie far apart: each is fetched a few rows ahead.
    const int64_t row_bytes = static_cast<int64_t>(s1) * (codes ? 1 : 4);
    const char* base = codes ? reinterpret_cast<const char*>(codes1) : reinterpret_cast<const char*>(p1);
    constexpr int64_t kAhead = 8;
    for (int64_t j = j0; j < r.ns; ++j) {
        if (j + kAhead < r.ns) {
            fetch_stage_row(base, row_bytes, (j + kAhead) * r.stride, e1, is_l2 ? vn_eff : nullptr);
        }
        const int64_t i = j * r.stride;
        for (int g = 0; g < nq; ++g) gs.bands[g].sample()[j] = pack_pair(row_key(g, i), static_cast<int32_t>(i));
    }
    BandSink* sinks[kGroup];
    for (int g = 0; g < nq; ++g) sinks[g] = &gs.bands[g].open(n);
    int64_t nan[kGroup] = {};

    // Stage-2 pairs of the kept rows, in the sinks' order: keys2[g][p] belongs
    // to the p-th pair query g's sink kept. The scan fetches the stage-2 rows
    // of the rows it keeps and runs in chunks; the pairs of the rows kept in
    // one chunk are formed after the next (when their rows have arrived). Of
    // query g's kept pairs, the first done2[g] have their stage-2 pairs, and
    // the first ready2[g] were kept before the current chunk.
    PackedPair* keys2[kGroup];
    int64_t done2[kGroup] = {}, ready2[kGroup] = {};
    const auto stage2_rows = [&](int g) {
        return StageRows{codes ? pr2_i8_ : nullptr, pr2_f_, s2, e2_, w2.data() + static_cast<size_t>(g) * s2,
                         QR2[g], QM2[g], eps};
    };
    const auto key2 = [&](const StageRows& rows2, int g, int32_t id) {
        const float ub = rows2.bound(id);
        return pack_pair(is_l2 ? l2_key(ub, vn_eff[id], QN2[g]) : -ub, id);
    };
    // Sixteen rows at a time with 512-bit vectors where the rows are codes.
    const bool wide2 = codes && wide_codes_fit(s2);
    const auto form_keys2 = [&](bool all) {
        for (int g = 0; g < nq; ++g) {
            const StageRows rows2 = stage2_rows(g);
            const PackedPair* kept = sinks[g]->data();
            const int64_t e = all ? sinks[g]->count() : ready2[g];
            int64_t p = done2[g];
            if (wide2) p += stage_keys_codes16(rows2, is_l2 ? vn_eff : nullptr, QN2[g], kept + p, e - p, keys2[g] + p);
            // Fewer than sixteen left over wait for the next chunk's, unless
            // this is the last call.
            if (wide2 && !all) {
                done2[g] = p;
                continue;
            }
            for (; p < e; ++p) keys2[g][p] = key2(rows2, g, pair_id(kept[p]));
            done2[g] = e;
        }
    };
    KeptRows kept2;
    if (s2 > 0) {
        for (int g = 0; g < nq; ++g) keys2[g] = grown(gs.keys2[g], static_cast<size_t>(sinks[g]->capacity()));
        kept2.rows = codes ? reinterpret_cast<const char*>(pr2_i8_) : reinterpret_cast<const char*>(pr2_f_);
        kept2.row_bytes = static_cast<int64_t>(s2) * (codes ? 1 : 4);
        kept2.e = e2_;
        kept2.vn = is_l2 ? vn_eff : nullptr;
    }

    // The shared scan, in chunks after each of which the stage-2 keys of the
    // rows kept so far are formed: sixteen rows at a time with 512-bit vectors
    // where the processor has them and the rows are codes; then (or else)
    // eight rows at a time, their projections as floats in a small buffer
    // (the same values stage_dot8 forms), then each query's sums over them in
    // stage_dot8's order; the last rows one at a time.
    const int64_t n16 = wide ? n & ~int64_t(15) : 0;
    const int h8 = s1 / 8;
    float* buf = grown(gs.buf, static_cast<size_t>(s1) * 8 + 8);
    const __m256 two = _mm256_set1_ps(2.0f), sign = _mm256_set1_ps(-0.0f), epsv = _mm256_set1_ps(eps);
    constexpr int64_t kChunk = 1024;
    for (int64_t c0 = 0; c0 < n; c0 += kChunk) {
        const int64_t c1 = std::min(n, c0 + kChunk);
        int64_t i = c0;
        if (i < std::min(c1, n16)) {
            group_scan_codes16(codes1, s1, e1, is_l2 ? vn_eff : nullptr, i, std::min(c1, n16), gq, eps, sinks, nan,
                               kept2);
            i = std::min(c1, n16);
        }
        for (; i + 8 <= c1; i += 8) {
            for (int h = 0; h < h8; ++h) {
                for (int rr = 0; rr < 8; ++rr) {
                    const __m256 v = codes ? stage_detail::load8(codes1 + (i + rr) * s1 + h * 8)
                                           : stage_detail::load8(p1 + (i + rr) * s1 + h * 8);
                    _mm256_storeu_ps(buf + (h * 8 + rr) * 8, v);
                }
            }
            const __m256 ev = _mm256_loadu_ps(e1 + i);
            const __m256 vv = is_l2 ? _mm256_loadu_ps(vn_eff + i) : _mm256_setzero_ps();
            unsigned any = 0;
            for (int g = 0; g < nq; ++g) {
                __m256 z[8];
                for (int rr = 0; rr < 8; ++rr) z[rr] = _mm256_setzero_ps();
                const float* w = W[g];
                for (int h = 0; h < h8; ++h) {
                    const __m256 wv = _mm256_load_ps(w + h * 8);
                    const float* b = buf + h * 64;
                    for (int rr = 0; rr < 8; ++rr) z[rr] = _mm256_fmadd_ps(_mm256_loadu_ps(b + rr * 8), wv, z[rr]);
                }
                const __m256 dot = lane_sums8x8(z);
                const __m256 ub = _mm256_add_ps(
                    _mm256_add_ps(_mm256_fmadd_ps(ev, _mm256_set1_ps(QR[g]), dot), _mm256_set1_ps(QM[g])), epsv);
                const __m256 nub = _mm256_xor_ps(ub, sign);
                __m256 key = nub;
                if (is_l2) key = _mm256_fmadd_ps(nub, two, _mm256_fmadd_ps(vv, vv, _mm256_set1_ps(QN2[g])));
                const __m256i bits = order_bits8(key);
                any |= sinks[g]->offer8_branchless(bits, i);
                nan[g] += __builtin_popcount(
                    static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(key, key, _CMP_UNORD_Q))));
            }
            if (kept2.rows != nullptr && any != 0) fetch_kept(kept2, i, any);
        }
        for (; i < c1; ++i) {
            for (int g = 0; g < nq; ++g) {
                const float key = row_key(g, i);
                sinks[g]->offer(pack_pair(key, static_cast<int32_t>(i)));
                nan[g] += key != key ? 1 : 0;
            }
        }
        for (int g = 0; g < nq; ++g) gs.bands[g].tally_new();
        if (s2 > 0) {
            form_keys2(false);
            for (int g = 0; g < nq; ++g) ready2[g] = sinks[g]->count();
        }
    }
    if (s2 > 0) form_keys2(true);

    // The stage-2 cut of query g, made here from its kept pairs and their
    // stage-2 pairs without moving either: the survivors are the kept pairs
    // below the stage-1 boundary bin and the smallest few in it, and the cut
    // is the k2 smallest of their stage-2 pairs, chosen by a band as stage 1
    // chose the survivors. Into gs.pool; false when the band missed (the
    // caller then goes the way of a single search's stage 2).
    const int64_t k2 = s2 > 0 ? stage2_cut(config_, n, k1) : k1;
    const bool cut2 = s2 > 0 && k2 < k1 && band_select_fits(k1, k2);
    const auto stage2_pool = [&](int g) {
        BandSolo& b1 = gs.bands[g];
        const PackedPair* kept = b1.kept();
        const PackedPair* kv2 = keys2[g];
        const int64_t count = b1.count();
        const PackedPair t0 = b1.below_limit(), t1 = b1.bin_limit();
        BandSolo& b2 = gs.band2;
        // A small sample: each of its reads is a cache line of its own, and the
        // pairs a wider band lets in cost little here.
        b2.start(k1, k2, 1024);
        const BandRanks& r2 = b2.ranks();
        // The sample: survivors below the boundary bin, at about even steps.
        PackedPair* smp = b2.sample();
        const int64_t step = count / r2.ns;
        int64_t p = 0;
        for (int64_t j = 0; j < r2.ns; ++j) {
            p = std::max(p, j * step);
            while (p < count && kept[p] >= t0) ++p;
            if (p == count) return false;
            smp[j] = kv2[p++];
        }
        BandSink& sink2 = b2.open(k1);
        auto* bnd = grown(gs.boundary, static_cast<size_t>(b1.bin_count()) + 1);
        const int64_t nb = offer_split(kept, kv2, count, t0, t1, sink2, bnd);
        const int64_t need = b1.need();
        if (need < nb) std::nth_element(bnd, bnd + need, bnd + nb);
        for (int64_t j = 0; j < need; ++j) sink2.offer(bnd[j].second);
        return b2.finish(grown(gs.pool, static_cast<size_t>(k2)));
    };

    // Each query goes on from its own survivors (or searches alone when its
    // band missed the cut).
    for (int g = 0; g < nq; ++g) {
        const float* q = queries + static_cast<int64_t>(g) * dim;
        SearchResult res;
        if (!gs.bands[g].locate()) {
            res = search_impl(q, {}, false, nullptr);
        } else if (cut2 && stage2_pool(g)) {
            Stage1Given given{nullptr, nan[g], nullptr};
            given.pool2 = gs.pool.data();
            given.ids_only = true;
            res = search_impl(q, {}, false, &given);
        } else {
            // The survivors and their stage-2 pairs replace the kept pairs in place.
            PackedPair* surv = gs.bands[g].kept();
            PackedPair* surv2 = s2 > 0 ? keys2[g] : nullptr;
            gs.bands[g].finish(surv, surv2, surv2);
            if (surv2 != nullptr) {
                // The survivors taken from the boundary bin, whose order the
                // selection changed, get their stage-2 pairs here.
                const StageRows rows2 = stage2_rows(g);
                for (int64_t j = gs.bands[g].taken(); j < k1; ++j) surv2[j] = key2(rows2, g, pair_id(surv[j]));
            }
            Stage1Given given{surv, nan[g], surv2};
            given.ids_only = true;
            res = search_impl(q, {}, false, &given);
        }
        const int64_t got = std::min<int64_t>(static_cast<int64_t>(res.indices.size()), k);
        int32_t* row = out + static_cast<int64_t>(g) * k;
        std::copy(res.indices.begin(), res.indices.begin() + got, row);
        std::fill(row + got, row + k, -1);
    }
}

}  // namespace taskel_lorvane
