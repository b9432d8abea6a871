#pragma once
// Which rows a search's stage-1 bound excludes: rows that cannot beat the
// k-th result's exact score. The pruning count, the audit lists and the
// commitment sample all take their rows from here.
//
// Under COSINE a row is excluded when its bound is below the threshold (the
// bound's fixed margin covers the rounding of unit-length sums). Under L2 the
// key is a sum of terms as large as the squared norms (10^7 for byte rows),
// whose float32 rounding no fixed margin covers: a row is excluded only where
// its key clears the threshold by more than a bound on the error of the key,
// taken from the magnitudes the key sums (the row's and the query's squared
// norms, the bound and the margin), the residual norms, the stage-1 basis's
// departure from orthonormality and the rounding of the projections, the exact
// scores and the key itself. A basis too far from orthonormal for that bound
// (more directions than dim, or a caller's basis that is not orthonormal)
// excludes no row under L2.
//
// The test is a function of the key's order bits, so that a scan can decide
// most rows from the bits alone: keys at or below `lo` are kept, keys above
// `hi` are excluded, and only keys between read the row's norm and residual.
// NaN keys are never excluded.
#include <cstdint>

namespace taskel_lorvane {

// What the search knows of the stage-1 basis and the rows, for the L2 test.
struct ExclusionBasis {
    int dim = 0;
    int s1 = 0;
    double defect = 0.0;     // Frobenius norm of P1 P1^T - I
    double frobenius = 0.0;  // Frobenius norm of P1
    float vn_max = 0.0f;     // largest effective row norm (NaN left out)
};

// Of one query: the threshold and the quantities its stage-1 bound used.
struct ExclusionQuery {
    float thr;  // exact score of the k-th result
    float qn2;  // squared query norm
    float qr;   // stage-1 residual norm of the query
    float qm;   // int8 margin (0 without codes)
    float eps;  // fixed bound margin
};

class BoundExclusion {
  public:
    static constexpr uint32_t kNaNBits = 0xFFFFFFFFu;

    BoundExclusion(bool is_l2, const ExclusionBasis& basis, const ExclusionQuery& query);

    uint32_t lo() const { return lo_; }
    uint32_t hi() const { return hi_; }
    // Whether row i, whose stage-1 key has these order bits, is excluded; vn
    // and e are the effective norms and the stage-1 residuals, read only for
    // keys between lo and hi.
    bool excluded(uint32_t bits, const float* vn, const float* e, int64_t i) const {
        if (bits <= lo_ || bits == kNaNBits) return false;
        if (bits > hi_) return true;
        return clears(bits, vn[i], e[i]);
    }
    // The same for the rows of keys between lo and hi (inclusive of hi).
    bool in_band(uint32_t bits) const { return bits > lo_ && bits <= hi_; }
    // L2: whether the key exceeds the threshold by more than its error bound.
    bool clears(uint32_t bits, float vn, float e) const;

  private:

    uint32_t lo_ = kNaNBits, hi_ = kNaNBits;
    // L2 constants of the error bound (see exclusion.cpp).
    double thr_cut_ = 0, c0_ = 0, qn_ = 0, qn2_ = 0, qr_ = 0, qr_bar_ = 0, ex_ = 0, k_vq_ = 0, k_ub_ = 0, fixed_ = 0;
};

// The ExclusionBasis constants of a stage-1 basis (s1 x dim floats).
void measure_basis(const float* P1, int s1, int dim, int threads, double* defect, double* frobenius);

}  // namespace taskel_lorvane
