// The thread policy's module: the team sizes for the OpenMP regions of the
// solver, the evaluator, the readers and the writers, and the measured
// choice of the solver's team. A thread only pays when it gets enough work
// between two synchronisations: below that, fewer threads (down to one)
// finish sooner, and on a busy machine every extra thread is one more that
// a barrier may wait for. The size planned from the work is only the
// largest team: under the adaptive policy TeamChoice measures how fast each
// size of the solver's team actually goes and moves the work to the
// fastest, and the evaluator's points, independent of each other and with
// no synchronisation between them, go to one team chosen once
// (ShareIndependentWork); under the fixed policy the largest team takes
// the whole work. The constants are in TeamConstants.h.
#ifndef WYRL_THREADS_H
#define WYRL_THREADS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#ifndef __linux__
#include <condition_variable>
#include <mutex>
#endif

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

#include "TeamConstants.h"
#include "Teams.h"
#include "ThreadPolicy.h"

namespace wyrl {

// The number of threads for work units of work between synchronisations,
// each thread getting at least minWorkPerThread units, at most maxUseful
// threads, at most what the policy allows (AllowedThreads). The one sizing
// that the teams below build on.
int TeamForWork(double work, double minWorkPerThread, int maxUseful, const ThreadPolicy& policy);

// The solver's largest team: its batch of batchSize points, each touching
// numRows parameter rows of about entriesPerPoint values, is the work of
// one iteration between two synchronisations.
int TrainingTeam(int batchSize, int numRows, double entriesPerPoint, const ThreadPolicy& policy);

// The team of a reader or a writer for work units cut into pieces of
// unitsPerPiece units, pieces of them: one piece a thread at least.
int PiecesTeam(double work, double unitsPerPiece, int pieces, const ThreadPolicy& policy);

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

// A pause of the processor in a loop that waits for another thread.
inline void SpinPause() {
#if defined(__SSE2__) || defined(_M_X64)
  _mm_pause();
#endif
}

// One turn of a wait for a flag that another thread of the team sets:
// a pause, and now and then the processor handed to other work, in case the
// thread being waited for is not running.
inline void WaitTurn(int& turns) {
  SpinPause();
  if (++turns % 1024 == 0) std::this_thread::yield();
}

// Seconds on a steady clock, for timing stretches of work.
double WallSeconds();

// A counter that threads wait on until it moves: each waiter spins for a
// short while, then sleeps (a futex on Linux, a condition variable
// elsewhere) until Bump wakes it. A thread that the system has taken off
// its processor so keeps the waiting threads spinning for microseconds,
// not for the milliseconds it may stay away.
class WaitWord {
 public:
  WaitWord() = default;
  WaitWord(const WaitWord&) = delete;
  WaitWord& operator=(const WaitWord&) = delete;

  uint32_t Value() const { return word_.load(std::memory_order_acquire); }
  // Returns once the counter is no longer seen (spinning about
  // spinSeconds first); what came before the Bump that moved it is
  // visible then.
  void WaitWhile(uint32_t seen, double spinSeconds);
  // Moves the counter on and wakes the threads asleep on it.
  void Bump();

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<int> sleepers_{0};
#ifndef __linux__
  std::mutex mutex_;
  std::condition_variable moved_;
#endif
};

// A barrier for a team whose size the caller names at every arrival (the
// same for all of one crossing), spinning a short while, then asleep.
class TeamBarrier {
 public:
  // Returns once `parties` threads, this one among them, have arrived; the
  // work each did before arriving is visible to all of them after.
  void Arrive(int parties, double spinSeconds) {
    const uint32_t seen = passed_.Value();
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == parties - 1) {
      arrived_.store(0, std::memory_order_relaxed);
      passed_.Bump();
      return;
    }
    passed_.WaitWhile(seen, spinSeconds);
  }

 private:
  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) WaitWord passed_;
};

