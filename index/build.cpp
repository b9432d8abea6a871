// Index build: bases (random or PCA), int8 scale calibration, and the
// projection pass over the corpus in chunks; build_float32's copy and byte
// re-encoding.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "index/array_util.h"
#include "index/code_scales.h"
#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "index/pca.h"
#include "index/project2.h"
#include "index/projection.h"
#include "index/row_prep.h"
#include "index/small_buffer.h"

namespace taskel_lorvane {

namespace {

constexpr int64_t kCalibrationRowLimit = 100000;
constexpr int64_t kBuildChunkRows = 500000;

// Seeded Gaussian directions made orthonormal by modified Gram-Schmidt; a row
// whose remainder is too short is left as it is (and still reduced against).
void draw_random_basis(float* P, int32_t k, int32_t dim, int32_t seed) {
    std::mt19937 gen(static_cast<uint32_t>(seed) + static_cast<uint32_t>(k));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int32_t r = 0; r < k; ++r) {
        float* pr = P + static_cast<int64_t>(r) * dim;
        for (int32_t j = 0; j < dim; ++j) pr[j] = normal(gen);
        subtract_components(pr, P, r, dim);
        const float nu = std::sqrt(index_order_dot(pr, pr, dim));
        if (nu > kRowNormThreshold) {
            for (int32_t j = 0; j < dim; ++j) pr[j] = pr[j] / nu;
        }
    }
}

}  // namespace

void LorvaneL2::drop_float_copy() {
    release_array(rows_f32_);
    rows_f32_count_ = 0;
    f32_byte_values_ = false;
}

void LorvaneL2::encode_float_rows(const float* rows, int32_t n) {
    const int64_t total = static_cast<int64_t>(config_.dim) * n;
    if (total < 0) throw std::bad_array_new_length();
    drop_float_copy();
    renew_array(rows_f32_, total);
    if (total > 0) std::memcpy(rows_f32_, rows, static_cast<size_t>(total) * sizeof(float));
    rows_f32_count_ = n;
    if (rows_u8_ == owned_u8_) rows_u8_ = nullptr;
    renew_array(owned_u8_, total);
    uint8_t* dst = owned_u8_;
    const float* src = rows_f32_;
    parallel_blocks(total, team_size(config_.n_threads), [&](int64_t b, int64_t e, int, int) {
        for (int64_t i = b; i < e; ++i) dst[i] = encode_byte(src[i]);
    });
}

void LorvaneL2::build_float32(const float* rows, int32_t n) {
    ++data_version_;
    built_ = false;
    f32_for_build_ = false;
    encode_float_rows(rows, n);
    f32_for_build_ = true;
    build(owned_u8_, n);
}

void LorvaneL2::project_pass() {
    // Row preparation and projection, one region per chunk. Each row depends
    // only on itself, the bases, the scales and its norm, so the division of
    // rows among threads (and into chunks) cannot change a bit.
    const int64_t n = n_;
    const bool float_path = projects_float_copy();
    const bool normalize = config_.metric == Metric::COSINE && config_.normalize_input;
    const int threads = team_size(config_.n_threads);
    const int s1 = config_.stage1_dim;
    const int s2 = config_.stage2_dim > 0 ? config_.stage2_dim : 0;
    const bool codes = pr1_i8_ != nullptr || pr2_i8_ != nullptr;
    // The coded projections' ranges, to tell whether the calibrated scales
    // cover every row.
    CodedRanges ranges(codes ? threads : 0, static_cast<int64_t>(s1) + s2);
    // Projects every row in chunks; with `measure`, widening each thread's
    // ranges. Returns the largest team that ran.
    const auto pass = [&](bool measure) {
        int team = 0;
        for (int64_t start = 0; start < n; start += kBuildChunkRows) {
            const int64_t count = std::min<int64_t>(n - start, kBuildChunkRows);
            const int t = parallel_blocks(count, threads, [&](int64_t b, int64_t e, int th, int) {
                float* lo = measure ? ranges.lo(th) : nullptr;
                float* hi = measure ? ranges.hi(th) : nullptr;
                project_rows_block(start + b, start + e, float_path, normalize, lo, hi);
            });
            team = std::max(team, t);
        }
        return team;
    };
    const int team = pass(codes);
    if (!codes || n == 0) return;
    ranges.merge(team);
    const float* lo = ranges.lo(0);
    const float* hi = ranges.hi(0);
    const bool clamped1 = pr1_i8_ != nullptr && range_clamps(lo, hi, scale1_, s1);
    const bool clamped2 = pr2_i8_ != nullptr && s2 > 0 && range_clamps(lo + s1, hi + s1, scale2_, s2);
    if (!clamped1 && !clamped2) return;
    if (clamped1) covering_scales(lo, hi, s1, scale1_);
    if (clamped2) covering_scales(lo + s1, hi + s1, s2, scale2_);
    if (config_.quant == QuantMode::NONE) {
        // The float projections are stored: code them again.
        if (clamped1) code_rows(pr1_f_, n, s1, scale1_, pr1_i8_, threads);
        if (clamped2) code_rows(pr2_f_, n, s2, scale2_, pr2_i8_, threads);
        return;
    }
    // Only the codes are stored: project again. Everything but the codes
    // comes out as before, bit for bit.
    pass(false);
}

