// The unit runner of parallel.h: a process-wide set of helper threads and a
// table of jobs, one per calling thread that is running units.
//
// A job's whole state lives in its table entry, which outlives every job, so
// that a helper that arrives late (the machine did not run it for a while)
// never touches a job that has ended: it takes a unit only by one
// compare-and-swap on the entry's (generation, next unit) word, which fails
// once the job it read about has ended. The caller waits only for the units
// that were taken to be finished, never for helpers to arrive or to leave.
//
// Helpers that find nothing to do wait a little, yielding the processor now
// and then so that another process's threads can run, and then sleep on a
// futex until the next job is published. A helper that has been running for a
// while yields between two units too.
#include "index/parallel.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "index/parallel_testing.h"

namespace taskel_lorvane {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle helper keeps looking for work before it sleeps, and how
// often it yields while it looks. A search's steps follow each other within
// a few tens of microseconds, and the interpreter's work between two searches
// takes about as long: helpers that slept in between would need to be woken
// for every step, which on a virtual machine costs up to a few hundred
// microseconds. Yielding lets another runnable thread have the core meanwhile.
constexpr auto kIdleWait = std::chrono::microseconds(300);
constexpr auto kYieldEvery = std::chrono::microseconds(20);
// How long a helper runs units before it yields between two of them: a
// fraction of the scheduler's time slice (a few milliseconds).
constexpr auto kHelperTurn = std::chrono::microseconds(1000);

constexpr int kMaxJobs = 64;
constexpr int kMaxHelpers = 1023;

// Test hook (parallel_testing.h).
std::atomic<void (*)()> before_helper_start_hook{nullptr};

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// The (generation, helpers joined, next unit) word of a job entry. A closed
// ticket (next at its largest) gives no unit whatever the entry's fields say.
struct Ticket {
    uint32_t generation;  // 22 bits are kept
    uint32_t joined;      // 10 bits
    uint32_t next;

    static constexpr uint32_t kClosed = 0xFFFFFFFFu;
    static constexpr uint32_t kGenerationMask = (1u << 22) - 1;

