// The unit runner of the single-query searches: every unit once, slots never
// shared by bodies that run at the same time, exceptions carried out, nested
// calls on the calling thread, many callers at once, a call that completes
// while every helper is busy elsewhere, idle helpers serving a call while
// others finish another call's units, helpers that cannot be started, calls
// split into several jobs, a helper held while the generation comes round,
// helpers beyond the team going to sleep, forked children, and helpers that
// run with the process's settings whichever thread starts them (also without
// the right to raise a thread's priority), and units
// that run in the calling thread's floating-point mode wherever they run.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "index/parallel.h"
#include "index/parallel_testing.h"

using namespace taskel_lorvane;
namespace hooks = taskel_lorvane::unit_runner_testing;

namespace {

using Clock = std::chrono::steady_clock;

// Waits (yielding) until cond() holds; false once `limit` has passed, so that
// a runner that never gets there fails the test instead of hanging it.
template <class Cond>
bool wait_until(Cond&& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const Clock::time_point end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits for a forked child for at most `limit` (then kills it); true when it
// exited with status 0.
bool child_succeeds(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child did not finish";
        return false;
    }
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until the launcher and every helper started so far run their own
// code. A fork while a thread is still starting can leave the child without a
// lock that the sanitizers' allocator held in that thread (glibc's own
// allocator is safe there).
void settle_helpers() {
    ASSERT_TRUE(wait_until([] { return hooks::launcher_thread_id() != 0; })) << "the launcher never started";
    for (int h = 0; h < unit_helpers(); ++h) {
        ASSERT_TRUE(wait_until([&] { return hooks::helper_thread_id(h) != 0; })) << "helper " << h << " never started";
    }
}

// Runs one call and checks that each unit ran once and that no slot was used
// by two bodies at the same time.
void check_call(int64_t units, int threads) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(units));
    std::vector<std::atomic<bool>> busy(static_cast<size_t>(std::max(threads, 1)));
    std::atomic<int> bad_slot{0}, shared_slot{0};
    for_each_unit(units, threads, [&](int64_t u, int slot) {
        if (slot < 0 || slot >= std::max(threads, 1)) {
            bad_slot.fetch_add(1);
            return;
        }
        if (busy[slot].exchange(true)) shared_slot.fetch_add(1);
        volatile uint64_t x = 0;
        for (int i = 0; i < 2000; ++i) x = x + static_cast<uint64_t>(i) * static_cast<uint64_t>(u);
        hits[static_cast<size_t>(u)].fetch_add(1);
        busy[slot].store(false);
    });
    EXPECT_EQ(bad_slot.load(), 0) << units << " units, " << threads << " threads";
    EXPECT_EQ(shared_slot.load(), 0) << units << " units, " << threads << " threads";
    for (int64_t u = 0; u < units; ++u) ASSERT_EQ(hits[static_cast<size_t>(u)].load(), 1) << "unit " << u;
}

}  // namespace

TEST(Parallel, UnitRunnerRunsEveryUnitOnce) {
    for (int64_t units : {0, 1, 2, 7, 100, 1000}) {
        for (int threads : {-1, 1, 2, 4, 8, 13}) check_call(units, threads);
    }
}

TEST(Parallel, UnitRunnerCarriesExceptions) {
    std::atomic<int> ran{0};
    try {
        for_each_unit(200, 4, [&](int64_t u, int) {
            ran.fetch_add(1);
            if (u == 5) throw std::length_error("unit 5");
        });
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "unit 5");
    }
    EXPECT_GE(ran.load(), 1);
    check_call(100, 4);  // usable afterwards
}