// Runs body(me, size) on each thread of a team of at most `threads`
// threads, me = 0 on the caller's, size the team's size, and returns once
// every one has returned. At OpenMP's outermost level the team is a
// parallel region's (the runtime may give fewer threads, and keeps them
// for the next region); inside a region, where a nested region's threads
// would be started anew, it is threads of its own, unless the caller's
// nesting setting allows no further team (then one thread).
void RunTeam(int threads, const std::function<void(int me, int size)>& body);

// A fixed sequence of teams in place of the measured choice, for tests and
// measurements: stretches of `stretch` units of work on teams[0], teams[1],
// ... in turn, starting again from teams[0] after the last.
struct TeamSchedule {
  std::vector<int> teams;
  long long stretch = 1;
};

// The processors that no other process's thread is running on or waiting
// for right now, by the count of runnable threads that the system keeps for
// its load average, less this process's own (its idle team threads wait
// spinning for a while, and a team would take their processors back), or
// -1 where the system gives no such count.
int FreeProcessors();

// The team for independent pieces of work that would take aloneSeconds more
// on the caller's thread, at most maxTeam. A team's region ends when every
// thread of it has run, and a thread the system has not run yet (its
// processor taken, or asleep and slow to wake) can keep the region waiting
// for milliseconds whatever the work: so work of a few milliseconds stays
// on one thread, and longer work takes the processors that the system says
// are free, or the whole team where none is; where it gives no count
// (freeProcessors() below 0), only work long enough to make such a wait a
// small share of it takes a team, the whole team.
int TeamForIndependentWork(int maxTeam, double aloneSeconds,
                           const std::function<int()>& freeProcessors = FreeProcessors);

// Units 0 .. total - 1 of independent work, work(from, to) for each range,
// on teams of at most the threads that the policy allows. Fixed: all of
// them on that team, in one region, in about kRangesPerThread ranges per
// thread. Adaptive: the caller's thread does the first units alone until
// the clock (read every `step` units) says what a unit takes, then the rest
// goes in one region on the team that TeamForIndependentWork names, its
// threads, the caller's among them, taking ranges of a few tens of
// microseconds of work as they come for them: a thread that the system
// holds back holds up one range at most, and the others take the rest.
// With forced (not null) the teams follow it instead, each stretch its own
// region, each team capped at the largest.
void ShareIndependentWork(const ThreadPolicy& policy, int total, int step,
                          const TeamSchedule* forced, const std::function<void(int, int)>& work);

// The team for each stretch of a piece of work, chosen as the work goes on.
// The work is cut into stretches of a few milliseconds or less, each on one
// team, and timed. The work stays on one size, the home, whose seconds per
// unit are averaged over the last tens of milliseconds (several of the
// system's scheduling periods). Now and then another size is tried, on a
// ladder of halvings of the largest team: one thread first, the measure
// every team must beat, then the sizes above the home one at a time, then
// the home's neighbours, and at once any size measured faster than the home
// has lately become. A trial ends as soon as it has lost a few milliseconds
// against the home's pace; it becomes the home when it has run its full
// length (tens of milliseconds in training, where a pace must span the
// system's scheduling periods; less for shorter stretches) clearly faster.
//
// What trials may cost is bounded. A size whose trial lost waits before its
// next trial, twice as long after each loss and many times what the trial
// lost; no size is tried while the trials together have lost more than a
// small share of the work's expected time; and no size above the home is
// tried while its trial risks more than a small share of what the work
// would take on one thread: a risk of at least a few milliseconds, and of
// twice as long as the home's own thread has lately been kept from running,
// since a new thread waits as long and the team's end waits for it again.
// On a busy machine, where a team waits at every synchronisation for
// threads that other processes keep from running, the work so runs on one
// thread but for a few milliseconds now and then.
class TeamChoice {
 public:
  // totalUnits units of work on teams of 1 .. maxTeam threads, the first
  // stretch on firstTeam (at most maxTeam); the clock starts at now. With
  // forced (not null) the teams follow it instead, each capped at maxTeam.
  TeamChoice(int maxTeam, int firstTeam, double totalUnits, StretchPlan plan, double now,
             const TeamSchedule* forced = nullptr);

