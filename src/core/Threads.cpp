// The thread policy: team sizes, and the measured choice of a team for
// each stretch of work.
#include "Threads.h"

#include "Scoring.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#ifdef __linux__
#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#ifndef _WIN32
#include <pthread.h>
#endif

namespace wyrl {

namespace {

// Set in the child of a fork, once, by the handler that the system calls
// there; read by every choice of a team. The one state of the library that
// a whole process shares, since a fork is the whole process's.
std::atomic<bool> forked{false};

#ifndef _WIN32
extern "C" void MarkForked() { forked.store(true, std::memory_order_relaxed); }
#endif

bool RegisterForkHandler() {
#ifndef _WIN32
  pthread_atfork(nullptr, nullptr, MarkForked);
#endif
  return true;
}

}  // namespace

bool ForkedChild() {
  static const bool registered = RegisterForkHandler();
  (void)registered;
  return forked.load(std::memory_order_relaxed);
}

namespace {
// The handler is registered as the library is loaded, before anything in
// the process may have started a team, not only at the first choice of one.
[[maybe_unused]] const bool registeredAtLoad = ForkedChild() || true;
}  // namespace

using namespace team;

int AllowedThreads(const ThreadPolicy& policy) {
#ifdef _OPENMP
  if (ForkedChild()) return 1;
  return policy.maxThreads > 0 ? policy.maxThreads : omp_get_max_threads();
#else
  (void)policy;
  return 1;
#endif
}

int TeamForWork(double work, double minWorkPerThread, int maxUseful, const ThreadPolicy& policy) {
#ifdef _OPENMP
  const double affordable = work / minWorkPerThread;
  const int allowed = std::min(AllowedThreads(policy), maxUseful);
  return affordable < allowed ? std::max(1, static_cast<int>(affordable)) : std::max(1, allowed);
#else
  (void)work;
  (void)minWorkPerThread;
  (void)maxUseful;
  (void)policy;
  return 1;
#endif
}

int TrainingTeam(int batchSize, int numRows, double entriesPerPoint, const ThreadPolicy& policy) {
  const double perPoint = numRows * (entriesPerPoint + kRowOverhead);
  return TeamForWork(batchSize * perPoint, kTrainingWorkPerThread, batchSize, policy);
}

int PiecesTeam(double work, double unitsPerPiece, int pieces, const ThreadPolicy& policy) {
  return TeamForWork(work, unitsPerPiece, pieces, policy);
}

int ScoringTeam(double work, int maxUseful, const ThreadPolicy& policy) {
  return TeamForWork(work, kScoringWorkPerThread, maxUseful, policy);
}

int ConversionTeam(int64_t values, int rows, const ThreadPolicy& policy) {
  return TeamForWork(static_cast<double>(values / kConvertedValuesPerThread), 1.0, rows, policy);
}

double WallSeconds() {
#ifdef _OPENMP
  return omp_get_wtime();
#else
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

void WaitWord::WaitWhile(uint32_t seen, double spinSeconds) {
  if (word_.load(std::memory_order_acquire) != seen) return;
  const double until = WallSeconds() + spinSeconds;
  for (int turns = 1;; ++turns) {
    SpinPause();
    if (word_.load(std::memory_order_acquire) != seen) return;
    if (turns % 32 == 0 && WallSeconds() >= until) break;
  }
  // Counted before the last look at the word, which Bump moves before it
  // counts the sleepers: either Bump sees this one or this one sees Bump's.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
#ifdef __linux__
  while (word_.load(std::memory_order_seq_cst) == seen)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
#else
  {
    std::unique_lock<std::mutex> lock(mutex_);
    moved_.wait(lock, [&] { return word_.load(std::memory_order_seq_cst) != seen; });
  }
#endif
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void WaitWord::Bump() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
#ifdef __linux__
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
#else
  // A waiter that counted itself has either looked at the word under the
  // lock already, and waits, or looks after this.
  { const std::lock_guard<std::mutex> lock(mutex_); }
  moved_.notify_all();
#endif
}

void RunTeam(int threads, const std::function<void(int me, int size)>& body) {
  if (threads <= 1) {
    body(0, 1);
    return;
  }
#ifdef _OPENMP
  if (omp_get_level() == 0) {
#pragma omp parallel num_threads(threads)
    body(omp_get_thread_num(), omp_get_num_threads());
    return;
  }
  if (omp_get_active_level() >= omp_get_max_active_levels()) {
    body(0, 1);
    return;
  }
#endif
  // The threads start once the team's size is known: as many as could be
  // created.
  std::atomic<int> size{0};
  std::vector<std::thread> others;
  others.reserve(threads - 1);
  try {
    for (int me = 1; me < threads; ++me)
      others.emplace_back([&body, &size, me] {
        int team;
        for (int turns = 0; (team = size.load(std::memory_order_acquire)) == 0;) WaitTurn(turns);
        if (me < team) body(me, team);
      });
  } catch (const std::system_error&) {
  }
  size.store(static_cast<int>(others.size()) + 1, std::memory_order_release);
  body(0, static_cast<int>(others.size()) + 1);
  for (std::thread& thread : others) thread.join();
}

namespace {

#ifdef __linux__
// The threads of this process that are running or ready to run: the state
// in /proc/self/task/TID/stat, the letter after the name in brackets.
int OwnRunnableThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 1;
  int runnable = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) continue;
    char line[512];
    const size_t length = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[length] = 0;
    const char* name = std::strrchr(line, ')');
    if (name && name[1] == ' ' && name[2] == 'R') ++runnable;
  }
  closedir(tasks);
  return std::max(1, runnable);  // the caller's own thread at least
}
#endif

}  // namespace