TEST(Parallel, UnitRunnerNestedCallRunsOnTheCallingThread) {
    // Outer calls that fan out, and outer calls that run alone (a team of
    // one, a single unit): every nested unit runs on its body's thread.
    struct Case {
        int64_t units;
        int threads;
    };
    for (const Case c : {Case{16, 4}, Case{1, 8}, Case{16, 1}}) {
        std::atomic<int> wrong{0}, nested{0};
        for_each_unit(c.units, c.threads, [&](int64_t, int) {
            const std::thread::id me = std::this_thread::get_id();
            for_each_unit(256, 8, [&](int64_t, int slot) {
                nested.fetch_add(1);
                if (std::this_thread::get_id() != me || slot != 0) wrong.fetch_add(1);
                volatile int x = 0;
                for (int i = 0; i < 200; ++i) x = x + i;
            });
        });
        EXPECT_EQ(nested.load(), c.units * 256);
        EXPECT_EQ(wrong.load(), 0) << "outer call of " << c.units << " units, " << c.threads << " threads";
    }
}

TEST(Parallel, UnitRunnerServesManyCallersAtOnce) {
    // More callers than the job table holds: those left over run alone.
    std::vector<std::thread> callers;
    for (int t = 0; t < 80; ++t) {
        callers.emplace_back([t] {
            for (int r = 0; r < 20; ++r) check_call(50 + t % 7, 1 + t % 8);
        });
    }
    for (auto& c : callers) c.join();
}

TEST(Parallel, UnitRunnerCompletesWhileEveryHelperIsBusy) {
    // Job A holds the calling thread of A and every helper in its units until
    // job B has finished: B can only finish if it never waits for a helper.
    for_each_unit(8, 8, [](int64_t, int) {});  // start the helpers
    const int helpers = unit_helpers();
    ASSERT_GE(helpers, 1);
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    std::thread a([&] {
        for_each_unit(helpers + 1, helpers + 1, [&](int64_t, int) {
            entered.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        });
    });
    while (entered.load() < helpers + 1) std::this_thread::yield();
    std::vector<int> hits(100, 0);
    for_each_unit(100, 8, [&](int64_t u, int) { hits[static_cast<size_t>(u)] += 1; });
    release.store(true);
    a.join();
    for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(Parallel, UnitRunnerWorksInAForkedChild) {
    check_call(100, 8);  // helpers running in the parent
    settle_helpers();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(50);
        std::vector<std::atomic<int>> hits(1000);
        for_each_unit(1000, 8, [&](int64_t u, int) { hits[static_cast<size_t>(u)].fetch_add(1); });
        for (auto& h : hits) {
            if (h.load() != 1) _exit(1);
        }
        _exit(0);
    }
    EXPECT_TRUE(child_succeeds(pid));
}

TEST(Parallel, UnitRunnerWorksInAChildForkedWhileHelpersStart) {
    // A fork while another thread holds the start lock: the child must not
    // inherit it locked (its first call would wait for it forever). The start
    // held then fails, so that no thread is starting when the fork happens.
    check_call(100, 4);
    settle_helpers();
    static std::atomic<bool> starting{false};
    starting.store(false);
    hooks::set_before_helper_start([] {
        starting.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw std::system_error(EAGAIN, std::generic_category());
    });
    std::thread starter([] { check_call(10, unit_helpers() + 2); });
    ASSERT_TRUE(wait_until([] { return starting.load(); }));
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        hooks::set_before_helper_start(nullptr);
        std::vector<std::atomic<int>> hits(1000);
        for_each_unit(1000, 8, [&](int64_t u, int) { hits[static_cast<size_t>(u)].fetch_add(1); });
        for (auto& h : hits) {
            if (h.load() != 1) _exit(1);
        }
        _exit(0);
    }
    starter.join();
    hooks::set_before_helper_start(nullptr);
    ASSERT_GE(pid, 0);
    EXPECT_TRUE(child_succeeds(pid));
}