void LorvaneL2::project_rows_block(int64_t begin, int64_t end, bool float_path, bool normalize, float* lo,
                                   float* hi) {
    const int dim = config_.dim;
    const int s1 = config_.stage1_dim;
    const int s2 = config_.stage2_dim > 0 ? config_.stage2_dim : 0;
    const bool none = config_.quant == QuantMode::NONE;
    const bool codes1 = !none || (config_.scan_int8 && pr1_i8_ != nullptr && s1 > 0);
    const bool codes2 = !none || (config_.scan_int8 && pr2_i8_ != nullptr && s2 > 0);
    // Rows are prepared and projected in batches; per batch row one prepared
    // row and the projections of both stages.
    constexpr int kBatch = 8;
    const int64_t pw = static_cast<int64_t>(s1) + s2;
    std::vector<float> work(static_cast<size_t>(kBatch) * (dim + pw));
    float* xbufs[kBatch];
    float* p1s[kBatch];
    float* p2s[kBatch];
    for (int r = 0; r < kBatch; ++r) {
        xbufs[r] = work.data() + static_cast<int64_t>(r) * (dim + pw);
        p1s[r] = xbufs[r] + dim;
        p2s[r] = p1s[r] + s1;
    }
    // Norms of row i and its prepared form (xbuf or the float copy itself).
    const auto prepare = [&](int64_t i, float* xbuf) -> const float* {
        if (float_path) {
            float ss = 0.0f;
            const float* x = prepare_float_row(rows_f32_ + i * dim, dim, normalize, xbuf, &ss);
            vn_[i] = std::sqrt(ss);
            vn_eff_[i] = normalize ? 1.0f : vn_[i];
            return x;
        }
        const float nu = std::sqrt(prepare_byte_row(rows_u8_ + i * dim, dim, normalize, xbuf));
        vn_[i] = nu;
        vn_eff_[i] = normalize ? 1.0f : nu;
        return xbuf;
    };
    // Stores one stage of row i from its projections p.
    const auto store = [&](int64_t i, int s, const float* p, float sq, float* pr_f, int8_t* pr_i8, bool codes,
                           const float* scale, float* e, int range_at) {
        if (none) std::memcpy(pr_f + i * s, p, static_cast<size_t>(s) * sizeof(float));
        if (codes) {
            quantize_row(p, scale, s, pr_i8 + i * s);
            if (lo != nullptr) widen_coded_range(p, s, lo + range_at, hi + range_at);
        }
        const float nn = vn_eff_[i] * vn_eff_[i];
        const float d = nn - sq;
        e[i] = d > 0.0f ? std::sqrt(d) : 0.0f;
    };
    const auto store_row = [&](int64_t i, const float* p1, float sq1, const float* p2, float sq2) {
        store(i, s1, p1, sq1, pr1_f_, pr1_i8_, codes1, scale1_, e1_, 0);
        if (s2 > 0) store(i, s2, p2, sq2, pr2_f_, pr2_i8_, codes2, scale2_, e2_, s1);
    };
    // Squared projection lengths, each a fused sum in increasing j; the rows
    // of a batch run as independent chains.
    const auto lengths = [](float* const* ps, int nr, int s, float* sq) {
        for (int r = 0; r < nr; ++r) sq[r] = 0.0f;
        for (int j = 0; j < s; ++j) {
            for (int r = 0; r < nr; ++r) sq[r] = std::fma(ps[r][j], ps[r][j], sq[r]);
        }
    };

    const float* xs[kBatch];
    for (int64_t i = begin; i < end; i += kBatch) {
        const int nr = static_cast<int>(std::min<int64_t>(kBatch, end - i));
        for (int r = 0; r < nr; ++r) xs[r] = prepare(i + r, xbufs[r]);
        if (s1 > 0) project_batch(P1_, s1, xs, nr, dim, p1s);
        if (s2 > 0) project_batch(P2_, s2, xs, nr, dim, p2s);
        float sq1[kBatch], sq2[kBatch];
        lengths(p1s, nr, s1, sq1);
        lengths(p2s, nr, s2, sq2);
        for (int r = 0; r < nr; ++r) store_row(i + r, p1s[r], sq1[r], p2s[r], sq2[r]);
    }
}

