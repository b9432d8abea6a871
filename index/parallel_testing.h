#pragma once
// Hooks into the unit runner (parallel.cpp) for its tests, which must make a
// helper start fail or hold it. Each is off unless a test sets it.
#include <cstdint>

namespace taskel_lorvane {
namespace unit_runner_testing {

// Called with the start lock held before each helper thread is started; an
// exception thrown by it counts as a failed start.
void set_before_helper_start(void (*hook)());

}  // namespace unit_runner_testing
}  // namespace taskel_lorvane
