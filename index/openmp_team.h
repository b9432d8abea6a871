#pragma once
// The team every OpenMP region of the library asks for.
//
// GNU libgomp keeps, for each thread that has opened a region, a pool of
// threads that it reuses for the next region. A process forked from such a
// thread has none of those threads, and its first region with more than one
// thread waits for them forever. A child forked after its thread had started
// OpenMP threads therefore runs every region of the library on the calling
// thread; the results of every region are independent of the team, so the
// child's answers are those of its parent. The unit runner of the single-query
// searches does not use OpenMP and starts its own helpers again in a child.
namespace taskel_lorvane {

// `threads`, or 1 in a process whose thread cannot run OpenMP teams.
int openmp_team(int threads);

}  // namespace taskel_lorvane