TEST(Parallel, UnitRunnerRunsWithTheHelpersItHasWhenNoneCanBeStarted) {
    check_call(100, 4);
    const int have = unit_helpers();
    ASSERT_GE(have, 1);
    hooks::set_before_helper_start([] { throw std::system_error(EAGAIN, std::generic_category()); });
    // More calls than the job table has entries, each asking for more
    // helpers than there are: none throws, and none keeps its entry.
    for (int i = 0; i < 150; ++i) {
        EXPECT_NO_THROW(check_call(100, have + 8)) << "call " << i;
    }
    EXPECT_EQ(unit_helpers(), have);
    // The helpers that exist still take part: two threads run units at once.
    std::atomic<int> inside{0};
    std::atomic<bool> met{true};
    for_each_unit(2, have + 8, [&](int64_t, int) {
        inside.fetch_add(1);
        if (!wait_until([&] { return inside.load() >= 2; })) met.store(false);
    });
    hooks::set_before_helper_start(nullptr);
    EXPECT_TRUE(met.load()) << "no helper joined";
    // Once threads can be started again, a call starts them.
    check_call(100, have + 2);
    EXPECT_EQ(unit_helpers(), have + 1);
}

TEST(Parallel, UnitRunnerSplitsACallLargerThanAJob) {
    // With jobs of at most 7 units, every unit still runs once, in
    // ceil(units / 7) jobs; a body that throws stops the call in its job.
    hooks::set_job_units_limit(7);
    struct Case {
        int64_t units;
        int threads;
    };
    for (const Case c : {Case{1000, 4}, Case{7, 4}, Case{8, 3}, Case{50, 8}}) {
        const uint32_t before = hooks::jobs_published();
        check_call(c.units, c.threads);
        EXPECT_EQ(hooks::jobs_published() - before, static_cast<uint32_t>((c.units + 6) / 7)) << c.units << " units";
    }
    std::atomic<int64_t> last{-1};
    EXPECT_THROW(for_each_unit(100, 4,
                               [&](int64_t u, int) {
                                   int64_t l = last.load();
                                   while (u > l && !last.compare_exchange_weak(l, u)) {
                                   }
                                   if (u == 10) throw std::length_error("unit 10");
                               }),
                 std::length_error);
    EXPECT_LT(last.load(), 14) << "units of a later job ran";
    hooks::set_job_units_limit(0);
    check_call(1000, 4);
}

namespace {

// A helper held between its read of the ticket and its swap (armed: hold the
// next helper that gets there). `held_left` is set once it is held.
std::atomic<int> hold_state{0};  // 0 off, 1 armed, 2 holding, 3 released
std::atomic<int64_t> held_left{-1};
std::atomic<int> handed_back{0};

void hold_helper(int64_t left) {
    int armed = 1;
    if (hold_state.load() == 1 && hold_state.compare_exchange_strong(armed, 2)) {
        held_left.store(left);
        while (hold_state.load() == 2) std::this_thread::yield();
    }
}

}  // namespace

