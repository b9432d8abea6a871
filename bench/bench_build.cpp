// Build throughput of n x 128 byte rows with the default Config, by thread
// count, against a same-run peak of independent fused multiply-add chains.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <chrono>
#include <map>

#include "bench_corpus.h"
#include "bench_machine.h"
#include "index/lorvane_l2.h"
#include "tests/cpp/internals.h"

using namespace taskel_lorvane;

namespace {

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
    state.counters["peak_fraction"] = fmas / per_build / taskel_bench::peak_fma_per_second(threads);
}

// The projection pass alone (every row prepared, projected onto both bases,
// coded and given its residuals), run again over a built index, against the
// same peak: the multiply-adds of the projections are its arithmetic.
void BM_ProjectionPass(benchmark::State& state) {
    const auto& c = taskel_bench::corpus();
    Config cfg;
    cfg.n_threads = static_cast<int>(state.range(0));
    LorvaneL2 idx(cfg);
    idx.build(c.rows.data(), static_cast<int32_t>(c.n));
    double seconds = 0.0;
    int64_t passes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        LorvaneL2Internals::project_pass(idx);
        seconds += taskel_bench::seconds_since(t0);
        ++passes;
    }
    const double fmas = static_cast<double>(c.n) * (cfg.stage1_dim + idx.config().stage2_dim) * c.dim;
    const double per_pass = seconds / static_cast<double>(passes);
    state.counters["rows_per_s"] = static_cast<double>(c.n) / per_pass;
    state.counters["peak_fraction"] = fmas / per_pass / taskel_bench::peak_fma_per_second(cfg.n_threads);
}

void thread_args(benchmark::internal::Benchmark* b) {
    const int max_threads = omp_get_max_threads();
    for (int t = 1; t < max_threads; t *= 2) b->Arg(t);
    b->Arg(max_threads);
}

}  // namespace

BENCHMARK(BM_Build)->Apply(thread_args)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ProjectionPass)->Apply(thread_args)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
