/*
 * Both functions measure with OpenMP teams running AVX intrinsics, and both take the best of five
 * timed passes, each pass timed with seconds_since. The FMA peak is measured once per thread
 * argument and then served from a static map. The read bandwidth is measured again on every call.
 */
#pragma once
// Same-run machine limits the benchmarks report against: the FMA peak of
// independent eight-lane chains and the streaming-read bandwidth of a buffer far
// larger than the caches.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

namespace taskel_bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Single-precision multiply-adds per second of `threads` threads (0: the
// OpenMP default team), ten independent chains each, best of five passes.
inline double peak_fma_per_second(int threads = 0) {
    // Keyed by the argument as passed, so 0 and an explicit count equal to the default team are
    // measured separately.
    static std::map<int, double> cache;
    auto it = cache.find(threads);
    if (it != cache.end()) return it->second;
    const int request = threads > 0 ? threads : omp_get_max_threads();
    const int64_t iters = 20000000;
    double best = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
        float sink = 0.0f;
        int team = 1;
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(request) reduction(+ : sink)
        {
            // The granted team may be smaller than requested, so the rate uses this count rather
            // than the request.
            if (omp_get_thread_num() == 0) team = omp_get_num_threads();
            // Each step maps a to a*0.999999+1e-7, which converges toward 0.1 (1e-7/1e-6), so the
            // chains stay finite over 2e7 steps.
            const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
            // Ten independent chains keep several FMAs in flight and hide each one's latency.
            __m256 a[10];
            for (int i = 0; i < 10; ++i) a[i] = _mm256_set1_ps(static_cast<float>(i + omp_get_thread_num()));
            for (int64_t s = 0; s < iters; ++s) {
                for (int i = 0; i < 10; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
            }
            __m256 s = a[0];
            for (int i = 1; i < 10; ++i) s = _mm256_add_ps(s, a[i]);
            alignas(32) float l[8];
            _mm256_store_ps(l, s);
            // Feeding one lane into the reduced sink, kept by DoNotOptimize, stops the compiler
            // from dropping the chains.
            sink += l[0];
        }
        const double sec = seconds_since(t0);
        benchmark::DoNotOptimize(sink);
        // Per pass this is 2e7 steps times 10 chains times 8 lanes, so 1.6e9 multiply-adds per
        // thread.
        best = std::max(best, static_cast<double>(iters) * 10 * 8 * team / sec);
    }
    cache[threads] = best;
    return best;
}

// Bytes per second of a parallel streaming read of 1 GiB (best of five).
inline double stream_read_bandwidth() {
    // 2^28 floats of 4 bytes each make 1 GiB.
    const size_t count = size_t(1) << 28;
    std::unique_ptr<float[]> buf(new float[count]);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) buf[i] = 1.0f;
    double best = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
        float total = 0.0f;
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel reduction(+ : total)
        {
            const int T = omp_get_num_threads(), t = omp_get_thread_num();
            // Each share is rounded down to whole 32-float steps. For example, T=6 gives 44739232
            // floats, and the remainder is never read.
            const size_t per = count / T / 32 * 32;
            const float* p = buf.get() + per * t;
            __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
            for (size_t i = 0; i < per; i += 32) {
                a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
                a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
                a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
                a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
            }
            alignas(32) float l[8];
            _mm256_store_ps(l, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
            for (float x : l) total += x;
        }
        const double s = seconds_since(t0);
        benchmark::DoNotOptimize(total);
        // The bytes counted use the same rounding, times the thread count and 4 bytes per float.
        best = std::max(best, static_cast<double>(count / omp_get_max_threads() / 32 * 32) * omp_get_max_threads() *
                                  sizeof(float) / s);
    }
    return best;
}

}  // namespace taskel_bench