TEST(Parallel, UnitRunnerHelperHeldWhileTheGenerationComesRoundRunsNoUnitInAnotherSlot) {
    check_call(100, 8);
    ASSERT_GE(unit_helpers(), 2);
    held_left.store(-1);
    hold_state.store(1);
    handed_back.store(0);
    hooks::set_before_take(hold_helper);
    hooks::set_handed_back([] { handed_back.fetch_add(1); });
    struct Reset {
        ~Reset() {
            hold_state.store(3);
            hooks::set_before_take(nullptr);
            hooks::set_handed_back(nullptr);
        }
    } reset;

    // Both jobs run one body, which stays alive until the test ends.
    // Job A (one helper): the caller's units wait until the helper is held
    // before its next take, `held_left` units left in the ticket it read.
    // Job B, on the same entry and in the same generation: once the caller
    // and one helper hold a unit each, its ticket is the word the held helper
    // read. Released then, the held helper takes a unit of B; it must not run
    // it in its slot of A, which B's helper holds.
    bool in_b = false;
    bool ok = true;
    int64_t units = 0;
    std::vector<std::atomic<int>> runs(64);
    std::array<std::atomic<bool>, 3> busy{};
    std::atomic<int> inside{0}, shared{0}, bad{0};
    std::atomic<bool> go{false};
    const auto body = [&](int64_t u, int slot) {
        if (!in_b) {
            if (slot == 0 && !wait_until([] { return held_left.load() >= 1; })) ok = false;
            return;
        }
        if (slot < 0 || slot > 2 || u < 0 || u >= units) {
            bad.fetch_add(1);
            return;
        }
        if (busy[static_cast<size_t>(slot)].exchange(true)) shared.fetch_add(1);
        runs[static_cast<size_t>(u)].fetch_add(1);
        inside.fetch_add(1);
        wait_until([&] { return go.load(); });
        busy[static_cast<size_t>(slot)].store(false);
    };
    for_each_unit(10, 2, body);
    ASSERT_TRUE(ok) << "no helper joined";
    const int64_t left = held_left.load();
    ASSERT_GE(left, 1);

    in_b = true;
    units = left + 2;
    hooks::repeat_next_generation();
    std::thread releaser([&] {
        if (wait_until([&] { return inside.load() >= 2; })) {
            hold_state.store(3);
            wait_until([&] { return handed_back.load() > 0 || shared.load() > 0 || bad.load() > 0; });
        }
        go.store(true);
    });
    for_each_unit(units, 3, body);
    releaser.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(shared.load(), 0) << "two bodies ran in one slot";
    EXPECT_GE(handed_back.load(), 1) << "the held helper took no unit of the later job";
    for (int64_t u = 0; u < units; ++u) EXPECT_EQ(runs[static_cast<size_t>(u)].load(), 1) << "unit " << u;
}

TEST(Parallel, UnitRunnerHelpersBeyondTheTeamGoToSleep) {
    // After a call of a large team, a stream of calls of a team of two keeps
    // one helper busy: the others go to sleep after their usual wait, and
    // stay asleep, so that the stream's units run on two threads only.
    const auto spin = [](int64_t u) {
        volatile uint64_t x = 0;
        for (int i = 0; i < 500; ++i) x = x + static_cast<uint64_t>(i) * static_cast<uint64_t>(u);
    };
    for_each_unit(64, 8, [&](int64_t u, int) { spin(u); });
    const int helpers = unit_helpers();
    ASSERT_GE(helpers, 7);
    const bool slept = wait_until(
        [&] {
            for (int i = 0; i < 50; ++i) for_each_unit(16, 2, [&](int64_t u, int) { spin(u); });
            return hooks::sleeping_helpers() >= helpers - 1;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(slept) << hooks::sleeping_helpers() << " of " << helpers << " helpers asleep";
    std::mutex mu;
    std::set<std::thread::id> runners;
    for (int i = 0; i < 2000; ++i) {
        for_each_unit(16, 2, [&](int64_t u, int) {
            spin(u);
            std::lock_guard<std::mutex> lock(mu);
            runners.insert(std::this_thread::get_id());
        });
    }
    EXPECT_LE(runners.size(), 2u);
}

TEST(Parallel, UnitRunnerIdleHelpersServeACallWhileOthersFinishAnotherCallsUnits) {
    // Call A (a team of four) holds its three helpers in their units; once
    // its caller has found no unit left to take, call B (a team of four) is
    // made. Idle helpers must serve B: its units wait until four threads are
    // in them at once, and B ends while A's units are still held.
    for_each_unit(8, 8, [](int64_t, int) {});  // start seven helpers
    ASSERT_GE(unit_helpers(), 6);
    static std::atomic<bool> a_out_of_units{false};
    a_out_of_units.store(false);
    std::mutex mu;
    std::set<std::thread::id> a_helpers, b_threads;
    std::atomic<int> a_entered{0}, a_finished{0}, b_entered{0};
    std::atomic<bool> release{false}, a_met{true}, b_met{true};
    hooks::set_out_of_units([] { a_out_of_units.store(true); });
    std::thread a([&] {
        const std::thread::id caller = std::this_thread::get_id();
        for_each_unit(4, 4, [&](int64_t, int) {
            if (std::this_thread::get_id() == caller) {
                a_entered.fetch_add(1);
                if (!wait_until([&] { return a_entered.load() == 4; })) a_met.store(false);
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                a_helpers.insert(std::this_thread::get_id());
            }
            a_entered.fetch_add(1);
            wait_until([&] { return release.load(); });
            a_finished.fetch_add(1);
        });
    });
    struct Release {
        std::atomic<bool>& release;
        std::thread& a;
        ~Release() {
            release.store(true);
            a.join();
            hooks::set_out_of_units(nullptr);
        }
    } at_end{release, a};
    ASSERT_TRUE(wait_until([] { return a_out_of_units.load(); })) << "call A never ran out of units";
    hooks::set_out_of_units(nullptr);
    ASSERT_TRUE(a_met.load()) << "call A's units did not run on four threads";
    for_each_unit(8, 4, [&](int64_t, int) {
        b_entered.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(mu);
            b_threads.insert(std::this_thread::get_id());
        }
        if (b_met.load() && !wait_until([&] { return b_entered.load() >= 4; }, std::chrono::seconds(20))) {
            b_met.store(false);
        }
    });
    EXPECT_EQ(a_finished.load(), 0) << "call B ended only after call A's units";
    EXPECT_TRUE(b_met.load()) << "call B never had four threads in its units";
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(a_helpers.size(), 3u);
    EXPECT_EQ(b_threads.size(), 4u);
    for (const std::thread::id& t : b_threads) EXPECT_EQ(a_helpers.count(t), 0u) << "a held helper ran a unit of B";
}

namespace {

// What every helper must run with: the CPUs, policy and nice value of the
// process's main thread, which the tests leave as they were at load.
struct ProcessSettings {
    cpu_set_t cpus;
    int policy;
    int nice;
};

bool read_process_settings(ProcessSettings* s) {
    const pid_t main_thread = getpid();
    CPU_ZERO(&s->cpus);
    if (sched_getaffinity(main_thread, sizeof s->cpus, &s->cpus) != 0) return false;
    s->policy = sched_getscheduler(main_thread);
    errno = 0;
    s->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(main_thread));
    return s->policy >= 0 && errno == 0;
}

// The blocked signals of thread tid (bit s - 1 for signal s), from /proc.
bool blocked_signals(pid_t tid, uint64_t* mask) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) return std::sscanf(line.c_str() + 7, "%" SCNx64, mask) == 1;
    }
    return false;
}