int FreeProcessors() {
#ifdef __linux__
  // "0.08 0.03 0.01 2/276 8378": the first number of the fourth field is the
  // threads running or ready to run at this moment, the caller's included.
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (!file) return -1;
  int runnable = 0, threads = 0;
  const bool read = std::fscanf(file, "%*s %*s %*s %d/%d", &runnable, &threads) == 2;
  std::fclose(file);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (!read || online < 1) return -1;
  return std::max(0, static_cast<int>(online) - std::max(0, runnable - OwnRunnableThreads()));
#else
  return -1;
#endif
}

namespace {

// At most maxTeam threads, as many as FreeProcessors (at least one; maxTeam
// where the system gives no count).
int TeamOnFreeProcessors(int maxTeam) {
  const int free = FreeProcessors();
  return free < 0 ? maxTeam : std::min(maxTeam, std::max(1, free));
}

}  // namespace

int TeamForIndependentWork(int maxTeam, double aloneSeconds,
                           const std::function<int()>& freeProcessors) {
  if (maxTeam <= 1 || aloneSeconds < kTeamWorthSeconds) return 1;
  const int free = freeProcessors();
  if (free < 0) return aloneSeconds >= kLongWorkSeconds ? maxTeam : 1;
  // With no processor free, every one is running something: a woken thread
  // waits only for its turn on a running processor, not for an idle one to
  // wake, and the team gets its share of every processor, where the
  // caller's thread alone would share one.
  return free == 0 ? maxTeam : std::min(maxTeam, free);
}

namespace {

// Units first .. end - 1 on a team of `team` threads, in ranges of `claim`
// units handed out as the threads come for them.
void WorkOnTeam(int first, int end, int team, int claim,
                const std::function<void(int, int)>& work) {
  // In 64 bits: a claim may be as long as the work, and the work up to
  // 2^31 - 1 units.
  const int claims = static_cast<int>((static_cast<int64_t>(end) - first + claim - 1) / claim);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (int c = 0; c < claims; ++c) {
    const int64_t from = first + static_cast<int64_t>(c) * claim;
    work(static_cast<int>(from), static_cast<int>(std::min<int64_t>(end, from + claim)));
  }
}

}  // namespace