    static Ticket from(uint64_t w) {
        return {static_cast<uint32_t>(w >> 42), static_cast<uint32_t>((w >> 32) & 0x3FF),
                static_cast<uint32_t>(w)};
    }
    uint64_t word() const {
        return (static_cast<uint64_t>(generation & kGenerationMask) << 42) | (static_cast<uint64_t>(joined) << 32) |
               next;
    }
};

struct alignas(64) JobEntry {
    // Set by the caller that owns the entry; cleared when its job ends.
    std::atomic<bool> claimed{false};
    // (generation, joined, next): the only word a helper writes before it
    // holds a unit.
    std::atomic<uint64_t> ticket{Ticket{0, 0, Ticket::kClosed}.word()};
    // Units finished in the current generation.
    alignas(64) std::atomic<int64_t> done{0};
    // The job's description, written while the ticket is closed and read by
    // helpers after they load an open ticket (which is stored after them).
    alignas(64) std::atomic<int64_t> units{0};
    std::atomic<int> helpers_wanted{0};
    std::atomic<UnitRange> range{nullptr};
    std::atomic<void*> body{nullptr};
    std::atomic<bool> failed{false};
    // Written by the body that set `failed` first, read by the caller.
    std::exception_ptr error;
};

struct Pool {
    std::array<JobEntry, kMaxJobs> jobs;
    // Bumped whenever a job is published: sleeping helpers wait on it.
    alignas(64) std::atomic<uint32_t> epoch{0};
    std::atomic<int> sleepers{0};
    alignas(64) std::mutex start_mutex;
    std::atomic<int> helpers{0};
};

std::atomic<Pool*> the_pool{nullptr};

// A fork waits until no helper is being started (a child must not inherit
// the start lock held by a thread that it does not have); the child has none
// of the parent's threads and starts its helpers again on first use.
void before_fork() {
    if (Pool* p = the_pool.load(std::memory_order_acquire)) p->start_mutex.lock();
}

void after_fork_in_parent() {
    if (Pool* p = the_pool.load(std::memory_order_acquire)) p->start_mutex.unlock();
}

void after_fork_in_child() {
    Pool* p = the_pool.load(std::memory_order_acquire);
    if (p == nullptr) return;
    p->helpers.store(0, std::memory_order_relaxed);
    p->sleepers.store(0, std::memory_order_relaxed);
    for (JobEntry& j : p->jobs) j.claimed.store(false, std::memory_order_relaxed);
    p->start_mutex.unlock();
}

Pool& pool() {
    // Made once, with the fork handlers, and never destroyed: helpers may
    // outlive main.
    static Pool* const p = [] {
        Pool* made = new Pool();
        the_pool.store(made, std::memory_order_release);
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return made;
    }();
    return *p;
}

// The pool is made when the library is loaded, so that no fork can find it
// half made.
[[maybe_unused]] Pool& pool_at_load = pool();

thread_local bool in_units = false;

struct InUnits {
    bool was;
    InUnits() : was(in_units) { in_units = true; }
    ~InUnits() { in_units = was; }
};

void record_error(JobEntry& j) {
    if (!j.failed.exchange(true, std::memory_order_acq_rel)) j.error = std::current_exception();
}

// Runs units of the entry's generation `gen` for as long as it has any; slot
// is the runner's slot in the job.
void run_units(JobEntry& j, uint32_t gen, int slot) {
    uint64_t w = j.ticket.load(std::memory_order_acquire);
    thread_local Clock::time_point last_yield = Clock::now();
    for (;;) {
        // A helper that has kept its core for a while offers it to another
        // process's threads between two units, where it holds none, rather
        // than being preempted in the middle of one that the caller must
        // then wait for.
        if (slot > 0) {
            const Clock::time_point now = Clock::now();
            if (now - last_yield > kHelperTurn) {
                sched_yield();
                last_yield = Clock::now();
                w = j.ticket.load(std::memory_order_acquire);
            }
        }
        const Ticket t = Ticket::from(w);
        if (t.generation != (gen & Ticket::kGenerationMask)) return;
        if (static_cast<int64_t>(t.next) >= j.units.load(std::memory_order_relaxed)) return;
        Ticket taken = t;
        taken.next = t.next + 1;
        if (!j.ticket.compare_exchange_weak(w, taken.word(), std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue;
        }
        // A unit of this generation is outstanding: the job cannot end, and
        // its description stays as it is until done is counted.
        const int64_t u = static_cast<int64_t>(t.next);
        if (!j.failed.load(std::memory_order_acquire)) {
            try {
                j.range.load(std::memory_order_relaxed)(j.body.load(std::memory_order_relaxed), u, u + 1, slot);
            } catch (...) {
                record_error(j);
            }
        }
        j.done.fetch_add(1, std::memory_order_acq_rel);
        w = j.ticket.load(std::memory_order_acquire);
    }
}

// Joins every job that has units left and room for a helper; false when it
// found none.
bool help_once() {
    bool worked = false;
    for (JobEntry& j : pool().jobs) {
        if (!j.claimed.load(std::memory_order_acquire)) continue;
        uint64_t w = j.ticket.load(std::memory_order_acquire);
        for (;;) {
            const Ticket t = Ticket::from(w);
            if (static_cast<int64_t>(t.next) >= j.units.load(std::memory_order_relaxed) ||
                static_cast<int>(t.joined) >= j.helpers_wanted.load(std::memory_order_relaxed)) {
                break;
            }
            Ticket joined = t;
            joined.joined = t.joined + 1;
            if (j.ticket.compare_exchange_weak(w, joined.word(), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                InUnits mark;
                run_units(j, t.generation, static_cast<int>(t.joined) + 1);
                worked = true;
                break;
            }
        }
    }
    return worked;
}

void helper_main() {
    Pool& p = pool();
    for (;;) {
        // The epoch is read before the jobs are looked at: a job published
        // after this read bumps it, so the wait below cannot miss one.
        const uint32_t seen = p.epoch.load(std::memory_order_seq_cst);
        if (help_once()) continue;
        // Nothing to do: wait a little for the next job, then sleep.
        const Clock::time_point start = Clock::now();
        Clock::time_point yielded = start;
        bool found = false;
        for (;;) {
            for (int i = 0; i < 8; ++i) _mm_pause();
            if (p.epoch.load(std::memory_order_acquire) != seen) {
                found = true;
                break;
            }
            const Clock::time_point now = Clock::now();
            if (now - start > kIdleWait) break;
            if (now - yielded > kYieldEvery) {
                sched_yield();
                yielded = now;
            }
        }
        if (found) continue;
        // Paired with the publisher's bump of the epoch and its read of the
        // sleepers (all sequentially consistent): either it sees this helper
        // asleep and wakes it, or this helper sees the new epoch.
        p.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (p.epoch.load(std::memory_order_seq_cst) == seen) futex(&p.epoch, FUTEX_WAIT_PRIVATE, seen);
        p.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Starts helpers until there are `count` (at most kMaxHelpers) and returns
// how many there are, at most `count`: fewer when a thread cannot be started
// (the call then runs with those that exist).
int ensure_helpers(int count) {
    Pool& p = pool();
    count = std::min(count, kMaxHelpers);
    int have = p.helpers.load(std::memory_order_acquire);
    if (have >= count) return count;
    std::lock_guard<std::mutex> lock(p.start_mutex);
    have = p.helpers.load(std::memory_order_relaxed);
    while (have < count) {
        try {
            if (auto hook = before_helper_start_hook.load(std::memory_order_acquire)) hook();
            std::thread(helper_main).detach();
        } catch (const std::exception&) {
            break;
        }
        ++have;
        p.helpers.store(have, std::memory_order_release);
    }
    return std::min(have, count);
}

// The job entry of one call, released however the call ends.
struct Claim {
    JobEntry* entry = nullptr;
    Claim() {
        for (JobEntry& j : pool().jobs) {
            bool expected = false;
            if (!j.claimed.load(std::memory_order_relaxed) &&
                j.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                entry = &j;
                return;
            }
        }
    }
    ~Claim() {
        if (entry != nullptr) entry->claimed.store(false, std::memory_order_release);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
};

}  // namespace

namespace unit_runner_testing {

void set_before_helper_start(void (*hook)()) { before_helper_start_hook.store(hook, std::memory_order_release); }

}  // namespace unit_runner_testing

bool running_units() { return in_units; }

int unit_helpers() { return pool().helpers.load(std::memory_order_acquire); }

void run_unit_ranges(int64_t units, int threads, UnitRange range, void* body) {
    if (units <= 0) return;
    if (units_run_inline(units, threads)) {
        // Calls from the bodies run on their own threads, also when this
        // call runs alone.
        InUnits mark;
        range(body, 0, units, 0);
        return;
    }
    Claim claim;
    const int wanted = claim.entry != nullptr ? ensure_helpers(std::min(threads - 1, kMaxHelpers)) : 0;
    if (wanted == 0) {
        // More callers at once than the table holds, or no helper could be
        // started: this one runs alone.
        InUnits mark;
        range(body, 0, units, 0);
        return;
    }
    JobEntry& j = *claim.entry;
    Pool& p = pool();

    // Publish: close the ticket, describe the job, then open the ticket with
    // the next generation (helpers trust the description only through it).
    const uint32_t gen = (Ticket::from(j.ticket.load(std::memory_order_relaxed)).generation + 1) & Ticket::kGenerationMask;
    j.ticket.store(Ticket{gen - 1, 0, Ticket::kClosed}.word(), std::memory_order_release);
    j.units.store(units, std::memory_order_relaxed);
    j.helpers_wanted.store(wanted, std::memory_order_relaxed);
    j.range.store(range, std::memory_order_relaxed);
    j.body.store(body, std::memory_order_relaxed);
    j.failed.store(false, std::memory_order_relaxed);
    j.error = nullptr;
    j.done.store(0, std::memory_order_relaxed);
    j.ticket.store(Ticket{gen, 0, 0}.word(), std::memory_order_release);
    p.epoch.fetch_add(1, std::memory_order_seq_cst);
    if (p.sleepers.load(std::memory_order_seq_cst) > 0) {
        futex(&p.epoch, FUTEX_WAKE_PRIVATE, wanted);
    }

    {
        InUnits mark;
        run_units(j, gen, 0);
    }
    // Every unit is taken: wait for those that others are still running.
    Clock::time_point yielded = Clock::now();
    while (j.done.load(std::memory_order_acquire) < units) {
        for (int i = 0; i < 4; ++i) _mm_pause();
        const Clock::time_point now = Clock::now();
        if (now - yielded > kYieldEvery) {
            sched_yield();
            yielded = now;
        }
    }
    std::exception_ptr error = j.error;
    j.error = nullptr;
    j.ticket.store(Ticket{gen, 0, Ticket::kClosed}.word(), std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

}  // namespace taskel_lorvane
