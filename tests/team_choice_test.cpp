// TeamChoice on simulated machines: the seconds that each unit of work
// takes on a team of each size are given, the clock is advanced by them, and
// the total must stay within the bounds that the solver and the evaluator
// promise: never much slower than one thread, close to the best team where
// the cores are free. Nothing here is timed: the clock is simulated.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "Threads.h"

namespace {

using wyrl::TeamChoice;
using wyrl::TeamSchedule;
using wyrl::WallSeconds;

// A machine: the seconds of unit u on a team of the given size, and the
// seconds that changing to a team of that size before unit u costs.
struct Machine {
  std::string name;
  std::function<double(int team, long u)> perUnit;
  std::function<double(int team, long u)> teamStart;
  double boundOnBest = 1.10;  // the bound on the time against the best team's
};

struct Outcome {
  double seconds;
  std::vector<long> unitsOnTeam;  // by team size
};

// The solver's way: one unit at a time, a team started when it changes;
// from unit u on, no size above largestTrial(u) is tried.
Outcome RunByTicks(const Machine& m, int maxTeam, long units,
                   const std::function<int(long)>& largestTrial = nullptr) {
  Outcome out{0, std::vector<long>(maxTeam + 1, 0)};
  const int first = largestTrial ? std::min(maxTeam, largestTrial(0)) : maxTeam;
  TeamChoice choice(maxTeam, first, static_cast<double>(units), {0.002, 10}, 0.0);
  out.seconds += m.teamStart(first, 0);
  for (long u = 0; u < units; ++u) {
    if (largestTrial) choice.LimitTrials(largestTrial(u));
    out.seconds += m.perUnit(choice.Team(), u);
    ++out.unitsOnTeam[choice.Team()];
    if (u + 1 < units && choice.Tick(out.seconds)) out.seconds += m.teamStart(choice.Team(), u + 1);
  }
  return out;
}

double Total(long units, const std::function<double(long)>& perUnit) {
  double total = 0;
  for (long u = 0; u < units; ++u) total += perUnit(u);
  return total;
}

// The time on one thread all along, and on the best team for every unit.
double OneThread(const Machine& m, long units) {
  return Total(units, [&](long u) { return m.perUnit(1, u); });
}
double Best(const Machine& m, int maxTeam, long units) {
  return Total(units, [&](long u) {
    double best = m.perUnit(1, u);
    for (int team = 2; team <= maxTeam; ++team) best = std::min(best, m.perUnit(team, u));
    return best;
  });
}

// Solver-like work: 15000 iterations of 100 microseconds on one free core.
const long kIterations = 15000;
const double kIteration = 1e-4;
// A team on a free machine: not quite n times as fast; starting it costs
// tens of microseconds.
double FreeTeam(int team) { return kIteration / std::pow(team, 0.8); }
double FreeStart(int team, long) { return team > 1 ? 3e-5 : 0.0; }
// On a machine whose every core runs another process: one thread gets half
// a core, a team waits for its descheduled threads at every
// synchronisation, and starting one takes milliseconds; after a team, one
// thread first waits for the processor time the team spent spinning.
double BusyTeam(int team) { return team > 1 ? 50 * kIteration : 2 * kIteration; }
double BusyStart(int team, long) { return team > 1 ? 5e-3 : 2e-2; }
// Busy for the units where busy(u) holds, free for the others.
Machine BusyWhile(const std::string& name, std::function<bool(long)> busy, double boundOnBest) {
  return Machine{name,
                 [=](int n, long u) { return busy(u) ? BusyTeam(n) : FreeTeam(n); },
                 [=](int n, long u) { return busy(u) ? BusyStart(n, u) : FreeStart(n, u); },
                 boundOnBest};
}

TEST(TeamChoiceTest, SolverStaysCloseToTheBestTeamAndNeverFarBehindOneThread) {
  const int maxTeam = 12;
  const Machine machines[] = {
      {"free cores", [](int n, long) { return FreeTeam(n); }, FreeStart},
      {"every core busy", [](int n, long) { return BusyTeam(n); }, BusyStart},
      {"one thread preempted now and then",
       [](int n, long u) { return BusyTeam(n) + (n == 1 && u % 50 == 0 ? 4e-3 : 0.0); },
       BusyStart},
      {"three cores free",
       [](int n, long) { return n <= 3 ? FreeTeam(n) : BusyTeam(n); },
       [](int n, long u) { return n <= 3 ? FreeStart(n, u) : BusyStart(n, u); }, 1.15},
      // A change of load costs a few stretches; brief spells of free cores
      // between busy ones are mostly missed, which costs only speed.
      BusyWhile("busy in the middle third", [](long u) { return u / (kIterations / 3) == 1; }, 1.25),
      BusyWhile("free in the middle third", [](long u) { return u / (kIterations / 3) != 1; }, 1.25),
      BusyWhile("busy and free in turns", [](long u) { return u * 16 / kIterations % 2 == 1; }, 1.6),
  };
  for (const Machine& m : machines) {
    SCOPED_TRACE(m.name);
    const Outcome out = RunByTicks(m, maxTeam, kIterations);
    const double one = OneThread(m, kIterations), best = Best(m, maxTeam, kIterations);
    EXPECT_LE(out.seconds, 1.25 * one) << "one thread: " << one << " s";
    EXPECT_LE(out.seconds, m.boundOnBest * best) << "best team: " << best << " s";
  }
  // Where the cores are free, the largest team does nearly all the work.
  EXPECT_GT(RunByTicks(machines[0], maxTeam, kIterations).unitsOnTeam[maxTeam], kIterations * 9 / 10);
}

// Where the system says the processors are taken, the work stays on the
// sizes it allows, however fast a larger one would be, and climbs once the
// limit is lifted.
TEST(TeamChoiceTest, NoLargerSizeIsTriedThanTheLimitAllows) {
  const int maxTeam = 12;
  const Machine free{"free cores", [](int n, long) { return FreeTeam(n); }, FreeStart};
  const Outcome held = RunByTicks(free, maxTeam, kIterations, [](long) { return 3; });
  for (int team = 4; team <= maxTeam; ++team) EXPECT_EQ(held.unitsOnTeam[team], 0) << team;
  const Outcome lifted =
      RunByTicks(free, maxTeam, kIterations, [](long u) { return u < kIterations / 3 ? 1 : 12; });
  EXPECT_GE(lifted.unitsOnTeam[1], kIterations / 3);
  EXPECT_GT(lifted.unitsOnTeam[maxTeam], kIterations / 2);
}

TEST(TeamChoiceTest, ScheduleNamesTheTeamsCappedAtTheLargest) {
  const TeamSchedule schedule{{3, 9, 1, 0}, 2};
  TeamChoice choice(5, 5, 100, {0.002, 10}, 0.0, &schedule);
  std::vector<int> teams;
  double now = 0;
  for (int u = 0; u < 10; ++u) {
    teams.push_back(choice.Team());
    choice.Tick(now += 1.0);
  }
  EXPECT_EQ(teams, (std::vector<int>{3, 3, 5, 5, 1, 1, 1, 1, 3, 3}));
}

// Independent work shared out: every unit done once, in ranges within the
// work, whether it stays on the caller's thread or goes to a team, by
// measurement or by a schedule. Slow units make work long enough for a
// team wherever the machine has processors to spare.
TEST(ShareIndependentWorkTest, DoesEveryUnitOnce) {
  const TeamSchedule schedule{{3, 1, 8, 0}, 37};
  struct Case {
    int maxTeam, total, step;
    double unitSeconds;
    const TeamSchedule* forced;
  };
  const Case cases[] = {{1, 0, 16, 0, nullptr},         {1, 1000, 16, 0, nullptr},
                        {8, 1, 1, 0, nullptr},          {8, 1000, 16, 0, nullptr},
                        {8, 700, 3, 0.00003, nullptr},  {4, 3000, 1, 0.00002, nullptr},
                        {8, 1000, 16, 0, &schedule},    {2, 500, 1, 0.00001, &schedule}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " units, teams of at most " << c.maxTeam
                                    << (c.forced ? " on a schedule" : ""));
    std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[c.total + 1]);
    for (int u = 0; u < c.total; ++u) done[u] = 0;
    std::atomic<int> badRanges{0};
    wyrl::ShareIndependentWork(c.maxTeam, c.total, c.step, c.forced, [&](int from, int to) {
      if (from < 0 || to > c.total || from >= to) ++badRanges;
      for (int u = std::max(0, from); u < std::min(to, c.total); ++u) {
        const double start = WallSeconds();
        while (WallSeconds() - start < c.unitSeconds) {
        }
        ++done[u];
      }
    });
    EXPECT_EQ(badRanges, 0);
    int wrong = 0;
    for (int u = 0; u < c.total; ++u) wrong += done[u] != 1;
    EXPECT_EQ(wrong, 0);
  }
}

