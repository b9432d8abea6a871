// Search with commitment: the ordinary search plus a reproducible sample of the
// rows the stage-1 bound excluded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "index/lorvane_l2.h"
#include "index/projection.h"

namespace taskel_lorvane {

namespace {

double elapsed_ms(std::chrono::system_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
    return static_cast<double>(ns.count()) / 1e6;
}

uint32_t float_bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

// Seed of the sample: Config.seed mixed with the bit patterns of the first 16
// values of the query as the bound sees it (unit length under normalisation).
uint32_t commitment_seed(int32_t seed, const float* q, int32_t dim, bool normalise) {
    uint32_t h = static_cast<uint32_t>(seed);
    if (dim <= 0) return h;
    const float nq = std::sqrt(dot8(q, q, dim));
    const bool scale = normalise && nq > 1e-10f;
    const float inv = scale ? 1.0f / nq : 1.0f;
    const int32_t words = std::min<int32_t>(dim, 16);
    for (int32_t j = 0; j < words; ++j) {
        const float w = scale ? q[j] * inv : q[j];
        h ^= float_bits(w) + 0x9e3779b9u + (h << 6) + (h >> 2);
    }
    return h;
}

}  // namespace

CommitmentResult LorvaneL2::search_with_commitment(const float* q, int64_t k, int64_t max_sample) const {
    CommitmentResult out;
    if (!built()) return out;
    require_rows();
    int64_t kk = config_.k;
    if (k > 0 && k < kk) kk = k;
    const bool normalise = config_.metric == Metric::COSINE && config_.normalize_input;
    const auto start = std::chrono::system_clock::now();

    SearchResult r = search(q, {}, true);
    out.indices = std::move(r.indices);
    out.bound_pairs = r.bound_pairs;
    out.bound_violations = r.bound_violations;
    out.latency_ms = r.latency_ms;
    out.recall_guarantee = std::move(r.recall_guarantee);
    if (kk < 1 || kk > static_cast<int64_t>(out.indices.size())) return out;

    const float thr = exact_score(out.indices[static_cast<size_t>(kk - 1)], q);
    out.global_threshold = thr;

    std::mt19937 gen(commitment_seed(config_.seed, q, config_.dim, normalise));

    const std::vector<int64_t>& ids = r.audit_ids;
    const std::vector<float>& ubs = r.audit_ubs;
    const int64_t excluded = static_cast<int64_t>(ids.size());
    const int64_t cap = std::max<int64_t>(0, max_sample);
    out.sampled_records.reserve(static_cast<size_t>(std::min<int64_t>(cap, 4096)));
    const float margin = (std::fabs(thr) + 1.0f) * 0.01f;
    const bool l2 = config_.metric == Metric::L2;

    auto sample_of = [&](int64_t i) {
        AuditSample s;
        s.doc_id = ids[static_cast<size_t>(i)];
        s.upper_bound = ubs[static_cast<size_t>(i)];
        s.excluded = true;
        return s;
    };

    // Near-threshold pass. Under L2 the bound is on the inner product, not on
    // the distance, so the margin test degenerates to "every row".
    std::vector<AuditSample>& sample = out.sampled_records;
    for (int64_t i = 0; i < excluded && static_cast<int64_t>(sample.size()) < cap; ++i) {
        const bool first_four = sample.size() < 4;
        const bool near = l2 ? margin > 0.0f : (thr - ubs[static_cast<size_t>(i)] < margin);
        if (near || first_four) sample.push_back(sample_of(i));
    }

    // Reservoir pass over every excluded row, those taken above included.
    const int64_t full = std::min(cap, excluded);
    if (static_cast<int64_t>(sample.size()) < full) {
        std::vector<AuditSample> reservoir;
        reservoir.reserve(static_cast<size_t>(full));
        const uint64_t ucap = static_cast<uint64_t>(cap);
        for (int64_t i = 0; i < excluded; ++i) {
            if (static_cast<int64_t>(reservoir.size()) < cap) {
                reservoir.push_back(sample_of(i));
                continue;
            }
            const uint64_t r32 = gen();
            const uint64_t c = static_cast<uint64_t>(i) + 1;
            if (r32 % c < ucap) reservoir[static_cast<size_t>(r32 % ucap)] = sample_of(i);
        }
        for (const AuditSample& s : reservoir) {
            if (static_cast<int64_t>(sample.size()) >= cap) break;
            sample.push_back(s);
        }
    }

    out.total_excluded_count = excluded;
    out.latency_ms = elapsed_ms(start);
    return out;
}

}  // namespace taskel_lorvane
