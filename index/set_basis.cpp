// Caller-supplied bases: copied unchanged, every row projected again (scales
// recalibrated over all rows when the index keeps codes).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "index/array_util.h"
#include "index/code_scales.h"
#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "index/projection.h"
#include "index/row_prep.h"
#include "index/small_buffer.h"

namespace taskel_lorvane {

// Copies the given bases over the index's own, then projects every row again and rewrites its
// stage projections, residual norms and, where the stage keeps codes, its scales and codes.
// Nothing changes when the index is not built or P1 is null. P2 is copied only when the config has
// stage 2, and a null P2 keeps the stage-2 basis already held.
void LorvaneL2::set_basis(const float* P1, const float* P2) {
    if (!built_ || P1 == nullptr) return;
    const bool none = config_.quant == QuantMode::NONE;
    const bool float_rows = projects_float_copy();
    // A loaded index has no rows to project until they are attached.
    if (!float_rows && n_ > 0 && rows_u8_ == nullptr) {
        // The throw comes before the version bump and before any basis is copied, so a rejected
        // call leaves the index as it was.
        throw std::runtime_error(
            "LorvaneL2: set_basis needs the index's rows, which a loaded index does not hold; "
            "attach them with attach_rows() first");
    }
    ++data_version_;
    // Rows scaled by the float path's sums carry their rounding into the
    // residuals, whatever path made the norms.
    double& chain = exclusion_basis_.norm_chain;
    // The chain only grows: max keeps whichever of the stored and float-path values is larger.
    if (float_rows) chain = std::max(chain, float_norm_chain());

    const int dim = config_.dim;
    const int s1 = config_.stage1_dim;
    const int s2 = config_.stage2_dim > 0 ? config_.stage2_dim : 0;
    const int64_t n = n_;
    const bool normalize = config_.metric == Metric::COSINE && config_.normalize_input;

    // Allocated only on first use; an existing array is overwritten in place.
    if (P1_ == nullptr) P1_ = new_array<float>(static_cast<int64_t>(s1) * dim);
    std::memcpy(P1_, P1, static_cast<size_t>(s1) * dim * sizeof(float));
    if (s2 > 0 && P2 != nullptr) {
        if (P2_ == nullptr) P2_ = new_array<float>(static_cast<int64_t>(s2) * dim);
        std::memcpy(P2_, P2, static_cast<size_t>(s2) * dim * sizeof(float));
    }
    // Stage 2 is projected again only when it has both a basis and a residual array; otherwise its
    // projections, codes and residuals keep their old values.
    const bool stage2 = s2 > 0 && P2_ != nullptr && e2_ != nullptr;
    const bool codes1 = pr1_i8_ != nullptr;
    const bool codes2 = stage2 && pr2_i8_ != nullptr;
    // Float projections are rewritten only in quant mode NONE, even when a float array exists
    // under another mode.
    const bool floats1 = none && pr1_f_ != nullptr;
    const bool floats2 = stage2 && none && pr2_f_ != nullptr;
    if (codes1 && scale1_ == nullptr) scale1_ = new_array<float>(s1);
    if (codes2 && scale2_ == nullptr) scale2_ = new_array<float>(s2);

    const int threads = team_size(config_.n_threads);
    // Prepared row i in x; returns the pointer to use and sets S, the squared
    // effective norm.
    const auto prepare = [&](int64_t i, float* x, float* S) -> const float* {
        float ss = 0.0f;
        const float* row;
        if (float_rows) {
            row = prepare_float_row(rows_f32_ + i * dim, dim, normalize, x, &ss);
        } else {
            ss = prepare_byte_row(rows_u8_ + i * dim, dim, normalize, x);
            row = x;
        }
        *S = normalize ? 1.0f : ss;
        return row;
    };

    // This first pass only finds each column's range so that the scales exist before any row is
    // quantized; the second pass projects every row again.
    if (codes1 || codes2) {
        // Scales that cover every row's projections (ranges merge exactly, so
        // the result does not depend on the team).
        const int64_t width = static_cast<int64_t>(codes1 ? s1 : 0) + (codes2 ? s2 : 0);
        CodedRanges ranges(threads, width);
        const int team = parallel_blocks(n, threads, [&](int64_t b, int64_t e, int t, int) {
            SmallBuffer<float, 256> x(static_cast<size_t>(dim));
            SmallBuffer<float, 256> p(static_cast<size_t>(std::max(s1, s2)));
            float* lo = ranges.lo(t);
            float* hi = ranges.hi(t);
            for (int64_t i = b; i < e; ++i) {
                float S = 0.0f;
                const float* row = prepare(i, x.data(), &S);
                int off = 0;
                if (codes1) {
                    if (s1 > 0) project_rows(P1_, s1, row, dim, p.data());
                    widen_coded_range(p.data(), s1, lo, hi);
                    off = s1;
                }
                if (codes2) {
                    project_rows(P2_, s2, row, dim, p.data());
                    widen_coded_range(p.data(), s2, lo + off, hi + off);
                }
            }
        });
        // The merge leaves the combined ranges in slot 0, which the scale computations below read.
        ranges.merge(team);
        if (codes1) covering_scales(ranges.lo(0), ranges.hi(0), s1, scale1_);
        const int64_t off = codes1 ? s1 : 0;
        if (codes2) covering_scales(ranges.lo(0) + off, ranges.hi(0) + off, s2, scale2_);
    }

    parallel_blocks(n, threads, [&](int64_t b, int64_t e, int, int) {
        SmallBuffer<float, 256> x(static_cast<size_t>(dim));
        SmallBuffer<float, 256> p(static_cast<size_t>(std::max(s1, s2)));
        for (int64_t i = b; i < e; ++i) {
            float S = 0.0f;
            const float* row = prepare(i, x.data(), &S);
            const auto stage = [&](const float* P, int s, float* pr_f, int8_t* pr_i8, const float* scale, float* ev) {
                if (s > 0) project_rows(P, s, row, dim, p.data());
                float sq = 0.0f;
                for (int j = 0; j < s; ++j) sq = std::fma(p[j], p[j], sq);
                if (pr_f != nullptr) std::memcpy(pr_f + i * s, p.data(), static_cast<size_t>(s) * sizeof(float));
                // The residual is the part of the row's squared norm outside the projection; with
                // S = 10 and sq = 6 it is sqrt(4) = 2. Rounding can make d negative, and such
                // values clamp to 0.
                const float d = S - sq;
                ev[i] = d > 0.0f ? std::sqrt(d) : 0.0f;
                // Codes use the scales computed in the first pass over all rows.
                if (pr_i8 != nullptr) quantize_row(p.data(), scale, s, pr_i8 + i * s);
            };
            stage(P1_, s1, floats1 ? pr1_f_ : nullptr, codes1 ? pr1_i8_ : nullptr, scale1_, e1_);
            if (stage2) stage(P2_, s2, floats2 ? pr2_f_ : nullptr, codes2 ? pr2_i8_ : nullptr, scale2_, e2_);
        }
    });
    // Called only after every row's residuals and projections are rewritten.
    refresh_exclusion_basis();
}

}  // namespace taskel_lorvane
