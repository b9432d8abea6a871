// Audited search (a record per excluded and per returned row) and its JSON
// report.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "index/lorvane_l2.h"

namespace taskel_lorvane {

namespace {

// Wall-clock milliseconds since start, from a nanosecond count: 2,500,000 ns gives 2.5.
double elapsed_ms(std::chrono::system_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
    return static_cast<double>(ns.count()) / 1e6;
}

// "%f": fixed, six decimals. 512 bytes hold the largest finite double (309
// integer digits). JSON has no number that is not finite (an L2 distance that
// overflowed, a NaN query): such a value is written null.
void append_fixed(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[512];
    const int len = std::snprintf(buf, sizeof(buf), "%f", v);
    // snprintf returns the length it would have written, so clamping to sizeof(buf) - 1 keeps the
    // append within the bytes it actually wrote.
    if (len > 0) out.append(buf, static_cast<size_t>(std::min<int>(len, sizeof(buf) - 1)));
}

void append_int(std::string& out, int64_t v) {
    char buf[32];
    // 32 bytes hold any int64_t, which needs at most 20 characters with its sign.
    const int len = std::snprintf(buf, sizeof(buf), "%" PRId64, v);
    if (len > 0) out.append(buf, static_cast<size_t>(len));
}

}  // namespace

// k is ignored because search() takes its k from the index's own settings. An index that is not
// built returns an empty result with zero counters. require_rows() comes first because exact_score
// needs the rows.
AuditedSearchResult LorvaneL2::search_audited(const float* q, int64_t /*k*/, int64_t max_audit_records) const {
    AuditedSearchResult out;
    if (!built()) return out;
    require_rows();
    const auto start = std::chrono::system_clock::now();

    // Only the SearchResult part is assigned, so the audit fields keep their defaults until they
    // are filled below.
    static_cast<SearchResult&>(out) = search(q, {}, true);

    // audit_excluded counts every excluded row, but only the first min(excluded,
    // max_audit_records) get records. For example, 1000 excluded with a cap of 50 gives 50 stage1
    // records plus one per returned row. A negative cap counts as 0.
    out.audit_excluded = static_cast<int64_t>(out.audit_ids.size());
    out.audit_candidates = n_;
    const int64_t m = std::max<int64_t>(0, max_audit_records);
    const int64_t recorded = std::min(out.audit_excluded, m);
    out.audit.reserve(out.indices.size() + static_cast<size_t>(recorded));

    const double threshold = out.audit_threshold;
    const bool int8_quant = config_.quant == QuantMode::INT8;
    for (int64_t i = 0; i < recorded; ++i) {
        const size_t at = static_cast<size_t>(i);
        AuditRecord rec;
        rec.doc_id = out.audit_ids[at];
        rec.upper_bound = static_cast<double>(out.audit_ubs[at]);
        // The projected part is the bound less the residual norm when a residual was kept for this
        // row. Otherwise it is the bound itself.
        if (at < out.audit_residuals.size()) {
            rec.residual_norm = static_cast<double>(out.audit_residuals[at]);
            rec.projected_cosine = rec.upper_bound - rec.residual_norm;
        } else {
            rec.projected_cosine = rec.upper_bound;
        }
        // The NONE bound carries a 1e-4 safety margin; remove it too.
        if (!int8_quant) rec.projected_cosine -= 0.0001;
        rec.true_cosine = static_cast<double>(exact_score(static_cast<int32_t>(rec.doc_id), q));
        rec.threshold = threshold;
        rec.excluded = true;
        rec.stage = "stage1";
        out.audit.push_back(std::move(rec));
    }
    // Returned rows carry only the exact score and the threshold. Their bound, residual and
    // projected fields stay 0.
    for (int32_t id : out.indices) {
        AuditRecord rec;
        rec.doc_id = id;
        rec.true_cosine = static_cast<double>(exact_score(id, q));
        rec.threshold = threshold;
        rec.excluded = false;
        rec.stage = "in_topk";
        out.audit.push_back(std::move(rec));
    }
    // This replaces search()'s latency and also counts the exact rescoring above.
    out.latency_ms = elapsed_ms(start);
    return out;
}

// Writes rank (from 1) and doc_id per result, then the audit records. projected_cosine and
// residual_norm are not written. The stage string is copied without escaping, and search_audited
// sets it only to "stage1" or "in_topk".
std::string LorvaneL2::audit_json(const float* q, int64_t k, int64_t max_audit_records) const {
    const AuditedSearchResult r = search_audited(q, k, max_audit_records);
    std::string s;
    s.reserve(160 + 48 * r.indices.size() + 160 * r.audit.size());
    s += "{\n  \"query_id\": \"lorvane_audit\",\n  \"latency_ms\": ";
    append_fixed(s, r.latency_ms);
    s += ",\n  \"bound_violations\": ";
    append_int(s, r.bound_violations);
    s += ",\n  \"results\": [";
    for (size_t i = 0; i < r.indices.size(); ++i) {
        s += "\n    {\"rank\": ";
        append_int(s, static_cast<int64_t>(i) + 1);
        s += ", \"doc_id\": ";
        append_int(s, r.indices[i]);
        s += '}';
        // The comma goes between entries, none after the last; no results gives an empty "[\n  ]".
        if (i + 1 < r.indices.size()) s += ',';
    }
    s += "\n  ],\n  \"audit_trail\": [\n";
    for (size_t i = 0; i < r.audit.size(); ++i) {
        const AuditRecord& a = r.audit[i];
        // The separator goes before each record after the first, so the trail ends without a
        // trailing comma.
        if (i > 0) s += ",\n";
        s += "    {\"doc_id\": ";
        append_int(s, a.doc_id);
        s += ", \"true_cosine\": ";
        append_fixed(s, a.true_cosine);
        s += ", \"upper_bound\": ";
        append_fixed(s, a.upper_bound);
        s += ", \"threshold\": ";
        append_fixed(s, a.threshold);
        s += a.excluded ? ", \"excluded\": true" : ", \"excluded\": false";
        s += ", \"stage\": \"";
        s += a.stage;
        s += "\"}";
    }
    s += "\n  ]\n}\n";
    return s;
}

}  // namespace taskel_lorvane
