#include "index/lorvane_l2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "speed/speed_engine.h"

namespace taskel_lorvane {

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("LorvaneL2: ") + what);
}

bool non_negative_fraction(double f) { return !std::isnan(f) && f >= 0.0; }

}  // namespace

LorvaneL2::LorvaneL2(const Config& config) : config_(config) {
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
    delete[] P1_;
    delete[] P2_;
    delete[] pr1_i8_;
    delete[] pr2_i8_;
    delete[] pr1_f_;
    delete[] pr2_f_;
    delete[] scale1_;
    delete[] scale2_;
    delete[] e1_;
    delete[] e2_;
    delete[] vn_;
    delete[] vn_eff_;
    delete[] rows_f32_;
    delete[] owned_u8_;
    delete gpu_engine_;
}

void LorvaneL2::require_rows() const {
    if (rows_u8_ == nullptr) {
        throw std::runtime_error(
            "LorvaneL2: the index has no rows to score exactly (it was loaded from a file); "
            "attach its rows with attach_rows() first");
    }
}

}  // namespace taskel_lorvane
