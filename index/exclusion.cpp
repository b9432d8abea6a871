// The stage-1 exclusion test and the error bound of the L2 key.
//
// Notation (u = 2^-24, gamma(m) = m u / (1 - m u)): x and q the row and the
// query, P the stored float basis (s rows of dim values), G = P P^T, phi the
// Frobenius norm of G - I (a bound on its spectral norm), F that of P.
//
// - Sums: every projection, the query's squared norm and every exact score of
//   dim values is a chain of at most md = dim/8 + 32 roundings (eight fused
//   lanes, their tree, the tail), every stage sum of s values one of at most
//   s + 2; a chain of m roundings over terms of magnitudes a_i errs by at most
//   gamma(m) sum a_i. A row's squared norm is such a chain on the byte path;
//   on the float path it is an index-order sum, a chain of dim roundings
//   (mx = max(md, the basis's norm_chain) below).
// - Norms: vn^2 is within c0x = gamma(mx) + 4u of |x|^2, qn2 within
//   c0q = gamma(md) + 4u of |q|^2 (c0 where a term takes the larger).
// - Projections: |p^ - P x| <= gamma(md) |(|P| |x|)| <= rho |x| with
//   rho = gamma(md) F; likewise the query's.
// - Cauchy-Schwarz with a basis that is not quite orthonormal: with
//   Q = G^(-1/2) P (orthonormal rows, the same span), <x, q> = <Qx, Qq> + <r_x, r_q>,
//   |<Qx, Qq> - <Px, Pq>| <= phi / (1 - phi) |Px| |Pq| and
//   |r_x|^2 <= |x|^2 - |Px|^2 + phi |x|^2.
// - Residuals: the stored e = sqrt(vn^2 - sum p^2) then satisfies
//   |r_x|^2 <= (1 + 5u) e^2 + Ex vn^2, and the query's qr likewise with qn2
//   and Eq, each collecting its norm's, the projections', the basis's and the
//   sum's errors; so <r_x, r_q> <= e_bar qr_bar with
//   e_bar = sqrt((1 + 5u) e^2 + Ex vn^2).
// - Bound: ub = ((dot + e qr) + qm) + eps errs from the exact inner product by
//   at most delta = (e_bar qr_bar - e qr) + K1 vn qn + K2 qm + K3 (|ub| + qm + eps),
//   K1 covering the basis, the projections and the dot product, K2 the int8
//   margin's own sum, the code weights and the code rule's rounding (a code
//   that is not clamped is within 0.5 + 257u scales of p / scale), K3 the
//   three final roundings.
// - Key: lb = fma(-ub, 2, fma(vn, vn, qn2)) is within 2u (t + |lb|) of
//   t - 2 ub, t = vn^2 + qn2 (twice the rounding of its two steps, which
//   also covers the device's order); |ub| <= |t - lb| / 2 + 2u (t + |lb|).
// So |x - q|^2 >= lb - T, T = 2u (t + |lb|) + c0x vn^2 + c0q qn2 + 2 delta, and the exact
// score, a chain of md roundings of the differences' squares, is at least
// |x - q|^2 (1 - ee) with ee = gamma(md) + 3u. A row whose lb - T exceeds
// thr / (1 - ee) therefore has an exact score above the threshold.
#include "index/exclusion.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "index/parallel.h"
#include "index/select.h"

namespace taskel_lorvane {

namespace {

constexpr double kU = 1.0 / 16777216.0;  // 2^-24

double gamma_of(double m) { return m * kU / (1.0 - m * kU); }

// The largest float not above x (x not NaN).
float float_at_most(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

// Sum of a[h] * b[h] in double (float products are exact in double).
double dot_double(const float* a, const float* b, int n) {
    __m256d z0 = _mm256_setzero_pd(), z1 = _mm256_setzero_pd();
    int h = 0;
    for (; h + 8 <= n; h += 8) {
        z0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + h)), _mm256_cvtps_pd(_mm_loadu_ps(b + h)), z0);
        z1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + h + 4)), _mm256_cvtps_pd(_mm_loadu_ps(b + h + 4)), z1);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(z0, z1));
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; h < n; ++h) s += static_cast<double>(a[h]) * static_cast<double>(b[h]);
    return s;
}

}  // namespace