// Short work stays on one thread; longer work takes the free processors,
// the whole team where none is free, and where the system gives no count
// (-1), only long work takes a team, the whole team.
TEST(ShareIndependentWorkTest, TeamGrowsWithTheWork) {
  struct Case {
    int maxTeam;
    double seconds;
    int free, team;
  };
  const Case cases[] = {{1, 10.0, 5, 1},  {8, 0.001, 8, 1}, {8, 0.01, 3, 3},  {8, 0.01, 20, 8},
                        {8, 0.01, 1, 1},  {8, 0.01, 0, 8},  {8, 10.0, 0, 8},  {8, 0.01, -1, 1},
                        {8, 10.0, -1, 8}, {1, 10.0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s of work, " << c.free
                                    << " processors free, teams of at most " << c.maxTeam);
    EXPECT_EQ(wyrl::TeamForIndependentWork(c.maxTeam, c.seconds, [&] { return c.free; }),
              c.team);
  }
  const int team = wyrl::TeamForIndependentWork(8, 0.01);
  EXPECT_GE(team, 1);
  EXPECT_LE(team, 8);
}

// Every crossing of the barrier shows each thread what all of them wrote
// before it, whether the waiters spin through it or sleep (no spin).
TEST(TeamBarrierTest, EachCrossingShowsEveryThreadsWork) {
  const int kThreads = 4, kCrossings = 2000;
  for (double spinSeconds : {0.0, 0.001}) {
    SCOPED_TRACE(testing::Message() << spinSeconds << " s of spin");
    wyrl::TeamBarrier barrier;
    std::vector<int> written(kThreads, -1);
    std::atomic<int> wrong{0};
    auto member = [&](int me) {
      for (int c = 0; c < kCrossings; ++c) {
        written[me] = c;
        barrier.Arrive(kThreads, spinSeconds);
        for (int k = 0; k < kThreads; ++k) wrong += written[k] != c;
        barrier.Arrive(kThreads, spinSeconds);
      }
    };
    std::vector<std::thread> others;
    for (int me = 1; me < kThreads; ++me) others.emplace_back(member, me);
    member(0);
    for (std::thread& t : others) t.join();
    EXPECT_EQ(wrong, 0);
  }
}