// What differs from `want` in helper thread tid ("" when nothing does).
std::string differs(pid_t tid, const ProcessSettings& want) {
    std::string out;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(tid, sizeof cpus, &cpus) != 0 || !CPU_EQUAL(&cpus, &want.cpus)) {
        out += " CPUs (" + std::to_string(CPU_COUNT(&cpus)) + " of " + std::to_string(CPU_COUNT(&want.cpus)) + ")";
    }
    const int policy = sched_getscheduler(tid);
    if (policy != want.policy) out += " policy " + std::to_string(policy);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0 || nice != want.nice) out += " nice " + std::to_string(nice);
    uint64_t mask = 0;
    if (!blocked_signals(tid, &mask)) return out + " signal mask unreadable";
    // Neither SIGKILL nor SIGSTOP can be blocked, and the C library keeps
    // its own two signals (32 and 33) unblocked.
    const std::set<int> faults{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
    std::string wrong;
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33) continue;
        const bool blocked = (mask >> (sig - 1)) & 1;
        if (blocked == (faults.count(sig) != 0)) wrong += " " + std::to_string(sig);
    }
    if (!wrong.empty()) out += " wrongly (un)blocked signals:" + wrong;
    return out;
}

// What differs from `want` in any helper started so far, once each has
// taken its settings.
std::string helpers_differ(const ProcessSettings& want) {
    std::string out;
    for (int h = 0; h < unit_helpers(); ++h) {
        pid_t tid = 0;
        if (!wait_until([&] { return (tid = hooks::helper_thread_id(h)) != 0; }, std::chrono::seconds(20))) {
            out += "helper " + std::to_string(h) + " never started; ";
            continue;
        }
        const std::string d = differs(tid, want);
        if (!d.empty()) out += "helper " + std::to_string(h) + ":" + d + "; ";
    }
    return out;
}

