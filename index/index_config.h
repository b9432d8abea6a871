#pragma once
#include <cstdint>

namespace taskel_lorvane {

enum class Metric : int32_t { COSINE = 0, L2 = 1 };
enum class QuantMode : int32_t { INT8 = 0, NONE = 1 };
enum class BasisMode : int32_t { RANDOM = 0, PCA_CORPUS = 1 };

// The settings of one index, copied by value into it. Nothing here is
// validated; the LorvaneL2 constructor refuses values outside the ranges the
// index relies on.
struct Config {
    int32_t dim = 128;
    int32_t seed = 42;
    int32_t pca_sample = 10000;
    int32_t pca_iterations = 200;
    Metric metric = Metric::COSINE;
    QuantMode quant = QuantMode::INT8;
    BasisMode basis = BasisMode::RANDOM;
    int32_t stage1_dim = 64;
    int32_t stage2_dim = 128;  // <= 0: no stage 2
    int32_t k = 10;
    double k1_fraction = 0.05;
    double k2_fraction = 0.01;
    int32_t k1_min = 100;
    int32_t k2_min = 10;
    int32_t k2_max = 2000;
    bool modulation = true;
    bool postfilter = true;
    bool normalize_input = true;
    bool early_exit = false;
    int32_t n_threads = 0;  // <= 0: the OpenMP maximum
    bool audit_exhaustive = false;
    bool scan_int8 = false;
};

}  // namespace taskel_lorvane
