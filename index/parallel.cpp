// The unit runner of parallel.h: a process-wide set of helper threads and a
// table of jobs, one per calling thread that is running units.
//
// A job's whole state lives in its table entry, which outlives every job, so
// that a helper that arrives late (the machine did not run it for a while)
// never touches a job that has ended: it takes a unit only by one
// compare-and-swap on the entry's (generation, helpers joined, units left)
// word, which fails once the job it read about has ended, and it reads the
// job's description only while it holds a unit, which keeps the job from
// ending. The caller waits only for the units that were taken to be finished,
// never for helpers to arrive or to leave.
//
// Helpers are numbered in the order they were started. Helper h takes part
// only while the latest job published found the running jobs asking for more
// than h helpers together, so a call keeps busy no more helpers than it asked
// for, and the others go to sleep after their usual wait. A job counts as
// running until its last unit is done, not only while it has units to hand
// out: a job published while helpers finish another's last units counts them
// among the helpers wanted, so that as many idle helpers as it asks for may
// join it. Helpers that find nothing to do wait a little, yielding the
// processor now and then so that another process's threads can run, and then
// sleep on a futex until a job wants them. A helper that has been running for
// a while yields between two units too.
//
// Helpers run on the CPUs, with the scheduling policy and the nice value, that
// the process's main thread had when the library was loaded, and with every
// asynchronous signal blocked, whichever thread happens to need them first:
// they serve every caller for the life of the process. They are started by a
// launcher, a thread of the library's own started when the library is loaded
// and set up the same way, so that they inherit nothing from the thread that
// asked for them (a thread under SCHED_IDLE or at a raised nice value cannot
// start one that leaves those without CAP_SYS_NICE). A forked child has no
// launcher: the first of its threads that needs helpers starts one.
#include "index/parallel.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <thread>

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

constexpr uint32_t kDefaultFpControl = 0x1F80;  // round to nearest, every exception masked
constexpr uint32_t kFpExceptionFlags = 0x3F;

constexpr int kMaxJobs = 64;
constexpr int kMaxHelpers = 1023;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, uint32_t bits) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, bits);
}

// The (generation, helpers joined, units left) word of a job entry. Units are
// handed out from the job's first to its last while `left` counts down; a
// ticket with none left gives none whatever its other fields say, and no
// swap changes it, so a swap that takes a unit always takes one of the job
// that is running.
struct Ticket {
    uint32_t generation;  // 22 bits are kept
    uint32_t joined;      // 10 bits
    uint32_t left;

    static constexpr uint32_t kGenerationMask = (1u << 22) - 1;

    static Ticket from(uint64_t w) {
        return {static_cast<uint32_t>(w >> 42), static_cast<uint32_t>((w >> 32) & 0x3FF),
                static_cast<uint32_t>(w)};
    }
    uint64_t word() const {
        return (static_cast<uint64_t>(generation & kGenerationMask) << 42) | (static_cast<uint64_t>(joined) << 32) |
               left;
    }
};

// The ticket counts a job's units left in 32 bits: a call of more units runs
// as several jobs, one after the other.
constexpr int64_t kMaxJobUnits = std::numeric_limits<decltype(Ticket::left)>::max();

// Test hooks (parallel_testing.h).
std::atomic<void (*)(int64_t)> before_take_hook{nullptr};
std::atomic<void (*)()> handed_back_hook{nullptr};
std::atomic<void (*)()> out_of_units_hook{nullptr};
std::atomic<void (*)()> before_helper_start_hook{nullptr};
std::atomic<bool> repeat_generation{false};
std::atomic<int64_t> job_units_limit{kMaxJobUnits};

struct alignas(64) JobEntry {
    // Set by the caller that owns the entry; cleared when its call ends.
    std::atomic<bool> claimed{false};
    // (generation, joined, left): the only word a helper writes before it
    // holds a unit.
    std::atomic<uint64_t> ticket{Ticket{0, 0, 0}.word()};
    // Units finished in the current job.
    alignas(64) std::atomic<int64_t> done{0};
    // A unit of the current job that a helper took but could not run in a
    // slot of its own, for the caller to run (-1: none).
    std::atomic<int64_t> handed{-1};
    // The job's description, written while no units are left and read by
    // helpers once they hold a unit (the ticket is opened after it). seq
    // counts the jobs of the entry and never wraps.
    alignas(64) std::atomic<uint64_t> seq{0};
    std::atomic<int64_t> units{0};
    std::atomic<int64_t> offset{0};
    std::atomic<int> helpers_wanted{0};
    std::atomic<UnitRange> range{nullptr};
    std::atomic<void*> body{nullptr};
    // The caller's floating-point control (rounding, flush-to-zero), which
    // helpers take for its units: a unit's bits must not depend on the
    // thread that runs it.
    std::atomic<uint32_t> fp_control{kDefaultFpControl};
    std::atomic<bool> failed{false};
    // Written by the body that set `failed` first, read by the caller.
    std::exception_ptr error;
};

