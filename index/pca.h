#pragma once
// Leading k eigenvectors of the uncentred second-moment matrix of the first
// min(pca_sample, n) rows (n x dim floats), by power iteration with
// Gram-Schmidt and Hotelling deflation. Writes k x dim floats to out and
// returns true; returns false with out untouched when k < 1, k > dim, there is
// no row to sample, or the sample's trace is below 1e-12. Serial; the result
// depends only on the arguments.
#include <cstdint>

namespace taskel_lorvane {

bool compute_pca_basis(const float* rows, int32_t n, int32_t dim, int32_t k, int32_t start_seed, int32_t pca_sample,
                       bool normalize, int32_t pca_iterations, float* out);

}  // namespace taskel_lorvane