void LorvaneL2::build(const uint8_t* rows, int32_t n) {
    ++data_version_;
    const bool f32_supplied = f32_for_build_;
    f32_for_build_ = false;
    built_ = false;
    const auto t0 = std::chrono::system_clock::now();
    rows_u8_ = rows;
    n_ = n;
    if (n < 0) throw std::bad_array_new_length();
    // A float copy left by an earlier corpus never describes these rows.
    if (!f32_supplied) drop_float_copy();

    const int32_t dim = config_.dim;
    const int32_t s1 = config_.stage1_dim;
    const int32_t s2 = config_.stage2_dim > 0 ? config_.stage2_dim : 0;
    const bool normalize = config_.metric == Metric::COSINE && config_.normalize_input;
    const int64_t total = static_cast<int64_t>(n) * dim;
    const int threads = team_size(config_.n_threads);

    if (config_.basis == BasisMode::PCA_CORPUS && rows_f32_ == nullptr) {
        renew_array(rows_f32_, total);
        float* dst = rows_f32_;
        parallel_blocks(total, threads, [&](int64_t b, int64_t e, int, int) {
            for (int64_t i = b; i < e; ++i) dst[i] = static_cast<float>(rows[i]);
        });
        rows_f32_count_ = n;
        f32_byte_values_ = true;
    }
    // The norms' sums: the float path's index-order sums, or the byte path's.
    exclusion_basis_.norm_chain = projects_float_copy() ? float_norm_chain() : 0.0;

    const auto make_basis = [&](float*& P, int32_t k) {
        renew_array(P, static_cast<int64_t>(k) * dim);
        const int32_t seed = static_cast<int32_t>(static_cast<uint32_t>(config_.seed) + static_cast<uint32_t>(k));
        const bool pca = config_.basis == BasisMode::PCA_CORPUS &&
                         compute_pca_basis(rows_f32_, n, dim, k, seed, config_.pca_sample, config_.normalize_input,
                                           config_.pca_iterations, P);
        if (!pca) draw_random_basis(P, k, dim, config_.seed);
    };
    make_basis(P1_, s1);
    if (s2 > 0) {
        make_basis(P2_, s2);
    } else {
        release_array(P2_);
    }

    renew_array(scale1_, s1);
    const bool none = config_.quant == QuantMode::NONE;
    const bool codes = !none || config_.scan_int8;
    if (none) {
        renew_array(pr1_f_, static_cast<int64_t>(n) * s1);
    } else {
        release_array(pr1_f_);
    }
    if (codes) {
        renew_array(pr1_i8_, static_cast<int64_t>(n) * s1);
    } else {
        release_array(pr1_i8_);
    }
    renew_array(e1_, n);
    if (s2 > 0) {
        renew_array(scale2_, s2);
        if (none) {
            renew_array(pr2_f_, static_cast<int64_t>(n) * s2);
        } else {
            release_array(pr2_f_);
        }
        if (codes) {
            renew_array(pr2_i8_, static_cast<int64_t>(n) * s2);
        } else {
            release_array(pr2_i8_);
        }
        renew_array(e2_, n);
    } else {
        release_array(scale2_);
        release_array(pr2_f_);
        release_array(pr2_i8_);
        release_array(e2_);
    }
    renew_array(vn_, n);
    renew_array(vn_eff_, n);

    // Calibration: the largest |projection| per coordinate over the first rows,
    // always from the bytes. Ranges merge exactly, so the scales are the same
    // for every team size.
    {
        const int64_t m = std::min<int64_t>(n, kCalibrationRowLimit);
        const int64_t width = static_cast<int64_t>(s1) + s2;
        CodedRanges ranges(threads, width);
        const int team = parallel_blocks(m, threads, [&](int64_t b, int64_t e, int t, int) {
            SmallBuffer<float, 256> xa(static_cast<size_t>(dim)), xb(static_cast<size_t>(dim));
            SmallBuffer<float, 256> pa(static_cast<size_t>(width)), pb(static_cast<size_t>(width));
            float* lo = ranges.lo(t);
            float* hi = ranges.hi(t);
            const auto take = [&](const float* p) { widen_coded_range(p, static_cast<int>(width), lo, hi); };
            int64_t i = b;
            for (; i + 2 <= e; i += 2) {
                prepare_byte_row(rows + i * dim, dim, normalize, xa.data());
                prepare_byte_row(rows + (i + 1) * dim, dim, normalize, xb.data());
                if (s1 > 0) project_rows2(P1_, s1, xa.data(), xb.data(), dim, pa.data(), pb.data());
                if (s2 > 0) project_rows2(P2_, s2, xa.data(), xb.data(), dim, pa.data() + s1, pb.data() + s1);
                take(pa.data());
                take(pb.data());
            }
            for (; i < e; ++i) {
                prepare_byte_row(rows + i * dim, dim, normalize, xa.data());
                if (s1 > 0) project_rows(P1_, s1, xa.data(), dim, pa.data());
                if (s2 > 0) project_rows(P2_, s2, xa.data(), dim, pa.data() + s1);
                take(pa.data());
            }
        });
        ranges.merge(team);
        covering_scales(ranges.lo(0), ranges.hi(0), s1, scale1_);
        if (s2 > 0) covering_scales(ranges.lo(0) + s1, ranges.hi(0) + s1, s2, scale2_);
    }

    project_pass();
    refresh_exclusion_basis();

    const auto t1 = std::chrono::system_clock::now();
    build_seconds_ = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
    built_ = true;
}

}  // namespace taskel_lorvane
