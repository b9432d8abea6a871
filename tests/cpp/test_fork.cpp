// OpenMP regions in a forked child: a child of a thread that had started
// OpenMP threads runs its regions on that one thread (the threads are not in
// the child); a child of a thread that never had keeps its team.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "index/parallel.h"
#include "index/parallel_testing.h"

using namespace taskel_lorvane;

namespace {

// Forks; the child opens a region of `threads` threads over [0, 1000) and exits
// with the team the runtime gave, or 100 when the blocks missed an item. A
// child that hangs is killed by its alarm (exit by SIGALRM). Returns the child's
// exit code, or -signal.
int team_in_forked_child(int threads) {
    // The unit runner's launcher has started: a fork while a thread starts can
    // leave the child without a lock that the sanitizers' allocator held in it.
    for (int i = 0; i < 60000 && unit_runner_testing::launcher_thread_id() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        std::vector<int> hits(1000, 0);
        const int team = parallel_blocks(1000, threads, [&](int64_t b, int64_t e, int, int) {
            for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)] += 1;
        });
        for (int h : hits) {
            if (h != 1) _exit(100);
        }
        _exit(team);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

TEST(Fork, ChildOfAThreadWithAnOpenMpTeamRunsRegionsOnThatThread) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "OpenMP runs one thread here";
    parallel_blocks(64, 2, [](int64_t, int64_t, int, int) {});  // this thread starts a team
    EXPECT_EQ(team_in_forked_child(2), 1);
}

TEST(Fork, ChildOfAThreadWithoutOneKeepsItsTeam) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "OpenMP runs one thread here";
    int got = 0;
    std::thread([&] { got = team_in_forked_child(2); }).join();
    EXPECT_EQ(got, 2);
}
