// Bound of one row from its stored projection and residual, and the exact
// score of one row.
#include <immintrin.h>

#include <cmath>

#include "index/lorvane_l2.h"
#include "index/exact_kernels.h"
#include "index/query.h"
#include "index/small_buffer.h"

namespace taskel_lorvane {

// True when the stored projections are int8 codes: either they are the only thing kept (INT8
// mode), or int8 scanning is on and the stage-1 codes and scales exist.
bool LorvaneL2::bounds_from_codes() const {
    return config_.quant == QuantMode::INT8 || (config_.scan_int8 && pr1_i8_ != nullptr && scale1_ != nullptr);
}

float LorvaneL2::bound_eps() const { return config_.quant == QuantMode::INT8 ? kEpsCodesInt8 : kEpsNone; }

// Bounds one row at one stage: stage 1 reads the stage-1 arrays, and any other value reads the
// stage-2 arrays. Row offsets are computed in int64 so row times width cannot overflow int32.
float LorvaneL2::ub_raw(int32_t row, int32_t stage, const float* pq, float qr, float qm) const {
    const bool first = stage == 1;
    const int s = first ? config_.stage1_dim : config_.stage2_dim;
    const float e = (first ? e1_ : e2_)[row];
    float dot;
    if (bounds_from_codes()) {
        SmallBuffer<float, 256> w(static_cast<size_t>(s));
        // On the coded path, the query projection is first folded with the per-coordinate scales
        // into weights, so one dot against the int8 codes replaces decoding them.
        code_weights(first ? scale1_ : scale2_, pq, s, w.data());
        dot = code_dot((first ? pr1_i8_ : pr2_i8_) + static_cast<int64_t>(row) * s, w.data(), s);
        return bound_from_dot(dot, e, qr, qm, bound_eps());
    }
    dot = float_dot((first ? pr1_f_ : pr2_f_) + static_cast<int64_t>(row) * s, pq, s);
    // Float projections are exact, so qm and the epsilon are dropped.
    return bound_from_dot(dot, e, qr, 0.0f, kEpsNone);
}

// L2 always scores the byte rows; cosine uses the float copy only when scores_float_rows allows
// it.
float LorvaneL2::exact_score(int32_t row, const float* q) const {
    const int dim = config_.dim;
    const int64_t off = static_cast<int64_t>(row) * dim;
    if (config_.metric == Metric::L2) return exact_l2_row(rows_u8_ + off, q, dim);
    if (scores_float_rows()) return exact_cosine_row(rows_f32_ + off, q, dim);
    return exact_cosine_row(rows_u8_ + off, q, dim);
}

bool LorvaneL2::scores_float_rows() const {
    return config_.metric == Metric::COSINE && rows_f32_ != nullptr && config_.quant == QuantMode::NONE;
}

// Scores exactly four rows, ids[0..3] into out[0..3], making the same row-source choice as
// exact_score.
void LorvaneL2::exact_scores4(const int32_t* ids, const float* q, float* out) const {
    const int dim = config_.dim;
    const auto rows_of = [&](const auto* base, auto* rows) {
        for (int r = 0; r < 4; ++r) rows[r] = base + static_cast<int64_t>(ids[r]) * dim;
    };
    if (scores_float_rows()) {
        const float* rows[4];
        rows_of(rows_f32_, rows);
        exact_cosine_rows4(rows, q, dim, out);
        return;
    }
    const uint8_t* rows[4];
    rows_of(rows_u8_, rows);
    if (config_.metric == Metric::L2) {
        exact_l2_rows4(rows, q, dim, out);
    } else {
        exact_cosine_rows4(rows, q, dim, out);
    }
}

}  // namespace taskel_lorvane