// Whether a thread may lower its nice value again, which the kernel allows
// only with CAP_SYS_NICE or a high enough RLIMIT_NICE (asked on a thread of
// its own, which the probe may leave changed).
bool may_lower_nice(int nice) {
    bool may = false;
    std::thread([&] {
        const id_t me = static_cast<id_t>(gettid());
        may = setpriority(PRIO_PROCESS, me, std::min(nice + 5, 19)) == 0 && setpriority(PRIO_PROCESS, me, nice) == 0;
    }).join();
    return may;
}

// Ways to set up a thread that starts helpers; each returns false where the
// machine does not allow it (one CPU, a nice value already at 19).
struct Starter {
    const char* name;
    bool (*set_up)(const ProcessSettings&);
};

const Starter kStarters[] = {
    {"pinned to one CPU",
     [](const ProcessSettings& p) {
         if (CPU_COUNT(&p.cpus) < 2) return false;
         cpu_set_t one;
         CPU_ZERO(&one);
         for (int c = 0; c < CPU_SETSIZE; ++c) {
             if (CPU_ISSET(c, &p.cpus)) {
                 CPU_SET(c, &one);
                 break;
             }
         }
         return sched_setaffinity(0, sizeof one, &one) == 0;
     }},
    {"under SCHED_IDLE",
     [](const ProcessSettings& p) {
         const sched_param none{};
         return p.policy != SCHED_IDLE && sched_setscheduler(0, SCHED_IDLE, &none) == 0;
     }},
    {"at a raised nice value",
     [](const ProcessSettings& p) {
         return p.nice < 19 &&
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(p.nice + 7, 19)) == 0;
     }},
    {"blocking no signal",
     [](const ProcessSettings&) {
         sigset_t none;
         sigemptyset(&none);
         return pthread_sigmask(SIG_SETMASK, &none, nullptr) == 0;
     }},
    {"blocking every signal",
     [](const ProcessSettings&) {
         sigset_t all;
         sigfillset(&all);
         return pthread_sigmask(SIG_SETMASK, &all, nullptr) == 0;
     }},
};

// Each starter thread starts two more helpers; every helper, also those
// started by the starters before it, must run with the process's CPUs,
// policy and nice value, with every asynchronous signal blocked and no fault
// signal. Returns how many starters ran; *wrong says what differed after
// which.
int run_starters(const ProcessSettings& want, std::string* wrong) {
    int ran = 0;
    for (const Starter& starter : kStarters) {
        bool set_up = false;
        std::thread t([&] {
            set_up = starter.set_up(want);
            if (set_up) for_each_unit(2, unit_helpers() + 3, [](int64_t, int) {});
        });
        t.join();
        if (!set_up) {
            std::printf("starter %s: not possible here\n", starter.name);
            continue;
        }
        ++ran;
        const std::string d = helpers_differ(want);
        if (!d.empty()) *wrong += std::string("after a starter ") + starter.name + ": " + d + "\n";
    }
    return ran;
}

// Drops CAP_SYS_NICE from this thread (and the threads it starts later);
// false where it cannot be dropped.
bool drop_the_right_to_raise_priority() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
    __user_cap_data_struct& d = data[CAP_SYS_NICE / 32];
    d.effective &= ~bit;
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

TEST(Parallel, UnitRunnerHelpersTakeTheProcessSettingsWhoeverStartsThem) {
    ProcessSettings want;
    if (!read_process_settings(&want)) GTEST_SKIP() << "the main thread's settings cannot be read";
    std::string wrong;
    if (run_starters(want, &wrong) == 0) GTEST_SKIP() << "no starter could be set up";
    EXPECT_EQ(wrong, "");
}

