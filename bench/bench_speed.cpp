// SpeedEngine CPU batch search over n x 128 float rows (n = 1,000,000, or
// TASKEL_BENCH_SPEED_N), with the machine's streaming-read bandwidth and FMA
// peak measured in the same run, so each search reports the fraction of the
// bound that limits it.
//
//   build-<dir>/bench/bench_speed [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "speed/speed_engine.h"

using namespace taskel_lorvane;

namespace {

constexpr int kDim = 128;

int corpus_rows() {
    const char* v = std::getenv("TASKEL_BENCH_SPEED_N");
    if (v && *v) return std::max(1, std::atoi(v));
    return 1000000;
}

std::vector<float> uniform(size_t count, uint64_t seed) {
    std::vector<float> v(count);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (float& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = static_cast<float>(static_cast<int64_t>(s >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes per second of a parallel streaming read of a buffer far larger than
// the caches (best of five passes).
double stream_read_bandwidth() {
    const size_t count = size_t(1) << 28;  // 1 GiB of floats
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
        best = std::max(best, static_cast<double>(count / omp_get_max_threads() / 32 * 32) * omp_get_max_threads() *
                                  sizeof(float) / s);
    }
    return best;
}

// Single-precision FMA lane operations per second on all threads (best of five).
double peak_fma_rate() {
    const int64_t iters = 20000000;
    double best = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
        float sink = 0.0f;
        const auto t0 = std::chrono::steady_clock::now();
        int team = 1;
#pragma omp parallel reduction(+ : sink)
        {
            if (omp_get_thread_num() == 0) team = omp_get_num_threads();
            const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
            __m256 a[10];
            for (int i = 0; i < 10; ++i) a[i] = _mm256_set1_ps(static_cast<float>(i + omp_get_thread_num()));
            for (int64_t it = 0; it < iters; ++it) {
                for (int i = 0; i < 10; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
            }
            __m256 s = a[0];
            for (int i = 1; i < 10; ++i) s = _mm256_add_ps(s, a[i]);
            alignas(32) float l[8];
            _mm256_store_ps(l, s);
            sink += l[0];
        }
        const double s = seconds_since(t0);
        benchmark::DoNotOptimize(sink);
        best = std::max(best, static_cast<double>(iters) * 10 * 8 * team / s);
    }
    return best;
}

struct Machine {
    double bytes_per_s;
    double fma_per_s;
};

const Machine& machine() {
    static const Machine m{stream_read_bandwidth(), peak_fma_rate()};
    return m;
}

struct Fixture {
    int n;
    std::unique_ptr<SpeedEngine> engine;
    std::vector<float> queries;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture x;
        x.n = corpus_rows();
        const std::vector<float> rows = uniform(static_cast<size_t>(x.n) * kDim, 1);
        x.engine = std::make_unique<SpeedEngine>(rows.data(), x.n, kDim, Metric::L2, 0, 4, false, "");
        x.queries = uniform(256 * kDim, 2);
        return x;
    }();
    return f;
}

void report(benchmark::State& state, int64_t nq, int n) {
    const Machine& m = machine();
    const double iters = static_cast<double>(state.iterations());
    state.counters["qps"] = benchmark::Counter(static_cast<double>(nq) * iters, benchmark::Counter::kIsRate);
    // The corpus is read once per call; every (query, row) pair costs dim FMAs.
    const double bytes = static_cast<double>(n) * kDim * sizeof(float) * iters;
    const double fmas = static_cast<double>(nq) * n * kDim * iters;
    state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
    state.counters["GFMA/s"] = benchmark::Counter(fmas / 1e9, benchmark::Counter::kIsRate);
    state.counters["stream_GB/s"] = m.bytes_per_s / 1e9;
    state.counters["peak_GFMA/s"] = m.fma_per_s / 1e9;
}

void BM_SearchBatch(benchmark::State& state) {
    Fixture& f = fixture();
    machine();
    const int nq = static_cast<int>(state.range(0));
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        SpeedSearchResult r = f.engine->search_batch_cpu(f.queries.data(), nq, 10);
        total += seconds_since(t0);
        benchmark::DoNotOptimize(r.indices.data());
    }
    report(state, nq, f.n);
    const double per_call = total / static_cast<double>(state.iterations());
    const double bw = static_cast<double>(f.n) * kDim * sizeof(float) / per_call;
    const double fma = static_cast<double>(nq) * f.n * kDim / per_call;
    const double bw_frac = bw / machine().bytes_per_s, fma_frac = fma / machine().fma_per_s;
    state.counters["bw_fraction"] = bw_frac;
    state.counters["fma_fraction"] = fma_frac;
    state.SetLabel(bw_frac >= fma_frac ? "memory-bound" : "fma-bound");
}
BENCHMARK(BM_SearchBatch)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchSingle(benchmark::State& state) {
    Fixture& f = fixture();
    machine();
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        SpeedSearchResult r = f.engine->search_cpu(f.queries.data(), 10);
        total += seconds_since(t0);
        benchmark::DoNotOptimize(r.indices.data());
    }
    report(state, 1, f.n);
    const double per_call = total / static_cast<double>(state.iterations());
    state.counters["bw_fraction"] = static_cast<double>(f.n) * kDim * sizeof(float) / per_call / machine().bytes_per_s;
}
BENCHMARK(BM_SearchSingle)->Unit(benchmark::kMillisecond)->UseRealTime();

// Construction with anchors: preparation, covariance, power iterations and the
// single-threaded assignment of every row.
void BM_BuildWithAnchors(benchmark::State& state) {
    const int n = corpus_rows();
    const std::vector<float> rows = uniform(static_cast<size_t>(n) * kDim, 3);
    for (auto _ : state) {
        SpeedEngine e(rows.data(), n, kDim, Metric::COSINE, static_cast<int>(state.range(0)), 4, false, "");
        benchmark::DoNotOptimize(e.anchors().data());
    }
}
BENCHMARK(BM_BuildWithAnchors)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
