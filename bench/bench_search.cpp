// Single-query latency (p50, p99) of the two-stage search and of the exact
// search, and the batch search's throughput, on n x 128 byte rows with the
// default Config; and the CPUs that searches of a team of two use right after
// one search of the whole team.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench_corpus.h"
#include "index/lorvane_l2.h"

using namespace taskel_lorvane;

namespace {

const LorvaneL2& index_for(int threads) {
    static std::vector<std::pair<int, std::unique_ptr<LorvaneL2>>> built;
    for (auto& p : built)
        if (p.first == threads) return *p.second;
    Config cfg;
    cfg.n_threads = threads;
    auto idx = std::make_unique<LorvaneL2>(cfg);
    const auto& c = taskel_bench::corpus();
    idx->build(c.rows.data(), static_cast<int32_t>(c.n));
    built.emplace_back(threads, std::move(idx));
    return *built.back().second;
}

template <class Search>
void run_latency(benchmark::State& state, Search&& search) {
    const auto& c = taskel_bench::corpus();
    std::vector<double> ms;
    int q = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        SearchResult r = search(c.queries.data() + static_cast<size_t>(q) * c.dim);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(r.indices.data());
        q = (q + 1) % c.nq;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_Search(benchmark::State& state) {
    const LorvaneL2& idx = index_for(static_cast<int>(state.range(0)));
    run_latency(state, [&](const float* q) { return idx.search(q, {}, false); });
}

void BM_SearchExact(benchmark::State& state) {
    const LorvaneL2& idx = index_for(static_cast<int>(state.range(0)));
    run_latency(state, [&](const float* q) { return idx.search_exact(q); });
}

// Throughput of search_batch over the benchmark's queries (queries/second).
void BM_SearchBatch(benchmark::State& state) {
    const LorvaneL2& idx = index_for(static_cast<int>(state.range(0)));
    const auto& c = taskel_bench::corpus();
    for (auto _ : state) {
        std::vector<int32_t> ids = idx.search_batch(c.queries.data(), c.nq, 10);
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["qps"] = benchmark::Counter(static_cast<double>(c.nq) * state.iterations(), benchmark::Counter::kIsRate);
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Searches with n_threads = 2 right after one search with the whole team: the
// helper threads that the small team does not use should go back to sleep.
// "cpus" is the CPU time of the whole process per second of wall time.
void BM_SearchTeam2AfterFullTeam(benchmark::State& state) {
    const LorvaneL2& full = index_for(omp_get_max_threads());
    const LorvaneL2& idx = index_for(2);
    const auto& c = taskel_bench::corpus();
    benchmark::DoNotOptimize(full.search(c.queries.data(), {}, false).indices.data());
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int q = 0;
    for (auto _ : state) {
        SearchResult r = idx.search(c.queries.data() + static_cast<size_t>(q) * c.dim, {}, false);
        benchmark::DoNotOptimize(r.indices.data());
        q = (q + 1) % c.nq;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpus"] = (process_cpu_seconds() - cpu0) / wall;
    state.counters["searches_per_s"] = static_cast<double>(state.iterations()) / wall;
}

void thread_args(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    b->Arg(omp_get_max_threads());
}

}  // namespace

BENCHMARK(BM_Search)->Apply(thread_args)->Unit(benchmark::kMillisecond)->Iterations(400)->UseRealTime();
BENCHMARK(BM_SearchBatch)->Apply(thread_args)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SearchExact)->Apply(thread_args)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_SearchTeam2AfterFullTeam)->Unit(benchmark::kMillisecond)->Iterations(400)->UseRealTime();

BENCHMARK_MAIN();
