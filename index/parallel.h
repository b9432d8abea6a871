#pragma once
// Team size and static division shared by every parallel region of the index,
// an OpenMP region runner that carries exceptions out of the region (an
// exception escaping an OpenMP region terminates the process), and the unit
// runner of the single-query searches.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "index/openmp_team.h"

namespace taskel_lorvane {

// Threads a region of the index asks for: the OpenMP maximum when n_threads < 1,
// else n_threads capped at that maximum (and at least 1).
inline int team_size(int n_threads) {
    const int max_threads = omp_get_max_threads();
    if (n_threads < 1) return max_threads;
    int t = n_threads < max_threads ? n_threads : max_threads;
    return t < 1 ? 1 : t;
}

// Runs body(u, slot) once for every unit u in [0, units), on the calling thread
// and on up to threads - 1 of the library's helper threads, and returns when
// every unit is done. The units are handed out one at a time and the calling
// thread takes them too: a helper that the machine does not run (other
// processes want the cores) takes none and holds nothing up, and the call
// waits only for units that were taken, never for every thread to arrive.
// Idle helpers wait a little for the next call, yielding the processor now and
// then, and then sleep (parallel.cpp). The single-query searches make one call
// per step, so that they keep their speed on a machine that other processes
// share; the builds and the batch searches, whose regions are long, stay on
// OpenMP (parallel_blocks).
//
// slot is the index, below threads, of the thread running the body among the
// threads of this call; two bodies that run at the same time never share a
// slot, so per-slot scratch needs no lock. Which thread runs which unit, and in
// which order, depends on timing: results must be written per unit (or merged
// in unit order) to stay independent of it. With threads <= 1, a single unit,
// or a call from inside a body (of any call, also one that runs this way) or
// an OpenMP region (a batch search's threads), the units run in order on the
// calling thread with slot 0. A call that cannot start the helpers it asks for
// runs with those that exist, or alone. An exception thrown by a body skips the
// units not yet started and is rethrown here once the units already running
// have finished.
using UnitRange = void (*)(void* body, int64_t begin, int64_t end, int slot);
void run_unit_ranges(int64_t units, int threads, UnitRange range, void* body);
bool running_units();
// Helper threads started so far (they are started on first use, up to the
// largest team asked for).
int unit_helpers();

// Whether for_each_unit(units, threads, ...) runs its units on the calling
// thread alone.
inline bool units_run_inline(int64_t units, int threads) {
    return threads <= 1 || units <= 1 || running_units() || omp_in_parallel();
}

template <class Body>
void for_each_unit(int64_t units, int threads, Body&& body) {
    if (units <= 0) return;
    using B = std::remove_reference_t<Body>;
    run_unit_ranges(
        units, threads,
        [](void* f, int64_t begin, int64_t end, int slot) {
            B& b = *static_cast<B*>(f);
            for (int64_t u = begin; u < end; ++u) b(u, slot);
        },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Units of about `size` items over [0, n): unit u covers [u * size, min(n, (u + 1) * size)).
struct Units {
    int64_t n, size;
    int64_t count() const { return size > 0 ? (n + size - 1) / size : 0; }
    int64_t begin(int64_t u) const { return u * size; }
    int64_t end(int64_t u) const { return std::min(n, (u + 1) * size); }
};

// Items per chunk of a scan over [0, n): about n / 128 (a multiple of 64)
// within [lo, hi]. It depends on n only, never on the team.
inline int64_t chunk_size(int64_t n, int64_t lo, int64_t hi) {
    return std::min(hi, std::max(lo, (n / 128 + 63) / 64 * 64));
}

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
#pragma omp parallel num_threads(openmp_team(threads))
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
