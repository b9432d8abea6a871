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

#include "bench_machine.h"
#include "speed/speed_engine.h"

using namespace taskel_lorvane;

namespace {

// Width of every corpus and query row; the byte and FMA counts in report() and in the fractions
// are all multiples of it.
constexpr int kDim = 128;

// An unset or empty TASKEL_BENCH_SPEED_N gives 1,000,000 rows; a value atoi reads as 0 or less,
// such as text, is raised to 1.
int corpus_rows() {
    const char* v = std::getenv("TASKEL_BENCH_SPEED_N");
    if (v && *v) return std::max(1, std::atoi(v));
    return 1000000;
}

// A xorshift stream: s >> 40 keeps the top 24 bits (0 to 2^24 - 1), and subtracting 2^23 then
// dividing by 2^23 maps them into [-1, 1); for example 2^23 becomes 0.0 and 0 becomes -1.0.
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

struct Machine {
    double bytes_per_s;
    double fma_per_s;
};

// Measured on the first call only, as a function-local static, so every benchmark compares against
// the same bandwidth and FMA peak.
const Machine& machine() {
    static const Machine m{taskel_bench::stream_read_bandwidth(), taskel_bench::peak_fma_per_second()};
    return m;
}

struct Fixture {
    int n;
    std::unique_ptr<SpeedEngine> engine;
    std::vector<float> queries;
};

// Built once for all benchmarks; the 256 query rows cover the largest batch registered below.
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

// Per call the corpus costs n * 128 * 4 bytes (512 MB for a million rows), and a batch of 16 costs
// 16 * n * 128 FMAs; the rate counters divide these by the run's time.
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
    // Called before the timed loop, so the first timed iteration does not include the machine
    // measurement.
    machine();
    const int nq = static_cast<int>(state.range(0));
    // Only the search calls are summed here, giving the per-call time from which the fractions are
    // derived.
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        SpeedSearchResult r = f.engine->search_batch_cpu(f.queries.data(), nq, 10);
        total += taskel_bench::seconds_since(t0);
        benchmark::DoNotOptimize(r.indices.data());
    }
    report(state, nq, f.n);
    const double per_call = total / static_cast<double>(state.iterations());
    const double bw = static_cast<double>(f.n) * kDim * sizeof(float) / per_call;
    const double fma = static_cast<double>(nq) * f.n * kDim / per_call;
    // The label names the larger fraction: a bandwidth fraction of 0.8 against an FMA fraction of
    // 0.3 reads memory-bound.
    const double bw_frac = bw / machine().bytes_per_s, fma_frac = fma / machine().fma_per_s;
    state.counters["bw_fraction"] = bw_frac;
    state.counters["fma_fraction"] = fma_frac;
    state.SetLabel(bw_frac >= fma_frac ? "memory-bound" : "fma-bound");
}
// Batch sizes must not exceed the fixture's 256 queries.
BENCHMARK(BM_SearchBatch)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchSingle(benchmark::State& state) {
    Fixture& f = fixture();
    machine();
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        SpeedSearchResult r = f.engine->search_cpu(f.queries.data(), 10);
        total += taskel_bench::seconds_since(t0);
        benchmark::DoNotOptimize(r.indices.data());
    }
    report(state, 1, f.n);
    const double per_call = total / static_cast<double>(state.iterations());
    // One query does one FMA per byte-sized step of work, so only the bandwidth fraction is
    // reported.
    state.counters["bw_fraction"] = static_cast<double>(f.n) * kDim * sizeof(float) / per_call / machine().bytes_per_s;
}
BENCHMARK(BM_SearchSingle)->Unit(benchmark::kMillisecond)->UseRealTime();

// Construction with anchors: preparation, covariance, power iterations and the
// single-threaded assignment of every row.
void BM_BuildWithAnchors(benchmark::State& state) {
    // A separate corpus (seed 3) is built here, outside the timed loop; each iteration constructs
    // a whole engine with the Arg value as its fifth argument.
    const int n = corpus_rows();
    const std::vector<float> rows = uniform(static_cast<size_t>(n) * kDim, 3);
    for (auto _ : state) {
        SpeedEngine e(rows.data(), n, kDim, Metric::COSINE, static_cast<int>(state.range(0)), 4, false, "");
        benchmark::DoNotOptimize(e.anchors().data());
    }
}
// One iteration only, since each iteration is a complete construction over the full corpus.
BENCHMARK(BM_BuildWithAnchors)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