TEST(Parallel, UnitRunnerHelpersTakeTheProcessSettingsWithoutTheRightToRaisePriorityInAForkedChild) {
    // Without CAP_SYS_NICE a thread under SCHED_IDLE or at a raised nice value
    // cannot start a thread that leaves them, nor can that thread leave them
    // itself: the helpers must not be started by the starters. Checked in a
    // child whose only thread gives up that right before it starts any.
    ProcessSettings want;
    if (!read_process_settings(&want)) GTEST_SKIP() << "the main thread's settings cannot be read";
    settle_helpers();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(50);
        if (!drop_the_right_to_raise_priority() || may_lower_nice(want.nice)) _exit(77);
        for_each_unit(2, 2, [](int64_t, int) {});
        std::string wrong;
        const int ran = run_starters(want, &wrong);
        if (!wrong.empty()) std::fprintf(stderr, "%s", wrong.c_str());
        _exit(ran > 0 && wrong.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "CAP_SYS_NICE cannot be dropped here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Parallel, UnitRunnerHelpersOfAForkedChildTakeTheProcessSettings) {
    // A child forked by a thread pinned to one CPU, at a raised nice value
    // and blocking no signal starts its helpers with the settings of the
    // parent's process, not with those of the forking thread. The child has
    // no launcher of its own (its only thread is the forking one), so the
    // nice value is raised only where this process may lower it again. The
    // child's only thread is not put under SCHED_IDLE: on a busy machine (the
    // other tests running beside this one) an idle-class thread pinned to one
    // CPU can wait longer than any limit set here.
    ProcessSettings want;
    if (!read_process_settings(&want)) GTEST_SKIP() << "the main thread's settings cannot be read";
    check_call(100, 8);
    settle_helpers();
    const bool may_lower = may_lower_nice(want.nice);
    pid_t pid = -1;
    std::thread forker([&] {
        int changed = 0;
        for (const Starter& starter : kStarters) {
            const std::string name = starter.name;
            if (name == "blocking every signal" || name == "under SCHED_IDLE") continue;
            if (name == "at a raised nice value" && !may_lower) continue;
            if (starter.set_up(want)) ++changed;
        }
        if (changed == 0) return;
        pid = fork();
        if (pid == 0) {
            alarm(50);
            for_each_unit(2, 4, [](int64_t, int) {});
            const std::string d = helpers_differ(want);
            if (!d.empty()) std::fprintf(stderr, "%s\n", d.c_str());
            _exit(d.empty() && unit_helpers() == 3 ? 0 : 1);
        }
    });
    forker.join();
    if (pid == -1) GTEST_SKIP() << "no setting of the forking thread could be changed";
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(child_succeeds(pid));
}

TEST(Parallel, UnitRunnerUnitsRunInTheCallersFloatingPointMode) {
    // Helpers started by a thread that rounds upward; callers rounding to
    // nearest and upward then get their own rounding in every unit, also in
    // those that a helper runs.
    std::thread starter([] {
        std::fesetround(FE_UPWARD);
        for_each_unit(2, unit_helpers() + 3, [](int64_t, int) {});
    });
    starter.join();
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_TONEAREST}) {
        std::fesetround(mode);
        const float want = mode == FE_UPWARD ? std::nextafter(1.0f, 2.0f) : 1.0f;
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<float> got(256);
        std::atomic<int> on_helpers{0};
        // The caller's units wait for a helper to take one (on a loaded
        // machine the caller could otherwise run them all first).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for_each_unit(256, unit_helpers() + 1, [&](int64_t u, int) {
            volatile float one = 1.0f, tiny = 1e-8f;
            got[static_cast<size_t>(u)] = one + tiny;
            if (std::this_thread::get_id() != caller) {
                on_helpers.fetch_add(1);
                return;
            }
            while (on_helpers.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        });
        std::fesetround(FE_TONEAREST);
        for (size_t u = 0; u < got.size(); ++u) ASSERT_EQ(got[u], want) << "unit " << u << ", mode " << mode;
        EXPECT_GT(on_helpers.load(), 0) << "no unit ran on a helper";
    }
}
