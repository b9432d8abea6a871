/*
 * Builds reproducible test data: byte rows scattered around random cluster centres, a noisy float
 * query taken from one of those rows, and plain Gaussian floats. Each function seeds its own
 * mt19937 from its argument, so calls never share generator state and a seed repeats its output.
 */
#pragma once
// Seeded corpora for the index tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace taskel_lorvane_test {

// n rows of dim bytes drawn around `clusters` random centres.
inline std::vector<uint8_t> clustered_bytes(int n, int dim, int clusters, uint32_t seed) {
    std::mt19937 rng(seed);
    // Centres lie in [20, 235), so noise of standard deviation 12 seldom pushes a value past the
    // byte range before the clamp below.
    std::uniform_real_distribution<float> centre(20.0f, 235.0f);
    std::normal_distribution<float> noise(0.0f, 12.0f);
    std::vector<float> c(static_cast<size_t>(clusters) * dim);
    for (float& v : c) v = centre(rng);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * dim);
    for (int i = 0; i < n; ++i) {
        // rng() % clusters picks each row's centre, so clusters must be positive.
        const float* ci = c.data() + static_cast<size_t>(rng() % clusters) * dim;
        for (int j = 0; j < dim; ++j) {
            // Rounded and clamped to [0, 255] before the cast, so the uint8_t conversion never
            // sees an out-of-range float; e.g. 262.4 gives 255 and -3.7 gives 0.
            const float v = std::round(ci[j] + noise(rng));
            rows[static_cast<size_t>(i) * dim + j] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
    }
    return rows;
}

// A query near row `near` of a byte corpus.
inline std::vector<float> query_near(const std::vector<uint8_t>& rows, int dim, int near, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::vector<float> q(dim);
    // Row near's bytes plus noise of standard deviation 6; near must be a row of the corpus.
    for (int j = 0; j < dim; ++j) q[j] = static_cast<float>(rows[static_cast<size_t>(near) * dim + j]) + noise(rng);
    return q;
}

inline std::vector<float> gaussian_floats(size_t count, uint32_t seed, float sd = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sd);
    std::vector<float> v(count);
    for (float& x : v) x = g(rng);
    return v;
}

}  // namespace taskel_lorvane_test