void ShareIndependentWork(const ThreadPolicy& policy, int total, int step,
                          const TeamSchedule* forced, const std::function<void(int, int)>& work) {
  const int maxTeam = AllowedThreads(policy);
  const bool scheduled = forced && !forced->teams.empty();
  if (!scheduled && (policy.mode == TeamMode::Fixed || maxTeam <= 1)) {
    if (maxTeam > 1)
      WorkOnTeam(0, total, maxTeam, std::max(1, total / (kRangesPerThread * maxTeam)), work);
    else if (total > 0)
      work(0, total);
    return;
  }
  if (scheduled) {
    const long long stretch = std::max<long long>(1, forced->stretch);
    for (int first = 0, k = 0; first < total; ++k) {
      const int team = std::min(std::max(1, forced->teams[k % forced->teams.size()]), maxTeam);
      const int end = static_cast<int>(std::min<long long>(total, first + stretch));
      WorkOnTeam(first, end, team, std::max(1, (end - first) / (kRangesPerThread * team)), work);
      first = end;
    }
    return;
  }
  int done = 0;
  const double start = WallSeconds();
  double seconds = 0;
  while (done < total && seconds < kAloneSeconds) {
    const int end = std::min(total, done + std::max(1, step));
    work(done, end);
    done = end;
    seconds = WallSeconds() - start;
  }
  if (done < total) {
    const double perUnit = seconds / done;
    const int team = TeamForIndependentWork(maxTeam, perUnit * (total - done));
    if (team > 1) {
      const double claim = perUnit > 0 ? kClaimSeconds / perUnit : total;
      WorkOnTeam(done, total, team,
                 static_cast<int>(std::min<double>(total, std::max(1.0, claim))), work);
      return;
    }
  }
  if (done < total) work(done, total);
}

TeamChoice::TeamChoice(int maxTeam, int firstTeam, double totalUnits, StretchPlan plan,
                       double now, const TeamSchedule* forced)
    : maxTeam_(std::max(1, maxTeam)), plan_(plan), start_(now), stretchStart_(now),
      unitsLeft_(totalUnits),
      forced_(forced && !forced->teams.empty() ? forced : nullptr), largestTrial_(maxTeam_) {
  // Halvings of the largest team, down to one thread.
  for (int size = maxTeam_; size > 1; size = (size + 1) / 2) ladder_.insert(ladder_.begin(), size);
  ladder_.insert(ladder_.begin(), 1);
  perUnit_.assign(ladder_.size(), 0.0);
  wait_.assign(ladder_.size(), plan_.stretchSeconds);
  nextTrial_.assign(ladder_.size(), now);
  trialLoss_.assign(ladder_.size(), 0.0);
  const int first = std::min(std::max(1, firstTeam), maxTeam_);
  while (ladder_[home_] < first) ++home_;
  current_ = home_;
  team_ = ladder_[current_];
  if (forced_) team_ = std::min(std::max(1, forced_->teams[0]), maxTeam_);
}

bool TeamChoice::Tick(double now) {
  ++stretchUnits_;
  const bool ends = forced_ ? stretchUnits_ >= static_cast<double>(forced_->stretch)
                            : now - stretchStart_ >= plan_.stretchSeconds;
  return ends && EndStretch(stretchUnits_, now);
}

bool TeamChoice::EndStretch(double units, double now) {
  const double seconds = now - stretchStart_;
  stretchStart_ = now;
  stretchUnits_ = 0;
  unitsLeft_ = std::max(0.0, unitsLeft_ - units);
  const int before = team_;
  const bool changed = before != previousTeam_;
  previousTeam_ = before;
  if (forced_) {
    forcedAt_ = (forcedAt_ + 1) % forced_->teams.size();
    team_ = std::min(std::max(1, forced_->teams[forcedAt_]), maxTeam_);
  } else if (units > 0) {
    Measure(seconds, units, changed, now);
    team_ = ladder_[current_];
  }
  return team_ != before;
}

double TeamChoice::BestPerUnit() const {
  double best = 0;
  for (double perUnit : perUnit_)
    if (perUnit > 0 && (best == 0 || perUnit < best)) best = perUnit;
  return best;
}

