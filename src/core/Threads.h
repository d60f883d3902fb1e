// Team sizes for the OpenMP regions of the solver and the evaluator. A
// thread only pays when it gets enough work between two synchronisations:
// below that, fewer threads (down to one) finish sooner, and on a busy
// machine every extra thread is one more that a barrier may wait for.
#ifndef WYRL_THREADS_H
#define WYRL_THREADS_H

#include <algorithm>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

// The number of threads that the OpenMP settings (OMP_NUM_THREADS) allow a
// region started here.
inline int AllowedThreads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// The number of threads for work units of work between synchronisations,
// each thread getting at least minWorkPerThread units, at most maxUseful
// threads, at most maxThreads when it is positive, and at most what the
// OpenMP settings allow.
inline int TeamSize(double work, double minWorkPerThread, int maxUseful, int maxThreads) {
#ifdef _OPENMP
  const double affordable = work / minWorkPerThread;
  int allowed = std::min(omp_get_max_threads(), maxUseful);
  if (maxThreads > 0) allowed = std::min(allowed, maxThreads);
  return affordable < allowed ? std::max(1, static_cast<int>(affordable)) : std::max(1, allowed);
#else
  (void)work;
  (void)minWorkPerThread;
  (void)maxUseful;
  (void)maxThreads;
  return 1;
#endif
}

// The number of threads in the running team (1 outside parallel regions).
inline int TeamThreads() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

inline int ThreadIndex() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// One turn of a wait for a flag that another thread of the team sets:
// a pause, and now and then the processor handed to other work, in case the
// thread being waited for is not running.
inline void WaitTurn(int& turns) {
#if defined(__SSE2__) || defined(_M_X64)
  _mm_pause();
#endif
  if (++turns % 1024 == 0) std::this_thread::yield();
}

#endif  // WYRL_THREADS_H
