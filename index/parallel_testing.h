#pragma once
// Hooks into the unit runner (parallel.cpp) for its tests, which must hold a
// helper at a chosen point, make a helper start fail, reach the limits of a
// job without running billions of units, or look at the helper threads. Each
// is off unless a test sets it.
#include <sys/types.h>

#include <cstdint>

namespace taskel_lorvane {
namespace unit_runner_testing {

// Called by a helper that has read a job's ticket with `left` units left and
// is about to try to take one (the hook may hold it there).
void set_before_take(void (*hook)(int64_t left));
// Called when a helper hands a unit that it took back to the job's caller.
void set_handed_back(void (*hook)());
// Called by a job's caller that finds no unit left to take, before it waits
// for the units that helpers are running.
void set_out_of_units(void (*hook)());
// Called with the start lock held before each helper thread is started; an
// exception thrown by it counts as a failed start.
void set_before_helper_start(void (*hook)());
// The next job published keeps its entry's generation, as it would after
// 2^22 more jobs on that entry.
void repeat_next_generation();
// The most units one job hands out (a call of more runs as several jobs);
// 0 restores the default.
void set_job_units_limit(int64_t limit);
// Jobs published so far, and helpers asleep now.
uint32_t jobs_published();
int sleeping_helpers();
// The kernel's thread id of helper h once it has taken the settings that
// every helper runs with (0 before, and for a helper not started).
pid_t helper_thread_id(int h);
// The same of the thread that starts the helpers (0 before it has, and in a
// forked child that has not needed helpers yet).
pid_t launcher_thread_id();

}  // namespace unit_runner_testing
}  // namespace taskel_lorvane