// A job's description as a runner holds it.
struct Job {
    int64_t units;
    int64_t offset;
    UnitRange range;
    void* body;
    uint32_t fp_control;
};

Job job_of(const JobEntry& j) {
    return {j.units.load(std::memory_order_relaxed), j.offset.load(std::memory_order_relaxed),
            j.range.load(std::memory_order_relaxed), j.body.load(std::memory_order_relaxed),
            j.fp_control.load(std::memory_order_relaxed)};
}

// The SSE control and status register without its exception flags.
uint32_t fp_control_now() { return _mm_getcsr() & ~kFpExceptionFlags; }
void take_fp_control(uint32_t control) {
    if (fp_control_now() != control) _mm_setcsr(control);
}

// The pool's state word: jobs published so far (bits 32 to 63), the helpers
// that the running jobs asked for together when the latest one was published
// (16 to 31), and those they ask for now (0 to 15; at most 64 x 1023).
uint32_t jobs_of(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
uint32_t wanted_at_publish(uint64_t state) { return static_cast<uint32_t>(state >> 16) & 0xFFFF; }
uint32_t demand_of(uint64_t state) { return static_cast<uint32_t>(state) & 0xFFFF; }
uint64_t state_word(uint32_t jobs, uint32_t at_publish, uint32_t demand) {
    return (static_cast<uint64_t>(jobs) << 32) | (static_cast<uint64_t>(at_publish) << 16) | demand;
}

// A sleeping helper waits on the pool's wake word with its own bit, so that
// a job wakes only helpers it wants (helpers from the 32nd on share the last).
uint32_t wake_bit(int h) { return 1u << std::min(h, 31); }

// What every helper runs with.
struct HelperSettings {
    cpu_set_t* cpus = nullptr;  // null: the CPUs could not be read
    size_t cpus_size = 0;
    int policy = SCHED_OTHER;
    bool has_nice = false;
    int nice = 0;
    sigset_t blocked;
};

// The settings of the process's main thread (its thread id is the process
// id), read when the library is loaded. A real-time policy is not kept:
// helpers wait for work spinning, which at a real-time priority would hold
// their core against every other thread.
HelperSettings process_settings() {
    HelperSettings s;
    const pid_t main_thread = getpid();
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        if (sched_getaffinity(main_thread, size, set) == 0) {
            s.cpus = set;
            s.cpus_size = size;
            break;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;  // EINVAL: more CPUs than the set holds
    }
    const int policy = sched_getscheduler(main_thread);
    if (policy >= 0) {
        const int base = policy & ~SCHED_RESET_ON_FORK;
        if (base == SCHED_BATCH || base == SCHED_IDLE) s.policy = base;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(main_thread));
    if (errno == 0) {
        s.has_nice = true;
        s.nice = nice;
    }
    // Faults raised by the helper's own code stay deliverable to it.
    sigfillset(&s.blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&s.blocked, sig);
    return s;
}

// Called first by the launcher and by every helper. A thread started by
// another inherits that thread's CPUs, policy, nice value and signal mask.
// Settings the kernel does not let this thread take (leaving SCHED_IDLE or
// lowering its nice value needs CAP_SYS_NICE or a high enough RLIMIT_NICE)
// stay as inherited.
void take_settings(const HelperSettings& s) {
    pthread_sigmask(SIG_SETMASK, &s.blocked, nullptr);
    if (s.cpus != nullptr) sched_setaffinity(0, s.cpus_size, s.cpus);
    const sched_param no_priority{};
    sched_setscheduler(0, s.policy, &no_priority);
    if (s.has_nice) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), s.nice);
}

