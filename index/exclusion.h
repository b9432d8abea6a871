#pragma once
// Which rows a search's stage-1 bound excludes: rows that cannot beat the
// k-th result's exact score. The pruning count, the audit lists and the
// commitment sample all take their rows from here.
//
// The bound and its key are float32 sums of terms as large as the squared
// norms (10^7 for byte rows under L2). Their rounding, with that of the
// projections, the residuals and the stage-1 basis's departure from
// orthonormality, is beyond what the bound's fixed margin covers: at byte
// norms always, and for unit rows where a row lies almost inside the basis's
// span (its residual is then a square root of a difference that rounding
// dominates). So a row is excluded only where its key clears the threshold by
// more than a bound on that error, taken from the magnitudes the key sums (the
// row's and the query's squared norms, the bound and its margins), the
// residual norms, the basis's measured defect and the rounding of the exact
// scores themselves (exclusion.cpp derives it). A basis too far from
// orthonormal for that bound (more directions than dim, or a caller's basis
// that is not orthonormal) excludes no row, and neither does a query that
// normalisation left unscaled (the search also keeps out the rows it left
// unscaled: see LorvaneL2::unscaled_rows_). Under COSINE without
// normalize_input the bound is one of raw inner products, which proves nothing
// against a cosine: rows whose bound is below the threshold are listed as they
// come.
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
    // The longest chain of roundings in a row's squared norm, and in the sum
    // that scaled it to unit length: 0 for the short sums of the byte path
    // (dim/8 + 32 at most), dim where the float path's index-order sums made
    // them.
    double norm_chain = 0.0;
};

// Of one query: the threshold and the quantities its stage-1 bound used.
struct ExclusionQuery {
    float thr;  // exact score of the k-th result
    float qn2;  // squared query norm
    float qr;   // stage-1 residual norm of the query
    float qm;   // int8 margin (0 without codes)
    float eps;  // fixed bound margin
    // False where normalisation left the query unscaled (its norm at or below
    // the floor) or scaled it by a norm past float's range (to zeros): its
    // bounds then say nothing of a cosine, and no row is excluded.
    bool scaled = true;
};

class BoundExclusion {
  public:
    static constexpr uint32_t kNaNBits = 0xFFFFFFFFu;

    // is_l2: the metric is L2; unit: rows and queries are scaled to unit length
    // (COSINE with normalize_input).
    BoundExclusion(bool is_l2, bool unit, const ExclusionBasis& basis, const ExclusionQuery& query);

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
    // Whether the key clears the threshold by more than its error bound.
    bool clears(uint32_t bits, float vn, float e) const;

  private:

    uint32_t lo_ = kNaNBits, hi_ = kNaNBits;
    // Constants of the error bound (see exclusion.cpp).
    bool l2_ = false;
    double thr_cut_ = 0, c0_ = 0, c0q_ = 0, ce_ = 0, qn_ = 0, qn2_ = 0, qr_ = 0, qr_bar_ = 0, ex_ = 0, k_vq_ = 0, k_ub_ = 0, fixed_ = 0;
};

// The ExclusionBasis constants of a stage-1 basis (s1 x dim floats).
void measure_basis(const float* P1, int s1, int dim, int threads, double* defect, double* frobenius);

}  // namespace taskel_lorvane
