// Build throughput of n x 128 byte rows with the default Config, by thread
// count, against a same-run peak of independent fused multiply-add chains.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <chrono>
#include <map>

#include "bench_corpus.h"
#include "index/lorvane_l2.h"

using namespace taskel_lorvane;

namespace {

// Multiply-adds per second of `threads` threads running ten independent
// eight-lane FMA chains each.
double peak_fma_per_second(int threads) {
    static std::map<int, double> cache;
    auto it = cache.find(threads);
    if (it != cache.end()) return it->second;
    const int64_t steps = 20000000;
    float sink = 0.0f;
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads) reduction(+ : sink)
    {
        __m256 a[10];
        for (int c = 0; c < 10; ++c) a[c] = _mm256_set1_ps(1.0f + c * 1e-3f);
        const __m256 m = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
        for (int64_t s = 0; s < steps; ++s) {
            for (int c = 0; c < 10; ++c) a[c] = _mm256_fmadd_ps(a[c], m, b);
        }
        __m256 t = a[0];
        for (int c = 1; c < 10; ++c) t = _mm256_add_ps(t, a[c]);
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, t);
        sink += lanes[0];
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sink);
    const double rate = static_cast<double>(steps) * 10 * 8 * threads / sec;
    cache[threads] = rate;
    return rate;
}

void BM_Build(benchmark::State& state) {
    const auto& c = taskel_bench::corpus();
    Config cfg;
    cfg.n_threads = static_cast<int>(state.range(0));
    const int threads = cfg.n_threads;
    double seconds = 0.0;
    int64_t builds = 0;
    for (auto _ : state) {
        LorvaneL2 idx(cfg);
        idx.build(c.rows.data(), static_cast<int32_t>(c.n));
        seconds += idx.build_seconds();
        ++builds;
    }
    const LorvaneL2 probe(cfg);
    const double fmas = static_cast<double>(c.n) * (probe.config().stage1_dim + probe.config().stage2_dim) * c.dim;
    const double per_build = seconds / static_cast<double>(builds);
    state.counters["rows_per_s"] = static_cast<double>(c.n) / per_build;
    state.counters["fma_per_s"] = fmas / per_build;
    state.counters["peak_fraction"] = fmas / per_build / peak_fma_per_second(threads);
}

void thread_args(benchmark::internal::Benchmark* b) {
    const int max_threads = omp_get_max_threads();
    for (int t = 1; t < max_threads; t *= 2) b->Arg(t);
    b->Arg(max_threads);
}

}  // namespace

BENCHMARK(BM_Build)->Apply(thread_args)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