struct Pool {
    const HelperSettings settings = process_settings();
    std::array<JobEntry, kMaxJobs> jobs;
    alignas(64) std::atomic<uint64_t> state{0};
    std::atomic<int> sleepers{0};
    alignas(64) std::atomic<uint32_t> wake{0};
    std::array<std::atomic<uint8_t>, kMaxHelpers> asleep{};
    alignas(64) std::mutex start_mutex;
    std::atomic<int> helpers{0};
    // The launcher's requests: a caller holding the start lock sets the
    // helpers wanted, bumps `request` and waits until `served` equals it.
    bool launcher_up = false;  // under the start lock
    std::atomic<int> launch_count{0};
    alignas(64) std::atomic<uint32_t> request{0};
    alignas(64) std::atomic<uint32_t> served{0};
    // Thread ids of the helpers and of the launcher once they have taken
    // their settings (tests).
    std::array<std::atomic<pid_t>, kMaxHelpers> thread_ids{};
    std::atomic<pid_t> launcher_id{0};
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
    p->state.store(state_word(jobs_of(p->state.load(std::memory_order_relaxed)), 0, 0), std::memory_order_relaxed);
    for (auto& a : p->asleep) a.store(0, std::memory_order_relaxed);
    for (auto& t : p->thread_ids) t.store(0, std::memory_order_relaxed);
    // The launcher was not carried over either.
    p->launcher_up = false;
    p->launcher_id.store(0, std::memory_order_relaxed);
    p->served.store(p->request.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (JobEntry& j : p->jobs) {
        j.claimed.store(false, std::memory_order_relaxed);
        const Ticket t = Ticket::from(j.ticket.load(std::memory_order_relaxed));
        j.ticket.store(Ticket{t.generation, 0, 0}.word(), std::memory_order_relaxed);
        j.handed.store(-1, std::memory_order_relaxed);
    }
    p->start_mutex.unlock();
}

bool start_launcher(Pool& p);

Pool& pool() {
    // Made once, with the fork handlers and the launcher, and never
    // destroyed: helpers may outlive main.
    static Pool* const p = [] {
        Pool* made = new Pool();
        the_pool.store(made, std::memory_order_release);
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        made->launcher_up = start_launcher(*made);
        return made;
    }();
    return *p;
}

// The pool is made when the library is loaded, so that no fork can find it
// half made and the launcher starts from the thread that loads the library.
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

// Runs unit u of the job (unless a body has failed) and counts it done.
void run_one(JobEntry& j, const Job& job, int64_t u, int slot) {
    if (!j.failed.load(std::memory_order_acquire)) {
        try {
            job.range(job.body, job.offset + u, job.offset + u + 1, slot);
        } catch (...) {
            record_error(j);
        }
    }
    j.done.fetch_add(1, std::memory_order_acq_rel);
}

// Gives a unit that this helper holds to the job's caller, which runs it in
// its own slot.
void hand_back(JobEntry& j, int64_t u) {
    int64_t none = -1;
    while (!j.handed.compare_exchange_weak(none, u, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        none = -1;
        sched_yield();
    }
    if (auto hook = handed_back_hook.load(std::memory_order_acquire)) hook();
}

// Runs units of the entry's job `seq` (generation gen) for as long as it has
// any; slot is the runner's slot in the job.
void run_units(JobEntry& j, const Job& job, uint32_t gen, uint64_t seq, int slot) {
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
        if (t.generation != gen || t.left == 0) return;
        if (slot > 0) {
            if (auto hook = before_take_hook.load(std::memory_order_acquire)) hook(t.left);
        }
        const Ticket taken{t.generation, t.joined, t.left - 1};
        if (!j.ticket.compare_exchange_weak(w, taken.word(), std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue;
        }
        // A unit of the running job is held: the job cannot end, and its
        // description stays as it is until the unit is counted done. A
        // helper held between its load and its swap while the generation
        // came round again (2^22 jobs on this entry) holds a unit of a later
        // job, in which its slot belongs to another runner.
        if (slot > 0 && j.seq.load(std::memory_order_relaxed) != seq) {
            hand_back(j, j.units.load(std::memory_order_relaxed) - static_cast<int64_t>(t.left));
            return;
        }
        run_one(j, job, job.units - static_cast<int64_t>(t.left), slot);
        w = j.ticket.load(std::memory_order_acquire);
    }
}

// Joins every job that has units left and room for a helper, taking a unit
// with the same swap; false when it found none.
bool help_once() {
    bool worked = false;
    for (JobEntry& j : pool().jobs) {
        if (!j.claimed.load(std::memory_order_acquire)) continue;
        uint64_t w = j.ticket.load(std::memory_order_acquire);
        for (;;) {
            const Ticket t = Ticket::from(w);
            if (t.left == 0 || static_cast<int>(t.joined) >= j.helpers_wanted.load(std::memory_order_relaxed)) {
                break;
            }
            const Ticket joined{t.generation, t.joined + 1, t.left - 1};
            if (!j.ticket.compare_exchange_weak(w, joined.word(), std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                continue;
            }
            // The unit held keeps the job running: its description and seq
            // are those of the job joined, even if this helper read the
            // ticket in an earlier job of the same generation.
            const Job job = job_of(j);
            const uint64_t seq = j.seq.load(std::memory_order_relaxed);
            const int64_t u = job.units - static_cast<int64_t>(t.left);
            if (static_cast<int>(t.joined) >= j.helpers_wanted.load(std::memory_order_relaxed)) {
                hand_back(j, u);  // this job has no slot for it
                break;
            }
            const int slot = static_cast<int>(t.joined) + 1;
            InUnits mark;
            take_fp_control(job.fp_control);
            run_one(j, job, u, slot);
            run_units(j, job, t.generation, seq, slot);
            worked = true;
            break;
        }
    }
    return worked;
}

// Sleeps until a job is published that wants helper h. `seen` is the state
// that h has looked at for jobs.
void sleep_until_wanted(Pool& p, int h, uint64_t seen) {
    // Whether state s holds a job published since `seen` that wants h.
    const auto new_job_wants_h = [&](uint64_t s) {
        return wanted_at_publish(s) > static_cast<uint32_t>(h) && jobs_of(s) != jobs_of(seen);
    };
    // Paired with the publisher's update of the state and its reads of the
    // sleepers and of asleep[h] (all sequentially consistent): either it sees
    // this helper asleep and wakes it, or this helper sees the new job.
    p.sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const uint32_t word = p.wake.load(std::memory_order_seq_cst);
        p.asleep[h].store(1, std::memory_order_seq_cst);
        if (new_job_wants_h(p.state.load(std::memory_order_seq_cst))) break;
        futex(&p.wake, FUTEX_WAIT_BITSET_PRIVATE, word, wake_bit(h));
        // A publisher that wants this helper clears its flag before it wakes
        // it: the helper then stays up for its usual wait. A wake meant for
        // others sends it back to sleep unless the latest job wants it.
        if (p.asleep[h].load(std::memory_order_seq_cst) == 0) break;
        const uint64_t now = p.state.load(std::memory_order_seq_cst);
        if (new_job_wants_h(now)) break;
        seen = now;
    }
    p.asleep[h].store(0, std::memory_order_relaxed);
    p.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void helper_main(int h) {
    Pool& p = pool();
    take_settings(p.settings);
    p.thread_ids[h].store(gettid(), std::memory_order_release);
    // When h last ran units or was wanted by the latest job published.
    Clock::time_point wanted = Clock::now();
    for (;;) {
        // The state is read before the jobs are looked at: a job published
        // after this read changes it, so the wait below cannot miss one. A
        // helper that the latest job wanted stays up for its wait, also when
        // that job has ended before it looked (the next step of a search
        // follows soon).
        const uint64_t seen = p.state.load(std::memory_order_seq_cst);
        if (wanted_at_publish(seen) > static_cast<uint32_t>(h)) {
            const bool worked = help_once();
            wanted = Clock::now();
            if (worked) continue;
        }
        // Nothing to do: wait a little for the next job, then sleep. Jobs
        // that do not want h do not lengthen the wait.
        Clock::time_point yielded = Clock::now();
        bool published = false;
        for (;;) {
            for (int i = 0; i < 8; ++i) _mm_pause();
            if (jobs_of(p.state.load(std::memory_order_acquire)) != jobs_of(seen)) {
                published = true;
                break;
            }
            const Clock::time_point now = Clock::now();
            if (now - wanted > kIdleWait) break;
            if (now - yielded > kYieldEvery) {
                sched_yield();
                yielded = now;
            }
        }
        if (published) continue;
        sleep_until_wanted(p, h, seen);
        wanted = Clock::now();
    }
}

// Wakes up to `wanted` sleeping helpers among the first `demand`, none when
// those are awake already. Each helper woken is taken by one publisher only
// (its flag is cleared), so that two publishers wake different ones.
void wake_helpers(Pool& p, uint32_t demand, int wanted) {
    if (p.sleepers.load(std::memory_order_seq_cst) == 0) return;
    const int n = std::min(static_cast<int>(std::min<uint32_t>(demand, kMaxHelpers)),
                           p.helpers.load(std::memory_order_acquire));
    uint32_t bits = 0;
    int count = 0;
    for (int h = 0; h < n && count < wanted; ++h) {
        if (p.asleep[h].load(std::memory_order_seq_cst) != 0 &&
            p.asleep[h].exchange(0, std::memory_order_seq_cst) != 0) {
            bits |= wake_bit(h);
            ++count;
        }
    }
    if (bits == 0) return;
    p.wake.fetch_add(1, std::memory_order_seq_cst);
    futex(&p.wake, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, bits);
}

// Blocks every asynchronous signal in this thread while it lives: a thread
// started meanwhile has them blocked from its first instruction on, before it
// sets its own mask, so that no process-directed signal meant for the
// program's threads reaches it.
class SignalsBlocked {
  public:
    explicit SignalsBlocked(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, &old_); }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t old_;
};

// Starts helpers until there are `count`, stopping at the first thread that
// cannot be started. Runs on the launcher (whose signals are blocked, so
// that each helper has them blocked from its first instruction on) while the
// caller that asked for them holds the start lock.
void start_helpers(Pool& p, int count) {
    for (int have = p.helpers.load(std::memory_order_relaxed); have < count; ++have) {
        try {
            if (auto hook = before_helper_start_hook.load(std::memory_order_acquire)) hook();
            std::thread(helper_main, have).detach();
        } catch (const std::exception&) {
            return;
        }
        p.helpers.store(have + 1, std::memory_order_release);
    }
}

void* launcher_main(void* arg) {
    Pool& p = *static_cast<Pool*>(arg);
    take_settings(p.settings);
    p.launcher_id.store(gettid(), std::memory_order_release);
    uint32_t done = p.served.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t r = p.request.load(std::memory_order_acquire);
        if (r == done) {
            futex(&p.request, FUTEX_WAIT_PRIVATE, r, 0);
            continue;
        }
        start_helpers(p, p.launch_count.load(std::memory_order_relaxed));
        done = r;
        p.served.store(r, std::memory_order_release);
        futex(&p.served, FUTEX_WAKE_PRIVATE, INT_MAX, 0);
    }
    return nullptr;
}

// Starts the launcher from this thread, with every asynchronous signal
// blocked; false when no thread can be started.
bool start_launcher(Pool& p) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, size_t{1} << 20);
    pthread_t thread;
    const SignalsBlocked blocked(p.settings.blocked);
    const bool started = pthread_create(&thread, &attr, launcher_main, &p) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// Starts helpers until there are `count` (at most kMaxHelpers) and returns
