#include "index/lorvane_l2.h"
#include "index/array_util.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/parallel.h"
#include "index/row_prep.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane {

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("LorvaneL2: ") + what);
}

bool non_negative_fraction(double f) { return !std::isnan(f) && f >= 0.0; }

// An enumeration field can hold any int32 (the Python enumerations accept any
// value); every branch of the index assumes one of the members.
bool is_member(Metric m) { return m == Metric::COSINE || m == Metric::L2; }
bool is_member(QuantMode q) { return q == QuantMode::INT8 || q == QuantMode::NONE; }
bool is_member(BasisMode b) { return b == BasisMode::RANDOM || b == BasisMode::PCA_CORPUS; }

}  // namespace

LorvaneL2::LorvaneL2(const Config& config) : config_(config) {
    require(is_member(config_.metric), "Config.metric must be Metric.COSINE or Metric.L2");
    require(is_member(config_.quant), "Config.quant must be QuantMode.INT8 or QuantMode.NONE");
    require(is_member(config_.basis), "Config.basis must be BasisMode.RANDOM or BasisMode.PCA_CORPUS");
    require(config_.dim >= 1, "Config.dim must be at least 1");
    require(config_.k >= 1, "Config.k must be at least 1");
    require(config_.stage1_dim >= 0, "Config.stage1_dim must not be negative");
    require(config_.k1_min >= 0, "Config.k1_min must not be negative");
    require(config_.k2_min >= 0, "Config.k2_min must not be negative");
    require(config_.k2_max >= 0, "Config.k2_max must not be negative");
    require(non_negative_fraction(config_.k1_fraction), "Config.k1_fraction must be a number >= 0");
    require(non_negative_fraction(config_.k2_fraction), "Config.k2_fraction must be a number >= 0");
    if (config_.stage2_dim > 0 && config_.stage2_dim <= config_.stage1_dim) {
        // stage1_dim + 1 computed in 64 bits: stage1_dim may be INT32_MAX.
        const int64_t raised = static_cast<int64_t>(config_.stage1_dim) + 1;
        config_.stage2_dim = static_cast<int32_t>(std::min<int64_t>(raised, config_.dim));
    }
}

LorvaneL2::~LorvaneL2() {
    release_derived_arrays();
    release_array(rows_f32_);
    release_array(owned_u8_);
    delete gpu_engine_;
}

void LorvaneL2::release_derived_arrays() {
    release_array(P1_);
    release_array(P2_);
    release_array(pr1_i8_);
    release_array(pr2_i8_);
    release_array(pr1_f_);
    release_array(pr2_f_);
    release_array(scale1_);
    release_array(scale2_);
    release_array(e1_);
    release_array(e2_);
    release_array(vn_);
    release_array(vn_eff_);
}

double LorvaneL2::float_norm_chain() const {
    return f32_byte_values_ && config_.dim <= kExactByteSumValues ? 0.0 : static_cast<double>(config_.dim);
}

bool LorvaneL2::builds_float_rows_as_floats() const {
    return config_.quant == QuantMode::NONE && config_.metric == Metric::COSINE;
}

bool LorvaneL2::projects_float_copy() const {
    return rows_f32_ != nullptr && (f32_byte_values_ ? config_.quant == QuantMode::NONE : builds_float_rows_as_floats());
}

void LorvaneL2::took_byte_rows() {
    if (config_.dim <= kExactByteSumValues) exclusion_basis_.norm_chain = 0.0;
}

void LorvaneL2::refresh_exclusion_basis() {
    ExclusionBasis b;
    b.dim = config_.dim;
    b.s1 = config_.stage1_dim;
    b.norm_chain = exclusion_basis_.norm_chain;  // set by the build's path, not measured
    unscaled_rows_.clear();
    // Only the tests that bound the error read the rest (an index's metric
    // and normalisation never change). The passes run on the unit runner,
    // which goes on with the threads it could start: a load must not end the
    // process for want of them.
    const bool normalize = config_.metric == Metric::COSINE && config_.normalize_input;
    if (config_.metric == Metric::L2 || config_.normalize_input) {
        const int threads = team_size(config_.n_threads);
        measure_basis(P1_, b.s1, b.dim, threads, &b.defect, &b.frobenius);
        const float* vn = vn_;
        const float* vn_eff = vn_eff_;
        const int64_t n = vn != nullptr && vn_eff != nullptr ? n_ : 0;
        // The largest norm a build leaves unscaled: sqrt is monotone, so a
        // squared norm at or below the floor gives a norm at most this.
        const float unscaled_max = std::sqrt(kRowNormThreshold);
        // A float row's squared norm can fall to 0 while it holds values that
        // are not: it is bounded as a row of zeros, while its exact cosine is
        // that of its direction. (A byte row of norm 0 is all zeros.)
        const float* scored_floats = normalize && scores_float_rows() ? rows_f32_ : nullptr;
        const int dim = config_.dim;
        const auto holds_values = [&](int64_t i) {
            const float* x = scored_floats + i * dim;
            return std::any_of(x, x + dim, [](float v) { return v != 0.0f; });
        };
        const Units units{n, 65536};
        std::vector<float> maxima(static_cast<size_t>(units.count()), 0.0f);
        std::vector<std::vector<int32_t>> unscaled(static_cast<size_t>(units.count()));
        for_each_unit(units.count(), threads, [&](int64_t u, int) {
            float m = 0.0f;
            std::vector<int32_t>& rows = unscaled[static_cast<size_t>(u)];
            for (int64_t i = units.begin(u); i < units.end(u); ++i) {
                m = vn_eff[i] > m ? vn_eff[i] : m;  // NaN left out
                const float v = vn[i];
                const bool short_or_unbounded =
                    v != 0.0f ? !(v > unscaled_max && v <= std::numeric_limits<float>::max())
                              : scored_floats != nullptr && holds_values(i);
                if (normalize && short_or_unbounded) rows.push_back(static_cast<int32_t>(i));
            }
            maxima[static_cast<size_t>(u)] = m;
        });
        for (size_t u = 0; u < maxima.size(); ++u) {
            b.vn_max = std::max(b.vn_max, maxima[u]);
            unscaled_rows_.insert(unscaled_rows_.end(), unscaled[u].begin(), unscaled[u].end());
        }
    }
    exclusion_basis_ = b;
}

void LorvaneL2::require_rows() const {
    if (rows_u8_ == nullptr) {
        throw std::runtime_error(
            "LorvaneL2: the index has no rows to score exactly (it was loaded from a file); "
            "attach its rows with attach_rows() first");
    }
}

}  // namespace taskel_lorvane
