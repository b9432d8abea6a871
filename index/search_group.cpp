// Several queries of a batch searched together on one thread: one pass over
// the stage-1 projections serves all of them (each row's codes are converted
// once and bounded against every query), then each query's search goes on
// from its own stage-1 survivors. Every query gets exactly the result that
// its own search gives: the bounds are the same sums, and the cut is the same
// set.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "index/band_select.h"
#include "index/lorvane_l2.h"
#include "index/query.h"
#include "index/select.h"
#include "index/small_buffer.h"
#include "index/stage_cuts.h"

namespace taskel_lorvane {

namespace {

constexpr int kGroup = 8;

struct GroupScratch {
    BandSolo bands[kGroup];
    std::vector<PackedPair> survivors[kGroup];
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

void LorvaneL2::search_group(const float* queries, int nq, int32_t k, int32_t* out) const {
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
    // exactly as the single search prepares them.
    alignas(32) float W[kGroup][256];
    float QR[kGroup], QM[kGroup], QN2[kGroup];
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
    }
    const auto row_key = [&](int g, int64_t i) {
        const float dot = codes ? code_dot(codes1 + i * s1, W[g], s1) : float_dot(p1 + i * s1, W[g], s1);
        const float ub = bound_from_dot(dot, e1[i], QR[g], QM[g], eps);
        return is_l2 ? l2_key(ub, vn_eff[i], QN2[g]) : -ub;
    };

    // Sample, band and sink of each query.
    for (int g = 0; g < nq; ++g) gs.bands[g].start(n, k1);
    const BandRanks r = gs.bands[0].ranks();
    // The sample rows lie far apart: each is fetched a few rows ahead.
    const int64_t row_bytes = static_cast<int64_t>(s1) * (codes ? 1 : 4);
    const char* base = codes ? reinterpret_cast<const char*>(codes1) : reinterpret_cast<const char*>(p1);
    constexpr int64_t kAhead = 8;
    for (int64_t j = 0; j < r.ns; ++j) {
        if (j + kAhead < r.ns) {
            fetch_stage_row(base, row_bytes, (j + kAhead) * r.stride, e1, is_l2 ? vn_eff : nullptr);
        }
        const int64_t i = j * r.stride;
        for (int g = 0; g < nq; ++g) gs.bands[g].sample()[j] = pack_pair(row_key(g, i), static_cast<int32_t>(i));
    }
    BandSink* sinks[kGroup];
    for (int g = 0; g < nq; ++g) sinks[g] = &gs.bands[g].open(n);
    int64_t nan[kGroup] = {0, 0, 0, 0, 0, 0, 0, 0};

    // The shared scan: eight rows at a time, their projections as floats in
    // a small buffer (the same values stage_dot8 forms), then each query's
    // sums over them in stage_dot8's order.
    const int h8 = s1 / 8;
    float* buf = grown(gs.buf, static_cast<size_t>(s1) * 8 + 8);
    const __m256 two = _mm256_set1_ps(2.0f), sign = _mm256_set1_ps(-0.0f), epsv = _mm256_set1_ps(eps);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int h = 0; h < h8; ++h) {
            for (int rr = 0; rr < 8; ++rr) {
                const __m256 v = codes ? stage_detail::load8(codes1 + (i + rr) * s1 + h * 8)
                                       : stage_detail::load8(p1 + (i + rr) * s1 + h * 8);
                _mm256_storeu_ps(buf + (h * 8 + rr) * 8, v);
            }
        }
        const __m256 ev = _mm256_loadu_ps(e1 + i);
        const __m256 vv = is_l2 ? _mm256_loadu_ps(vn_eff + i) : _mm256_setzero_ps();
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
            BandSink& sink = *sinks[g];
            sink.offer8_branchless(bits, i);
            nan[g] += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(key, key, _CMP_UNORD_Q))));
        }
    }
    for (; i < n; ++i) {
        for (int g = 0; g < nq; ++g) {
            const float key = row_key(g, i);
            sinks[g]->offer(pack_pair(key, static_cast<int32_t>(i)));
            nan[g] += key != key ? 1 : 0;
        }
    }

    // Each query goes on from its own survivors (or searches alone when its
    // band missed the cut).
    for (int g = 0; g < nq; ++g) {
        const float* q = queries + static_cast<int64_t>(g) * dim;
        PackedPair* surv = grown(gs.survivors[g], static_cast<size_t>(k1));
        SearchResult res;
        if (gs.bands[g].finish(surv)) {
            const Stage1Given given{surv, nan[g]};
            res = search_impl(q, {}, false, &given);
        } else {
            res = search_impl(q, {}, false, nullptr);
        }
        const int64_t got = std::min<int64_t>(static_cast<int64_t>(res.indices.size()), k);
        int32_t* row = out + static_cast<int64_t>(g) * k;
        std::copy(res.indices.begin(), res.indices.begin() + got, row);
        std::fill(row + got, row + k, -1);
    }
}

}  // namespace taskel_lorvane
