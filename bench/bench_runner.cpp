// Two situations of the unit runner that a single process run shows, each in
// a fresh process (the helpers are started once per process):
//
//   bench_runner start <plain|pinned|idle|nice> [rows]
//     One thread, set up as named (pinned to one CPU, under SCHED_IDLE, or
//     at nice 10), runs the first search of the process, which starts the
//     helpers; then the main thread runs team-8 searches on rows x 64
//     clustered bytes (200,000 by default): their p50 and p99 latency, and
//     the process's CPU seconds per second.
//
//   bench_runner tail [repeats]
//     A team-4 call whose three helper units take 30 ms each; once its caller
//     has run its own unit, another thread runs 40 units of 1 ms with a team
//     of four: how long until a helper runs one of them, the share of them
//     that helpers run, and how long the call takes (medians and ranges over
//     the repeats).
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "index/lorvane_l2.h"
#include "index/parallel.h"

using namespace taskel_lorvane;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void spin_for(std::chrono::microseconds d) {
    const Clock::time_point end = Clock::now() + d;
    while (Clock::now() < end) {
    }
}

struct Summary {
    double p50, lo, hi;
};

Summary summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

int run_start(const std::string& how, int64_t rows) {
    const int dim = 64;
    const taskel_bench::Corpus c = taskel_bench::clustered_corpus(rows, dim, 200, 7);
    const std::vector<uint8_t>& data = c.rows;
    const std::vector<float>& queries = c.queries;
    Config cfg;
    cfg.dim = dim;
    cfg.stage1_dim = 32;
    cfg.stage2_dim = 64;
    cfg.n_threads = 8;
    LorvaneL2 idx(cfg);
    idx.build(data.data(), static_cast<int32_t>(rows));

    std::thread starter([&] {
        if (how == "pinned") {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) std::perror("pin");
        } else if (how == "idle") {
            sched_param prio{};
            if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &prio) != 0) std::perror("SCHED_IDLE");
        } else if (how == "nice") {
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10) != 0) std::perror("nice");
        }
        idx.search(queries.data());
    });
    starter.join();

    for (int i = 0; i < 50; ++i) idx.search(queries.data() + static_cast<size_t>(i % 200) * dim);
    std::vector<double> ms;
    const double cpu0 = process_cpu_seconds();
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 400; ++i) {
        const Clock::time_point s = Clock::now();
        idx.search(queries.data() + static_cast<size_t>(i % 200) * dim);
        ms.push_back(ms_since(s));
    }
    const double cpus = (process_cpu_seconds() - cpu0) / (ms_since(t0) / 1e3);
    std::sort(ms.begin(), ms.end());
    std::printf("start=%s rows=%lld helpers=%d p50_ms=%.3f p99_ms=%.3f cpus=%.2f\n", how.c_str(),
                static_cast<long long>(rows), unit_helpers(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], cpus);
    return 0;
}

int run_tail(int repeats) {
    for_each_unit(8, 8, [](int64_t, int) {});
    std::vector<double> first_ms, share, total_ms;
    for (int r = 0; r < repeats; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // helpers go to sleep
        std::atomic<int> helpers_in{0};
        std::atomic<bool> caller_done{false};
        std::thread a([&] {
            for_each_unit(4, 4, [&](int64_t, int slot) {
                if (slot > 0) {
                    helpers_in.fetch_add(1);
                    spin_for(std::chrono::milliseconds(30));
                    return;
                }
                const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
                while (helpers_in.load() < 3 && Clock::now() < limit) std::this_thread::yield();
                caller_done.store(true);
            });
        });
        while (!caller_done.load()) std::this_thread::yield();
        const std::thread::id me = std::this_thread::get_id();
        std::atomic<int> by_helpers{0};
        std::atomic<double> first{-1.0};
        const Clock::time_point t0 = Clock::now();
        for_each_unit(40, 4, [&](int64_t, int) {
            if (std::this_thread::get_id() != me) {
                double none = -1.0;
                first.compare_exchange_strong(none, ms_since(t0));
                by_helpers.fetch_add(1);
            }
            spin_for(std::chrono::milliseconds(1));
        });
        total_ms.push_back(ms_since(t0));
        a.join();
        first_ms.push_back(first.load());
        share.push_back(by_helpers.load() / 40.0);
    }
    const Summary f = summary(first_ms), s = summary(share), t = summary(total_ms);
    std::printf("tail repeats=%d first_helper_unit_ms=%.2f [%.2f, %.2f] helper_share=%.2f [%.2f, %.2f] "
                "call_ms=%.2f [%.2f, %.2f]\n",
                repeats, f.p50, f.lo, f.hi, s.p50, s.lo, s.hi, t.p50, t.lo, t.hi);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "start" && argc > 2) return run_start(argv[2], argc > 3 ? std::atoll(argv[3]) : 200000);
    if (what == "tail") return run_tail(argc > 2 ? std::atoi(argv[2]) : 20);
    std::fprintf(stderr, "usage: bench_runner start <plain|pinned|idle|nice> [rows] | tail [repeats]\n");
    return 2;
}