void measure_basis(const float* P1, int s1, int dim, int threads, double* defect, double* frobenius) {
    if (s1 <= 0 || dim <= 0 || P1 == nullptr) {
        *defect = 0.0;
        *frobenius = 0.0;
        return;
    }
    // G is symmetric: row j's entries from the diagonal on, the others
    // counted twice. Rows j and s1 - 1 - j go together, so that every unit
    // holds s1 + 1 entries. The sums are taken per unit and added in unit
    // order, so the result does not depend on the team. (On the unit runner:
    // a load must not end the process where no thread can be started.)
    const int64_t units = (s1 + 1) / 2;
    std::vector<double> dev(static_cast<size_t>(units), 0.0), fro(static_cast<size_t>(units), 0.0);
    for_each_unit(units, threads, [&](int64_t u, int) {
        double d = 0.0, f = 0.0;
        const auto row = [&](int64_t j) {
            const float* pj = P1 + j * dim;
            const double diag = dot_double(pj, pj, dim);
            f += diag;
            d += (diag - 1.0) * (diag - 1.0);
            for (int64_t k = j + 1; k < s1; ++k) {
                const double g = dot_double(pj, P1 + k * dim, dim);
                d += 2.0 * g * g;
            }
        };
        row(u);
        if (s1 - 1 - u != u) row(s1 - 1 - u);
        dev[static_cast<size_t>(u)] = d;
        fro[static_cast<size_t>(u)] = f;
    });
    double d = 0.0, f = 0.0;
    for (int64_t u = 0; u < units; ++u) {
        d += dev[static_cast<size_t>(u)];
        f += fro[static_cast<size_t>(u)];
    }
    // The double sums' own error is far below these margins.
    *defect = std::sqrt(d) * (1.0 + 1e-9) + 1e-12;
    *frobenius = std::sqrt(f) * (1.0 + 1e-9);
}

