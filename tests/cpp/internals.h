#pragma once
// Access to the private members of LorvaneL2 for the tests and the benchmarks.
#include "index/lorvane_l2.h"
#include "index/query.h"

namespace taskel_lorvane {

struct LorvaneL2Internals {
    static const float* P1(const LorvaneL2& i) { return i.P1_; }
    static const float* P2(const LorvaneL2& i) { return i.P2_; }
    static const int8_t* pr1_i8(const LorvaneL2& i) { return i.pr1_i8_; }
    static const int8_t* pr2_i8(const LorvaneL2& i) { return i.pr2_i8_; }
    static const float* pr1_f(const LorvaneL2& i) { return i.pr1_f_; }
    static const float* pr2_f(const LorvaneL2& i) { return i.pr2_f_; }
    static const float* scale1(const LorvaneL2& i) { return i.scale1_; }
    static const float* scale2(const LorvaneL2& i) { return i.scale2_; }
    static const float* e1(const LorvaneL2& i) { return i.e1_; }
    static const float* e2(const LorvaneL2& i) { return i.e2_; }
    static const float* vn(const LorvaneL2& i) { return i.vn_; }
    static const float* vn_eff(const LorvaneL2& i) { return i.vn_eff_; }
    static const float* rows_f32(const LorvaneL2& i) { return i.rows_f32_; }
    static const uint8_t* rows_u8(const LorvaneL2& i) { return i.rows_u8_; }
    static const uint8_t* owned_u8(const LorvaneL2& i) { return i.owned_u8_; }
    // Index core: the float copy's row count, and the rows a loaded index lacks.
    static int64_t rows_f32_count(const LorvaneL2& i) { return i.rows_f32_count_; }
    static void forget_rows(LorvaneL2& i) { i.rows_u8_ = nullptr; }
    // Rows given without attach_rows' check of their norms (the fuzzer
    // searches loaded arrays that no rows fit).
    static void give_rows(LorvaneL2& i, const uint8_t* rows) { i.rows_u8_ = rows; }
    static bool bounds_from_codes(const LorvaneL2& i) { return i.bounds_from_codes(); }
    // The stage-1 bound's fixed margin, and what the exclusion test knows of
    // the basis and the rows.
    static float bound_eps(const LorvaneL2& i) { return i.bounds_from_codes() ? i.bound_eps() : kEpsNone; }
    static const ExclusionBasis& exclusion_basis(const LorvaneL2& i) { return i.exclusion_basis_; }
    // The build's projection pass run again over a built index (the benchmark
    // times it alone); it rewrites the same values.
    static void project_pass(LorvaneL2& i) { i.project_pass(); }
    // OpenCL backend: the index's device stage-1 scan, under its lock.
    static bool device_stage1_scan(const LorvaneL2& i, const float* pq1, float qr1, float qm1, float qn2, float* out) {
        std::lock_guard<std::mutex> lock(i.gpu_mutex_);
        return i.device_stage1_scan(pq1, qr1, qm1, qn2, out);
    }
};

}  // namespace taskel_lorvane