// RunTeam runs each thread of its team once: the team asked for at the
// outermost level and inside a region that allows one more level (threads
// of its own), one thread inside a region that allows none.
TEST(RunTeamTest, EachMemberRunsOnceOnATeamThatTheNestingAllows) {
#ifdef _OPENMP
  const int levels = omp_get_max_active_levels();
  const struct {
    bool inRegion;
    int activeLevels, asked, size;
  } cases[] = {{false, levels, 1, 1}, {false, levels, 3, 3}, {true, 2, 3, 3}, {true, 1, 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked << " threads asked for"
                                    << (c.inRegion ? " inside a region" : "") << ", "
                                    << c.activeLevels << " active levels allowed");
    omp_set_max_active_levels(c.activeLevels);
    std::vector<std::atomic<int>> runs(c.asked);
    std::atomic<int> wrongSize{0};
    auto run = [&] {
      wyrl::RunTeam(c.asked, [&](int me, int size) {
        wrongSize += size != c.size;
        ++runs[me];
      });
    };
    if (c.inRegion) {
#pragma omp parallel num_threads(2)
      {
#pragma omp single
        run();
      }
    } else {
      run();
    }
    EXPECT_EQ(wrongSize, 0);
    for (int me = 0; me < c.asked; ++me) EXPECT_EQ(runs[me], me < c.size ? 1 : 0) << me;
  }
  omp_set_max_active_levels(levels);
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

}  // namespace
