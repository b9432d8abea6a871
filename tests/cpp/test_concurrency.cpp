// One built index (and one engine) searched from many threads at once gives
// exactly the results of serial searches. With a team larger than one, the
// single-query searches run their units as jobs of the unit runner, so that
// the sanitizer run (make test-tsan) checks them on the helper threads too.
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <thread>
#include <vector>

#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "index/parallel_testing.h"
#include "speed/speed_engine.h"

using namespace taskel_lorvane;

namespace {

constexpr int kDim = 32;
constexpr int kRows = 20000;
// Each of the 8 threads takes a run of 24 consecutive queries, 192 in all, so query i belongs to
// thread i / 24.
constexpr int kThreads = 8;
constexpr int kQueriesPerThread = 24;

// Seed 42 is fixed, so both tests search the same 20000 x 32 bytes.
std::vector<uint8_t> corpus() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> rows(static_cast<size_t>(kRows) * kDim);
    for (auto& b : rows) b = static_cast<uint8_t>(byte(rng));
    return rows;
}

// Seed 7, with values drawn from [0, 255), the range the corpus bytes span.
std::vector<float> queries(int nq) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 255.0f);
    std::vector<float> q(static_cast<size_t>(nq) * kDim);
    for (auto& v : q) v = u(rng);
    return q;
}

// Whether searches of a team of `team` published jobs of the unit runner
// since `jobs_before` (they run inline only with a team of one).
void expect_jobs_when_parallel(int team, uint32_t jobs_before) {
    if (team <= 1) return;
    // The counter only grows, so the unsigned difference counts the jobs any search published
    // since jobs_before; the serial runs happened earlier and are not counted.
    EXPECT_GT(unit_runner_testing::jobs_published() - jobs_before, 0u) << "team " << team;
    EXPECT_GE(unit_helpers(), 1);
}

}  // namespace

TEST(Concurrency, IndexSearchesFromManyThreadsMatchSerial) {
    const auto rows = corpus();
    // Each metric builds its own index from the same rows; the serial and threaded runs below
    // always share that one index.
    for (Metric metric : {Metric::COSINE, Metric::L2}) {
        Config cfg;
        cfg.dim = kDim;
        cfg.stage1_dim = 16;
        cfg.stage2_dim = 24;
        cfg.metric = metric;
        LorvaneL2 idx(cfg);
        idx.build(rows.data(), kRows);
        const int nq = kThreads * kQueriesPerThread;
        const auto q = queries(nq);

        std::vector<SearchResult> serial;
        // The serial references are taken on this thread before any other starts, so during the
        // threaded phase idx and q are only read.
        for (int i = 0; i < nq; ++i) serial.push_back(idx.search(q.data() + i * kDim, {}, true));
        const auto serial_batch = idx.search_batch(q.data(), nq, cfg.k);

        const uint32_t jobs_before = unit_runner_testing::jobs_published();
        // Presized so each thread writes only its own slots, parallel[t * 24 + j] and batches[t]:
        // no element is written by two threads, and no lock is needed.
        std::vector<SearchResult> parallel(nq);
        std::vector<std::vector<int32_t>> batches(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied into the lambda so each thread keeps its own number; everything else is
            // shared by reference and outlives the join.
            threads.emplace_back([&, t] {
                for (int j = 0; j < kQueriesPerThread; ++j) {
                    const int i = t * kQueriesPerThread + j;
                    parallel[i] = idx.search(q.data() + i * kDim, {}, true);
                }
                // After its single searches, each thread runs the full 192-query batch, so batch
                // searches overlap other threads' single searches and one another.
                batches[t] = idx.search_batch(q.data(), nq, cfg.k);
            });
        }
        for (auto& th : threads) th.join();

        int mismatches = 0;
        for (int i = 0; i < nq; ++i) {
            const SearchResult& a = serial[i];
            const SearchResult& b = parallel[i];
            // A query counts once if any field differs, since the bool adds 0 or 1; the pruned
            // count and the audit fields must match as well as the indices.
            mismatches += a.indices != b.indices || a.k1 != b.k1 || a.k2 != b.k2 || a.k3 != b.k3 ||
                          a.pruned_by_bound != b.pruned_by_bound || a.audit_ids != b.audit_ids ||
                          a.audit_ubs != b.audit_ubs || a.audit_threshold != b.audit_threshold;
        }
        // Each of the 8 batches must equal the serial batch exactly.
        for (const auto& b : batches) mismatches += b != serial_batch;
        EXPECT_EQ(mismatches, 0) << "threads x searches = " << kThreads << " x " << kQueriesPerThread;
        // Whether jobs are expected follows the team that the index's n_threads setting resolves
        // to.
        expect_jobs_when_parallel(team_size(cfg.n_threads), jobs_before);
    }
}

TEST(Concurrency, EngineSearchesFromManyThreadsMatchSerial) {
    const auto rows = corpus();
    SpeedEngine e(rows.data(), kRows, kDim, Metric::L2, 16, 4, false, "/nonexistent/libOpenCL.so");
    const int nq = kThreads * kQueriesPerThread;
    const auto q = queries(nq);
    std::vector<std::vector<int32_t>> serial;
    // For the engine, only the indices of the 10 nearest rows are compared.
    for (int i = 0; i < nq; ++i) serial.push_back(e.search(q.data() + i * kDim, 10).indices);
    const auto serial_batch = e.search_batch(q.data(), nq, 10).indices;
    const uint32_t jobs_before = unit_runner_testing::jobs_published();
    std::vector<std::vector<int32_t>> parallel(nq), batches(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int j = 0; j < kQueriesPerThread; ++j) {
                const int i = t * kQueriesPerThread + j;
                parallel[i] = e.search(q.data() + i * kDim, 10).indices;
            }
            batches[t] = e.search_batch(q.data(), nq, 10).indices;
        });
    }
    for (auto& th : threads) th.join();
    int mismatches = 0;
    for (int i = 0; i < nq; ++i) mismatches += serial[i] != parallel[i];
    for (const auto& b : batches) mismatches += b != serial_batch;
    EXPECT_EQ(mismatches, 0);
    // The engine's team is taken to be OpenMP's maximum thread count.
    expect_jobs_when_parallel(omp_get_max_threads(), jobs_before);
}