BoundExclusion::BoundExclusion(bool is_l2, bool unit, const ExclusionBasis& basis, const ExclusionQuery& query) {
    const float thr = query.thr;
    if (!is_l2 && !unit) {
        // Bounds of raw inner products against a cosine threshold prove
        // nothing either way; rows whose bound is below it are listed as
        // before. A NaN threshold excludes nothing.
        lo_ = hi_ = order_bits(-thr);
        return;
    }
    const double phi = basis.defect, F = basis.frobenius;
    if (!(thr == thr) || (is_l2 && !(thr >= 0.0f)) || !(phi < 0.5) || !std::isfinite(F)) return;  // none
    if (unit && !query.scaled) return;  // none

    l2_ = is_l2;
    const double md = std::floor(basis.dim / 8.0) + 32.0;
    const double mx = std::max(md, basis.norm_chain);
    const double ms = static_cast<double>(basis.s1) + 2.0;
    // Unit rows and queries: their scaled values' squared norm is within
    // gamma(mx) + 8u (rows) and gamma(md) + 8u (queries) of 1.
    const double c0 = gamma_of(mx) + (is_l2 ? 4 : 8) * kU;
    const double c0q = gamma_of(md) + (is_l2 ? 4 : 8) * kU;
    // The terms below take c0 to first order only; past this the bound
    // proves nothing worth its error (dim near 10^5 on the float path).
    if (!(c0 < 0.005)) return;  // none
    c0_ = c0;
    c0q_ = c0q;
    const double rho = gamma_of(md) * F;
    const double sp = std::sqrt(1.0 + phi);
    const double g = sp + rho;
    const double k1 = (phi * (1.0 + phi) / (1.0 - phi) + rho * (2.0 * sp + rho) + gamma_of(ms + 1) * g * g) * (1.0 + c0);
    // The codes: their margin's own sum and weights, and the rounding of the
    // code rule's quotient (a code is within 0.5 + 257u scales of p / scale).
    const double k2 = 1.01 * (gamma_of(ms) + gamma_of(ms + 1) + 520 * kU);
    const double k3 = 3.03 * kU;
    // Ex (the row's) and Eq (the query's), which differ only in the norm's
    // chain.
    const auto residual_error = [&](double c) {
        return 1.01 * ((c + 4 * kU) + gamma_of(ms) * g * g * (1.0 + c) + (2.0 * rho * g + phi) * (1.0 + c));
    };
    ex_ = residual_error(c0);
    const double exq = residual_error(c0q);
    const double a = 1.0 + 5 * kU;
    qn2_ = is_l2 ? static_cast<double>(query.qn2) : 1.0;
    qn_ = std::sqrt(qn2_);
    qr_ = query.qr;
    qr_bar_ = std::sqrt(a * qr_ * qr_ + exq * qn2_);
    k_vq_ = k1;
    k_ub_ = k3;
    fixed_ = k2 * query.qm + k3 * (static_cast<double>(query.qm) + query.eps);
    const double h = 0.5 + 2 * kU;

    if (!is_l2) {
        // Unit rows (vn 1, residual at most 1): the cosine is at most
        // (ub + delta) (1 + 1.01 c0), and the exact cosine's own rounding
        // adds at most ce. Excluded when that stays below the threshold.
        ce_ = 1.01 * (2.0 * gamma_of(md) + 4 * kU);
        thr_cut_ = thr;
        const double delta0 = std::sqrt(ex_) * qr_bar_ + (1.0 + 3 * kU) * (std::sqrt(a) * qr_bar_ - qr_) + k_vq_ + fixed_;
        const double D = (delta0 * (1.0 + 1.01 * c0) + ce_) * (1.0 + 1e-9);
        const double B = (k_ub_ * (1.0 + 1.01 * c0) + 1.01 * c0) * (1.0 + 1e-9);
        // ub + D + B |ub| < thr: below u_max every row is excluded.
        const double R = static_cast<double>(thr) - D;
        const double u_max = R >= 0.0 ? R / (1.0 + B) : R / (1.0 - B);
        lo_ = order_bits(-thr);
        hi_ = order_bits(float_at_most(-u_max));
        if (hi_ < lo_) hi_ = lo_;
        return;
    }

    const double ee = 1.01 * (gamma_of(md) + 3 * kU);
    thr_cut_ = static_cast<double>(thr) / (1.0 - ee);
    // Every row's T is at most A + B |lb| (its norm at most vn_max, its
    // residual at most its norm): keys beyond (thr_cut + A) / (1 - B) clear it.
    const double V = basis.vn_max;
    const double tV = V * V + qn2_;
    const double delta_max = std::sqrt(ex_) * V * qr_bar_ + V * (1.0 + 3 * kU) * (std::sqrt(a) * qr_bar_ - qr_) +
                             k_vq_ * V * qn_ + fixed_ + k_ub_ * h * tV;
    const double A = (2 * kU * tV + (c0 * tV - (c0 - c0q) * qn2_) + 2.0 * delta_max) * (1.0 + 1e-9);
    const double B = (2 * kU + 2.0 * k_ub_ * h) * (1.0 + 1e-9);
    lo_ = order_bits(float_at_most(thr_cut_));
    const double l_hi = (thr_cut_ + A) / (1.0 - B);
    hi_ = l_hi == l_hi ? order_bits(float_at_most(l_hi)) : kNaNBits;
    if (hi_ < lo_) hi_ = lo_;
}

bool BoundExclusion::clears(uint32_t bits, float vn, float e) const {
    const double key = from_order_bits(bits);
    const double ed = e;
    if (!l2_) {
        const double ub = -key;
        const double e_bar = std::sqrt((1.0 + 5 * kU) * ed * ed + ex_);
        const double up = ub + (e_bar * qr_bar_ - ed * qr_) + k_vq_ + fixed_ + k_ub_ * std::fabs(ub);
        return up + 1.01 * c0_ * std::fabs(up) + ce_ < thr_cut_;
    }
    const double lb = key;
    const double v = vn;
    const double t = v * v + qn2_;
    const double alb = std::fabs(lb);
    const double ab = 0.5 * std::fabs(t - lb) + 2 * kU * (t + alb);
    const double e_bar = std::sqrt((1.0 + 5 * kU) * ed * ed + ex_ * v * v);
    const double delta = (e_bar * qr_bar_ - ed * qr_) + k_vq_ * v * qn_ + fixed_ + k_ub_ * ab;
    const double T = 2 * kU * (t + alb) + (c0_ * t - (c0_ - c0q_) * qn2_) + 2.0 * delta;
    return lb - T > thr_cut_;
}

}  // namespace taskel_lorvane