void TeamChoice::Measure(double seconds, double units, bool changed, double now) {
  // The work's first stretch starts its team (the threads created, the data
  // first read into the caches): not the pace of the stretches after it.
  if (!started_) {
    started_ = true;
    return;
  }
  // The fastest that one thread has gone, for the bound on what trials may
  // risk: a pace that rests on a few stretches, one of which waited for the
  // processor, would promise more time than the work will take.
  const bool firstOfTrial = current_ != home_ && trialStretches_ == 0;
  if (current_ == 0 && !changed && !firstOfTrial &&
      (fastestAlone_ == 0 || seconds < fastestAlone_ * units))
    fastestAlone_ = seconds / units;
  if (current_ != home_) {
    // A trial's first stretch carries the change of team (threads to wake,
    // or, after a team, a thread the system makes wait for the processor
    // time the team spent): it counts in the trial's loss but not in its
    // pace. A trial of a team ends as soon as it has lost; one thread, the
    // measure of every team, runs until its pace is known to be clearly
    // slower, or its full trial.
    trialSeconds_ += seconds;
    trialUnits_ += units;
    if (trialStretches_++ > 0) {
      paceSeconds_ += seconds;
      paceUnits_ += units;
    }
    perUnit_[current_] = paceUnits_ > 0 ? paceSeconds_ / paceUnits_ : trialSeconds_ / trialUnits_;
    const double lost = trialSeconds_ - trialUnits_ * perUnit_[home_];
    const bool clearlySlower = trialStretches_ > kPaceStretches &&
                               perUnit_[current_] > kClearlySlower * perUnit_[home_];
    if ((current_ > 0 && lost > trialLimit_) || clearlySlower) {
      EndTrial(false, lost, now);
    } else if (trialStretches_ > plan_.trialStretches) {
      EndTrial(perUnit_[current_] < perUnit_[home_] * (1 - kGain), lost, now);
    }
    return;
  }
  // A team whose stretch is far slower than its pace, not just delayed, no
  // longer has all its threads running: the work goes to one thread at once
  // (a trial that it wins at once if the team is still slow), and every
  // size is worth trying again, since the machine has changed. A stretch
  // that began with the team's return from a trial carries its restart
  // (threads woken, processors that had gone idle), which says nothing of
  // the kind.
  const double pace = perUnit_[home_];
  const bool collapsed = home_ > 0 && homeStretches_ > 0 && !changed &&
                         seconds > kChange * units * pace && seconds - units * pace > kTrialLoss;
  if (!collapsed && now - seconds < settleUntil_) {
    // Just after a trial the home runs slow for a while (the trial's threads
    // keep a processor busy, the system lets the home's thread wait for the
    // time it spent spinning): the trial's loss, not the home's pace.
    settleLoss_ += std::max(0.0, seconds - units * pace);
    return;
  }
  if (settled_ >= 0) {
    lost_ += settleLoss_;
    trialLoss_[settled_] += settleLoss_;
    nextTrial_[settled_] =
        std::max(nextTrial_[settled_], now + trialLoss_[settled_] / kSpacingShare);
    settled_ = -1;
    settleUntil_ = 0;
  }
  // A collapsed team's pace starts again from the collapse: a trial is
  // judged against what the team does now.
  const double fade = collapsed ? 0.0 : std::exp(-seconds / kMemorySeconds);
  delay_ = std::max(delay_ * fade, homeStretches_ > 0 ? seconds - units * pace : 0.0);
  homeSeconds_ = homeSeconds_ * fade + seconds;
  homeUnits_ = homeUnits_ * fade + units;
  homeStretches_ = collapsed ? 1 : homeStretches_ + 1;
  perUnit_[home_] = homeSeconds_ / homeUnits_;
  if (homeAtTrial_ == 0) homeAtTrial_ = perUnit_[home_];
  // What the trials lost was against a machine that is no longer there.
  if (collapsed || perUnit_[home_] < kFreer * homeAtTrial_) {
    TryAllSoon(now);
    homeAtTrial_ = perUnit_[home_];
  }
  if (collapsed)
    StartTrial(0, kTrialLoss);
  else
    MaybeTry(now);
}

void TeamChoice::StartTrial(int rung, double limit) {
  current_ = rung;
  trialLimit_ = limit;
  trialSeconds_ = trialUnits_ = paceSeconds_ = paceUnits_ = 0;
  trialStretches_ = 0;
}

void TeamChoice::TryAllSoon(double when) {
  std::fill(wait_.begin(), wait_.end(), plan_.stretchSeconds);
  for (double& next : nextTrial_) next = std::min(next, when);
}

