#include "index/openmp_team.h"

#include <pthread.h>

#include <atomic>

namespace taskel_lorvane {

namespace {

// Set in a child whose forking thread had started OpenMP threads; inherited by
// the child's own children, whose thread still refers to the same lost pool.
std::atomic<bool> single_thread_regions{false};
// Whether this thread has asked OpenMP for a team of more than one thread.
thread_local bool started_team = false;

void after_fork_in_child() {
    if (started_team) single_thread_regions.store(true, std::memory_order_relaxed);
}

}  // namespace

int openmp_team(int threads) {
    if (threads <= 1) return threads;
    if (single_thread_regions.load(std::memory_order_relaxed)) return 1;
    if (!started_team) {
        static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
        (void)registered;
        started_team = true;
    }
    return threads;
}

}  // namespace taskel_lorvane
