// How many threads the core's work may take and how its teams are chosen:
// one value that each front end builds (the console programs and the
// Octave plug-ins: teams measured as the work goes, within OpenMP's limit;
// the Python package: from n_jobs) and hands to training, scoring, the
// search, calibration, reading and writing. Results are the same bytes for
// every policy.
#ifndef WYRL_THREAD_POLICY_H
#define WYRL_THREAD_POLICY_H

namespace wyrl {

enum class TeamMode {
  // The solver's team measured stretch by stretch and moved to the size
  // that goes fastest; the evaluator's chosen once from a timed start and
  // the processors that the system says are free.
  Adaptive,
  // The largest team that the work and the limit allow, from start to end:
  // nothing timed, no trials, no question to the system.
  Fixed,
};

struct ThreadPolicy {
  // At most this many threads; 0 (or below): as many as OpenMP allows
  // (OMP_NUM_THREADS, every hardware thread by default). A count above
  // OpenMP's setting is taken as asked: the caller has chosen it.
  int maxThreads = 0;
  TeamMode mode = TeamMode::Adaptive;

  // A bare thread count is a limit under the adaptive choice, as callers
  // that pass one mean.
  constexpr ThreadPolicy(int maxThreads = 0, TeamMode mode = TeamMode::Adaptive)
      : maxThreads(maxThreads), mode(mode) {}
};

// The policy's mode with at most threads threads: the share of the cores
// that one of several jobs side by side takes, or a team already planned.
constexpr ThreadPolicy Within(const ThreadPolicy& policy, int threads) {
  return ThreadPolicy(threads, policy.mode);
}

// The threads that a team started here may have under the policy: its
// count, or what the OpenMP settings allow; one in the child of a fork
// (ForkedChild), whatever the policy.
int AllowedThreads(const ThreadPolicy& policy = ThreadPolicy());

}  // namespace wyrl

#endif  // WYRL_THREAD_POLICY_H