void TeamChoice::EndTrial(bool kept, double lost, double now) {
  if (kept) {
    const int from = home_;
    rising_ = current_ > home_;
    home_ = current_;
    homeSeconds_ = paceSeconds_;
    homeUnits_ = paceUnits_;
    homeStretches_ = trialStretches_ - 1;
    // From a new home, its neighbours are worth trying soon, but for the
    // one just left behind, measured slower a moment ago.
    TryAllSoon(now + plan_.stretchSeconds);
    nextTrial_[from] = now + kSettleSeconds;
  } else {
    lost = std::max(0.0, lost);
    lost_ += lost;
    trialLoss_[current_] = lost;
    nextTrial_[current_] = now + std::max(wait_[current_], lost / kSpacingShare);
    wait_[current_] = std::min(2 * wait_[current_], kLongestWait);
    settled_ = current_;
    settleUntil_ = now + kSettleSeconds;
    settleLoss_ = 0;
  }
  current_ = home_;
  homeAtTrial_ = perUnit_[home_];
}

void TeamChoice::MaybeTry(double now) {
  // The home's pace must be known first.
  if (homeStretches_ < kPaceStretches) return;
  const int rung = TrialRung(now);
  if (rung < 0) return;
  // One thread is always free to try: it is what every team must beat.
  // Another size must not lose more than a share of the time the work is
  // expected to take, nor risk more than a share of what it would take on
  // one thread from here: the bound the work is held to.
  const double expected = now - start_ + unitsLeft_ * BestPerUnit();
  const double alone =
      fastestAlone_ > 0 ? now - start_ + unitsLeft_ * fastestAlone_ : expected;
  double risk = std::max(trialLoss_[rung], rung > home_ ? kDelayRisk * delay_ : 0.0);
  if (perUnit_[rung] == 0) risk = std::max(risk, kFirstTrialLoss);
  // A trial may lose what is left of the share, up to the usual limit.
  const double limit = std::min(kTrialLoss, kTrialShare * expected - lost_);
  if (rung == 0 || (lost_ + trialLoss_[rung] <= kTrialShare * expected &&
                    lost_ + risk <= kTrialShare * alone))
    StartTrial(rung, std::max(0.0, limit));
}

// The size to try next, or -1, never one above the limit of LimitTrials
// but for the home: one thread, then the next larger size while
// it has not been measured, then a size that was faster than the home has
// lately become, then a neighbour of the home whose wait is over, first the
// one in the direction of the home's last move, then one thread again.
// Sizes are climbed one at a time because a trial's threads all have to run
// before it ends: where the cores are taken, two threads cost a few
// milliseconds, the largest team tens of them.
int TeamChoice::TrialRung(double now) const {
  int top = static_cast<int>(ladder_.size()) - 1;
  while (top > home_ && ladder_[top] > largestTrial_) --top;
  if (perUnit_[0] == 0 && home_ != 0) return 0;
  if (home_ < top && perUnit_[home_ + 1] == 0) return home_ + 1;
  int best = home_;
  for (int k = 0; k <= top; ++k)
    if (perUnit_[k] > 0 && perUnit_[k] < perUnit_[best]) best = k;
  if (perUnit_[best] < perUnit_[home_] * (1 - kGain) && nextTrial_[best] <= now) return best;
  const int ahead = rising_ ? home_ + 1 : home_ - 1, behind = rising_ ? home_ - 1 : home_ + 1;
  for (int rung : {ahead, behind, 0})
    if (rung >= 0 && rung <= top && rung != home_ && nextTrial_[rung] <= now) return rung;
  return -1;
}

TrainingTeams::TrainingTeams(int maxTeam, double totalUnits, const ThreadPolicy& policy,
                             const TeamSchedule* forced)
    : maxTeam_(maxTeam),
      counts_(policy.mode == TeamMode::Adaptive && !(forced && !forced->teams.empty())),
      whole_{{maxTeam}, INT_MAX},
      choice_(maxTeam, counts_ ? TeamOnFreeProcessors(maxTeam) : maxTeam, totalUnits,
              kTrainingStretches, WallSeconds(),
              policy.mode == TeamMode::Fixed && !(forced && !forced->teams.empty()) ? &whole_
                                                                                    : forced),
      nextCount_(WallSeconds() + kCountSeconds) {
  if (counts_) choice_.LimitTrials(choice_.Team());
}

bool TrainingTeams::Tick(double now) {
  if (counts_ && now >= nextCount_) {
    choice_.LimitTrials(TeamOnFreeProcessors(maxTeam_));
    nextCount_ = now + kCountSeconds;
  }
  return choice_.Tick(now);
}

}  // namespace wyrl