  // The team of the running stretch.
  int Team() const { return team_; }
  // One unit of the running stretch is done at now: ends the stretch when it
  // has lasted long enough. True when the next stretch has another team.
  bool Tick(double now);
  // No size above largest (unless the home is) is tried until another limit
  // is set: the system says that the processors it would need are taken.
  void LimitTrials(int largest) { largestTrial_ = std::max(1, largest); }

 private:
  // Ends the running stretch with units more units done at now. True when
  // the next stretch has another team.
  bool EndStretch(double units, double now);
  void Measure(double seconds, double units, bool changed, double now);
  void EndTrial(bool kept, double lost, double now);
  void TryAllSoon(double when);
  void MaybeTry(double now);
  void StartTrial(int rung, double limit);
  int TrialRung(double now) const;
  double BestPerUnit() const;

  std::vector<int> ladder_;        // team sizes, 1 first, the largest last
  std::vector<double> perUnit_;    // measured seconds per unit of each size, 0: not yet
  std::vector<double> wait_;       // each size's wait after its next lost trial
  std::vector<double> nextTrial_;  // when each size may be tried again
  std::vector<double> trialLoss_;  // seconds that each size's last trial lost
  int maxTeam_, team_;
  int previousTeam_ = 0;  // the team of the stretch before the running one
  StretchPlan plan_;
  int home_ = 0, current_ = 0;  // rungs of the ladder; a trial runs while they differ
  bool rising_ = false;         // whether the home last moved to a larger team
  double start_, stretchStart_, unitsLeft_;
  double stretchUnits_ = 0;             // units done in the running stretch (Tick)
  double homeSeconds_ = 0, homeUnits_ = 0;  // the home's recent time and work, fading
  int homeStretches_ = 0;                   // the stretches that the pace rests on
  double trialSeconds_ = 0, trialUnits_ = 0;  // the running trial's time and work
  double paceSeconds_ = 0, paceUnits_ = 0;    // the same but for its first stretch
  int trialStretches_ = 0;
  double trialLimit_ = 0;  // the loss that ends the running trial
  int settled_ = -1;  // the rung of the lost trial whose after-effects are being counted
  double settleUntil_ = 0, settleLoss_ = 0;
  double lost_ = 0;         // seconds that trials took beyond the home's pace
  double homeAtTrial_ = 0;  // the home's seconds per unit when the last trial ended
  bool started_ = false;    // whether the work's first stretch is over
  double fastestAlone_ = 0;  // the fewest seconds per unit of a stretch on one thread
  double delay_ = 0;        // the home's recent longest stretch beyond its pace, fading
  const TeamSchedule* forced_;
  size_t forcedAt_ = 0;
  int largestTrial_;  // the largest size that may be tried
};

// The teams of a training's stretches of iterations under the policy, on
// teams of at most maxTeam threads. Adaptive: TeamChoice, the first stretch
// on the team that the free processors make, no larger size tried while
// the system says that the processors it would need are taken (asked every
// kCountSeconds). Fixed: maxTeam throughout. With forced (not null) the
// teams follow it instead.
class TrainingTeams {
 public:
  TrainingTeams(int maxTeam, double totalUnits, const ThreadPolicy& policy,
                const TeamSchedule* forced);
  TrainingTeams(const TrainingTeams&) = delete;
  TrainingTeams& operator=(const TrainingTeams&) = delete;

  int Team() const { return choice_.Team(); }
  // One unit of the running stretch is done at now; true when the next
  // stretch has another team.
  bool Tick(double now);

 private:
  int maxTeam_;
  bool counts_;         // whether the free processors are asked for
  TeamSchedule whole_;  // the fixed policy's one team for the whole work
  TeamChoice choice_;
  double nextCount_;
};

}  // namespace wyrl

#endif  // WYRL_THREADS_H
