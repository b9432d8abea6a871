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

inline const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        out.n = bench_rows();
        out.nq = 200;
        const int dim = out.dim, clusters = 1000;
        std::mt19937 rng(1234);
        std::uniform_real_distribution<float> centre(0.0f, 160.0f);
        std::normal_distribution<float> noise(0.0f, 18.0f);
        std::vector<float> cs(static_cast<size_t>(clusters) * dim);
        for (float& v : cs) v = centre(rng);
        out.rows.resize(static_cast<size_t>(out.n) * dim);
        for (int64_t i = 0; i < out.n; ++i) {
            const float* ci = cs.data() + static_cast<size_t>(rng() % clusters) * dim;
            for (int j = 0; j < dim; ++j) {
                out.rows[static_cast<size_t>(i) * dim + j] =
                    static_cast<uint8_t>(std::clamp(std::round(ci[j] + noise(rng)), 0.0f, 255.0f));
            }
        }
        out.queries.resize(static_cast<size_t>(out.nq) * dim);
        for (int q = 0; q < out.nq; ++q) {
            const float* ci = cs.data() + static_cast<size_t>(rng() % clusters) * dim;
            for (int j = 0; j < dim; ++j) out.queries[static_cast<size_t>(q) * dim + j] = std::clamp(ci[j] + noise(rng), 0.0f, 255.0f);
        }
        return out;
    }();
    return c;
}

}  // namespace taskel_bench
