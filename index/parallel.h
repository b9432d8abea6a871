#pragma once
// Team size and static division shared by every parallel region of the index,
// and an OpenMP region runner that carries exceptions out of the region
// (an exception escaping an OpenMP region terminates the process).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace taskel_lorvane {

// Threads a region of the index asks for: the OpenMP maximum when n_threads < 1,
// else n_threads capped at that maximum (and at least 1).
inline int team_size(int n_threads) {
    const int max_threads = omp_get_max_threads();
    if (n_threads < 1) return max_threads;
    int t = n_threads < max_threads ? n_threads : max_threads;
    return t < 1 ? 1 : t;
}

// Chunks of [0, n) that the threads of a region take in turn, so that a
// thread the machine slows down holds up no other. A thread's chunks ascend.
// The chunk size is about n / 128 (a multiple of 64) within [lo, hi]: it
// depends on n only, never on the team.
class ChunkQueue {
  public:
    ChunkQueue(int64_t n, int64_t lo, int64_t hi)
        : n_(n), size_(std::min(hi, std::max(lo, (n / 128 + 63) / 64 * 64))), count_((n + size_ - 1) / size_) {}
    int64_t count() const { return count_; }
    int64_t size() const { return size_; }
    // Takes the next chunk: its index and range [*begin, *end), or false when
    // every chunk is taken.
    bool take(int64_t* c, int64_t* begin, int64_t* end) {
        *c = next_.fetch_add(1, std::memory_order_relaxed);
        if (*c >= count_) return false;
        *begin = *c * size_;
        *end = *begin + size_ < n_ ? *begin + size_ : n_;
        return true;
    }
    // Whether every chunk has been taken (read it after a barrier).
    bool all_taken() const { return next_.load(std::memory_order_relaxed) >= count_; }

  private:
    int64_t n_, size_, count_;
    std::atomic<int64_t> next_{0};
};

// Contiguous block of thread t of T over [0, N): the first N mod T threads take
// one item more; blocks ascend with t and cover [0, N) without overlap.
struct Block {
    int64_t begin;
    int64_t count;
    int64_t end() const { return begin + count; }
};

inline Block static_block(int64_t N, int T, int t) {
    if (T < 1) T = 1;
    const int64_t q = N / T;
    const int64_t r = N % T;
    if (t < r) {
        const int64_t count = q + 1;
        return {static_cast<int64_t>(t) * count, count};
    }
    return {static_cast<int64_t>(t) * q + r, q};
}

// Collects the first exception thrown by any thread of a region and rethrows
// it after the region, on the calling thread.
class RegionErrors {
  public:
    template <class F>
    void run(F&& f) noexcept {
        try {
            f();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu_);
            if (!error_) error_ = std::current_exception();
        }
    }
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }
    // Whether a body has thrown (read it after a barrier that follows them).
    bool failed() const { return static_cast<bool>(error_); }

  private:
    std::mutex mu_;
    std::exception_ptr error_;
};

// Opens one region of `threads` requested threads over [0, N); each thread calls
// body(begin, end, thread_index, team) for its static block (also when the block
// is empty, so per-thread results can be merged in thread order). Returns the
// team size the runtime gave.
template <class Body>
int parallel_blocks(int64_t N, int threads, Body&& body) {
    RegionErrors errors;
    int team = 1;
#pragma omp parallel num_threads(threads)
    {
        const int T = omp_get_num_threads();
        const int t = omp_get_thread_num();
        if (t == 0) team = T;
        const Block b = static_block(N, T, t);
        errors.run([&] { body(b.begin, b.end(), t, T); });
    }
    errors.rethrow();
    return team;
}

}  // namespace taskel_lorvane
