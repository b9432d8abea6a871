#pragma once
// Shared corpus of the benchmarks: SIFT-like clustered bytes, seeded.
// TASKEL_BENCH_ROWS overrides the row count (default 1,000,000).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace taskel_bench {

inline int64_t bench_rows() {
    const char* env = std::getenv("TASKEL_BENCH_ROWS");
    const long long v = env != nullptr ? std::atoll(env) : 0;
    return v > 0 ? v : 1000000;
}

struct Corpus {
    int dim = 128;
    int64_t n = 0;
    std::vector<uint8_t> rows;
    std::vector<float> queries;  // nq x dim
    int nq = 0;
};

// n rows and nq queries of dim values near 1000 seeded cluster centres: rows
// rounded to bytes, queries kept as floats.
inline Corpus clustered_corpus(int64_t n, int dim, int nq, uint32_t seed) {
    Corpus out;
    out.dim = dim;
    out.n = n;
    out.nq = nq;
    const int clusters = 1000;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> centre(0.0f, 160.0f);
    std::normal_distribution<float> noise(0.0f, 18.0f);
    std::vector<float> cs(static_cast<size_t>(clusters) * dim);
    for (float& v : cs) v = centre(rng);
    out.rows.resize(static_cast<size_t>(n) * dim);
    for (int64_t i = 0; i < n; ++i) {
        const float* ci = cs.data() + static_cast<size_t>(rng() % clusters) * dim;
        for (int j = 0; j < dim; ++j) {
            out.rows[static_cast<size_t>(i) * dim + j] =
                static_cast<uint8_t>(std::clamp(std::round(ci[j] + noise(rng)), 0.0f, 255.0f));
        }
    }
    out.queries.resize(static_cast<size_t>(nq) * dim);
    for (int q = 0; q < nq; ++q) {
        const float* ci = cs.data() + static_cast<size_t>(rng() % clusters) * dim;
        for (int j = 0; j < dim; ++j) out.queries[static_cast<size_t>(q) * dim + j] = std::clamp(ci[j] + noise(rng), 0.0f, 255.0f);
    }
    return out;
}

// The benchmarks' corpus: bench_rows() rows of 128 values, 200 queries.
inline const Corpus& corpus() {
    static const Corpus c = clustered_corpus(bench_rows(), 128, 200, 1234);
    return c;
}

}  // namespace taskel_bench