// how many there are, at most `count`: fewer when a thread cannot be started
// (the call then runs with those that exist).
int ensure_helpers(int count) {
    Pool& p = pool();
    count = std::min(count, kMaxHelpers);
    const int have = p.helpers.load(std::memory_order_acquire);
    if (have >= count) return count;
    std::lock_guard<std::mutex> lock(p.start_mutex);
    if (p.helpers.load(std::memory_order_relaxed) < count) {
        // In a forked child, or where no thread could be started at load,
        // the launcher is started from this thread.
        if (!p.launcher_up) p.launcher_up = start_launcher(p);
        if (p.launcher_up) {
            p.launch_count.store(count, std::memory_order_relaxed);
            const uint32_t r = p.request.fetch_add(1, std::memory_order_acq_rel) + 1;
            futex(&p.request, FUTEX_WAKE_PRIVATE, 1, 0);
            for (uint32_t s; (s = p.served.load(std::memory_order_acquire)) != r;) {
                futex(&p.served, FUTEX_WAIT_PRIVATE, s, 0);
            }
        }
    }
    return std::min(p.helpers.load(std::memory_order_acquire), count);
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

// Runs units [offset, offset + units) as one job of the entry with up to
// `wanted` helpers; returns the first exception of its bodies.
std::exception_ptr run_job(Pool& p, JobEntry& j, const Job& job, int wanted) {
    // Describe the job while no units are left, then open the ticket with
    // the next generation (helpers trust the description only through it).
    const Ticket old = Ticket::from(j.ticket.load(std::memory_order_relaxed));
    uint32_t gen = (old.generation + 1) & Ticket::kGenerationMask;
    if (repeat_generation.load(std::memory_order_relaxed) && repeat_generation.exchange(false)) gen = old.generation;
    const uint64_t seq = j.seq.load(std::memory_order_relaxed) + 1;
    j.units.store(job.units, std::memory_order_relaxed);
    j.offset.store(job.offset, std::memory_order_relaxed);
    j.helpers_wanted.store(wanted, std::memory_order_relaxed);
    j.range.store(job.range, std::memory_order_relaxed);
    j.body.store(job.body, std::memory_order_relaxed);
    j.fp_control.store(job.fp_control, std::memory_order_relaxed);
    j.failed.store(false, std::memory_order_relaxed);
    j.error = nullptr;
    j.done.store(0, std::memory_order_relaxed);
    j.seq.store(seq, std::memory_order_relaxed);
    j.ticket.store(Ticket{gen, 0, static_cast<uint32_t>(job.units)}.word(), std::memory_order_release);
    uint64_t s = p.state.load(std::memory_order_relaxed);
    uint32_t demand = 0;
    do {
        demand = demand_of(s) + static_cast<uint32_t>(wanted);
    } while (!p.state.compare_exchange_weak(s, state_word(jobs_of(s) + 1, demand, demand), std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
    wake_helpers(p, demand, wanted);

    run_units(j, job, gen, seq, 0);
    // Every unit is taken. Wait for the units that others are still running,
    // and run those handed back.
    if (auto hook = out_of_units_hook.load(std::memory_order_acquire)) hook();
    Clock::time_point yielded = Clock::now();
    while (j.done.load(std::memory_order_acquire) < job.units) {
        if (j.handed.load(std::memory_order_relaxed) >= 0) {
            const int64_t u = j.handed.exchange(-1, std::memory_order_acq_rel);
            if (u >= 0) run_one(j, job, u, 0);
            continue;
        }
        for (int i = 0; i < 4; ++i) _mm_pause();
        const Clock::time_point now = Clock::now();
        if (now - yielded > kYieldEvery) {
            sched_yield();
            yielded = now;
        }
    }
    // Only now, with no helper left in its units, does the job stop counting
    // towards the helpers wanted.
    p.state.fetch_sub(static_cast<uint64_t>(wanted), std::memory_order_seq_cst);
    std::exception_ptr error = j.error;
    j.error = nullptr;
    return error;
}

}  // namespace

namespace unit_runner_testing {

void set_before_take(void (*hook)(int64_t)) { before_take_hook.store(hook, std::memory_order_release); }
void set_handed_back(void (*hook)()) { handed_back_hook.store(hook, std::memory_order_release); }
void set_out_of_units(void (*hook)()) { out_of_units_hook.store(hook, std::memory_order_release); }
void set_before_helper_start(void (*hook)()) { before_helper_start_hook.store(hook, std::memory_order_release); }
void repeat_next_generation() { repeat_generation.store(true); }
void set_job_units_limit(int64_t limit) {
    job_units_limit.store(limit > 0 ? std::min(limit, kMaxJobUnits) : kMaxJobUnits);
}
uint32_t jobs_published() { return jobs_of(pool().state.load()); }
int sleeping_helpers() { return pool().sleepers.load(); }
pid_t helper_thread_id(int h) {
    return h >= 0 && h < kMaxHelpers ? pool().thread_ids[static_cast<size_t>(h)].load(std::memory_order_acquire) : 0;
}

pid_t launcher_thread_id() { return pool().launcher_id.load(std::memory_order_acquire); }

}  // namespace unit_runner_testing

bool running_units() { return in_units; }

int unit_helpers() { return pool().helpers.load(std::memory_order_acquire); }

void run_unit_ranges(int64_t units, int threads, UnitRange range, void* body) {
    if (units <= 0) return;
    const bool alone = units_run_inline(units, threads);
    // Calls from the bodies run on their own threads, also when this call
    // runs alone.
    InUnits mark;
    if (alone) {
        range(body, 0, units, 0);
        return;
    }
    Pool& p = pool();
    Claim claim;
    const int helpers = claim.entry != nullptr ? ensure_helpers(std::min(threads - 1, kMaxHelpers)) : 0;
    if (helpers == 0) {
        // More callers at once than the table holds, or no helper could be
        // started: this one runs alone.
        range(body, 0, units, 0);
        return;
    }
    const int64_t limit = job_units_limit.load(std::memory_order_relaxed);
    for (int64_t offset = 0; offset < units; offset += limit) {
        const Job job{std::min(limit, units - offset), offset, range, body, fp_control_now()};
        if (std::exception_ptr error = run_job(p, *claim.entry, job, helpers)) std::rethrow_exception(error);
    }
}

}  // namespace taskel_lorvane
