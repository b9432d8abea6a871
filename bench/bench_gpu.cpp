// Device path against the CPU path: SpeedEngine's top-k search and the
// index's stage-1 scan. On PoCL (a CPU runtime) the ratio shows the device
// path's overhead rather than a GPU's speed-up.
//
// The OpenCL loader comes from TASKEL_OPENCL_LIB, else the test loader built
// next to this binary (<build>/tests/support/libtaskel_test_opencl.so), which
// offers PoCL's CPU device as a GPU.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "opencl/opencl_backend.h"
#include "speed/speed_engine.h"

namespace {

using namespace taskel_lorvane;
using Clock = std::chrono::steady_clock;

std::string loader_library() {
    const char* env = std::getenv("TASKEL_OPENCL_LIB");
    if (env != nullptr && env[0] != '\0') return env;
    char exe[PATH_MAX];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (len <= 0) return "";
    std::string dir(exe, static_cast<size_t>(len));
    dir.resize(dir.find_last_of('/'));
    return dir + "/../tests/support/libtaskel_test_opencl.so";
}

std::vector<float> gaussian(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = g(rng);
    return v;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Per iteration: a block of device calls, then a block of CPU calls of the
// same work, each block after one untimed call. Alternating single calls would
// charge the CPU path for the runtime's worker threads still spinning after a
// device call.
template <class Device, class Cpu>
void compare(benchmark::State& state, Device&& device, Cpu&& cpu) {
    constexpr int kBlock = 5;
    double dev_ms = 0.0, cpu_ms = 0.0;
    for (auto _ : state) {
        device();
        auto t0 = Clock::now();
        for (int i = 0; i < kBlock; ++i) device();
        const double d = ms_since(t0) / kBlock;
        cpu();
        t0 = Clock::now();
        for (int i = 0; i < kBlock; ++i) cpu();
        const double c = ms_since(t0) / kBlock;
        dev_ms += d;
        cpu_ms += c;
        state.SetIterationTime((d + c) / 1e3);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["device_ms"] = dev_ms / it;
    state.counters["cpu_ms"] = cpu_ms / it;
    state.counters["device/cpu"] = cpu_ms > 0 ? dev_ms / cpu_ms : 0.0;
}

// Engine search: n rows of dim 128, nq queries, k 10.
void BM_EngineSearch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), nq = static_cast<int>(state.range(1)), dim = 128, k = 10;
    static std::unique_ptr<SpeedEngine> engine;
    static int engine_n = 0;
    if (!engine || engine_n != n) {
        const std::vector<float> rows = gaussian(static_cast<size_t>(n) * dim, 1);
        engine = std::make_unique<SpeedEngine>(rows.data(), n, dim, Metric::COSINE, 0, 4, false, loader_library());
        engine_n = n;
    }
    if (!engine->has_gpu()) {
        state.SkipWithError(("no device path: " + engine->gpu_reason()).c_str());
        return;
    }
    const std::vector<float> Q = gaussian(static_cast<size_t>(nq) * dim, 2);
    compare(
        state, [&] { benchmark::DoNotOptimize(engine->search_batch(Q.data(), nq, k)); },
        [&] { benchmark::DoNotOptimize(engine->search_batch_cpu(Q.data(), nq, k)); });
}
BENCHMARK(BM_EngineSearch)->Args({100000, 1})->Args({100000, 16})->Args({1000000, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Index stage-1 scan: the device scan against the CPU bound of every row
// (float projections, stage 1 of 64), and the whole search with and without it.
struct IndexPair {
    std::vector<uint8_t> rows;
    std::unique_ptr<LorvaneL2> gpu, cpu;
    int n = 0;
};

IndexPair& index_pair(int n) {
    static IndexPair p;
    if (p.n == n) return p;
    Config c;
    c.dim = 128;
    c.quant = QuantMode::NONE;
    c.stage1_dim = 64;
    c.stage2_dim = 128;
    std::mt19937 rng(3);
    p.rows.resize(static_cast<size_t>(n) * c.dim);
    for (uint8_t& b : p.rows) b = static_cast<uint8_t>(rng() & 0xff);
    p.gpu = std::make_unique<LorvaneL2>(c);
    p.cpu = std::make_unique<LorvaneL2>(c);
    p.gpu->build(p.rows.data(), n);
    p.cpu->build(p.rows.data(), n);
    p.gpu->enable_gpu_stage1(loader_library());
    p.n = n;
    return p;
}

void BM_Stage1Scan(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), s1 = 64;
    IndexPair& p = index_pair(n);
    std::vector<float> pq = gaussian(s1, 4);
    for (float& v : pq) v *= 0.1f;
    const float qr = 0.5f, qn2 = 1.0f;
    std::vector<float> out(n), ubs(n);
    if (!lorvane_gpu_stage1_scan(pq.data(), qr, 0.0f, qn2, n, s1, 0, out.data())) {
        state.SkipWithError("device stage-1 scan unavailable");
        return;
    }
    const LorvaneL2& cpu = *p.cpu;
    compare(
        state, [&] { benchmark::DoNotOptimize(lorvane_gpu_stage1_scan(pq.data(), qr, 0.0f, qn2, n, s1, 0, out.data())); },
        [&] {
            parallel_blocks(n, team_size(0), [&](int64_t b, int64_t e, int, int) {
                for (int64_t i = b; i < e; ++i) ubs[i] = -cpu.ub_raw(static_cast<int32_t>(i), 1, pq.data(), qr, 0.0f);
            });
            benchmark::DoNotOptimize(ubs.data());
        });
}
BENCHMARK(BM_Stage1Scan)->Arg(200000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IndexSearch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    IndexPair& p = index_pair(n);
    std::vector<float> q(128);
    for (int j = 0; j < 128; ++j) q[j] = static_cast<float>(p.rows[static_cast<size_t>(17) * 128 + j]) + 3.0f;
    compare(
        state, [&] { benchmark::DoNotOptimize(p.gpu->search(q.data())); },
        [&] { benchmark::DoNotOptimize(p.cpu->search(q.data())); });
}
BENCHMARK(BM_IndexSearch)->Arg(200000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
