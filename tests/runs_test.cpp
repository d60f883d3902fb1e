// Several trainings: the settings check, the draws of one run and the
// streams of several, trainings side by side, independent jobs in order,
// the stratified folds of cross-validation and the ensemble mean of scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "Runs.h"
#include "TestSupport.h"
#include "Threads.h"

namespace {

using wyrl::CheckSettings;
using wyrl::DataSet;
using wyrl::DrawsPerRun;
using wyrl::EnsembleScores;
using wyrl::Field;
using wyrl::InitModel;
using wyrl::JobPlan;
using wyrl::kFoldSeed;
using wyrl::Model;
using wyrl::PlanJobs;
using wyrl::RandomStream;
using wyrl::RunJobs;
using wyrl::RunStreams;
using wyrl::Settings;
using wyrl::SettingsProblem;
using wyrl::StratifiedFolds;
using wyrl::TrainRun;
using wyrl::WYRLTrain;
using wyrl_test::Bits;
using wyrl_test::Point;
using wyrl_test::PointSet;

// ---------------------------------------------------------------------------
// The settings check.

struct CheckCase {
  const char* what;
  Settings settings;  // {lW, lTheta, lThetaPrime, Sigma}, depth, MaxIter, NRun
  int numPoints, dim;
  Field field;  // Field::None: accepted
};

std::vector<CheckCase> CheckCases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<CheckCase> cases = {
      {"good settings", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::None},
      {"depth -1", {{0.1f, 0.1f, 0.1f, 1.0f}, -1, 100, 1}, 10, 5, Field::Depth},
      {"depth 31", {{0.1f, 0.1f, 0.1f, 1.0f}, 31, 100, 1}, 10, 5, Field::Depth},
      {"depth 0", {{0.1f, 0.1f, 0.1f, 1.0f}, 0, 100, 1}, 10, 5, Field::None},
      // The largest depth passes the depth rule, but from depth 29 on no
      // tree fits 32-bit counts even over one value per point.
      {"depth 30", {{0.1f, 0.1f, 0.1f, 1.0f}, 30, 100, 1}, 10, 1, Field::Size},
      {"depth 28, one value", {{0.1f, 0.1f, 0.1f, 1.0f}, 28, 100, 1}, 10, 1, Field::None},
      {"lW 0", {{0.0f, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::lW},
      {"lW negative", {{-0.1f, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::lW},
      {"lW NaN", {{nan, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::lW},
      {"lTheta 0", {{0.1f, 0.0f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::lTheta},
      {"lTheta negative", {{0.1f, -2.0f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::lTheta},
      {"lTheta NaN", {{0.1f, nan, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::lTheta},
      {"lThetaPrime 0", {{0.1f, 0.1f, 0.0f, 1.0f}, 2, 100, 1}, 10, 5, Field::lThetaPrime},
      {"lThetaPrime negative", {{0.1f, 0.1f, -1e-30f, 1.0f}, 2, 100, 1}, 10, 5, Field::lThetaPrime},
      {"lThetaPrime NaN", {{0.1f, 0.1f, nan, 1.0f}, 2, 100, 1}, 10, 5, Field::lThetaPrime},
      // A step size 1 / (sqrt(2) * value) that overflows trains a model of
      // infinities; the smallest normal float still gives a finite step.
      {"lW subnormal", {{1e-39f, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5, Field::lW},
      {"lTheta smallest normal", {{0.1f, 1.17549435e-38f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5,
       Field::None},
      {"lThetaPrime subnormal", {{0.1f, 0.1f, 1e-45f, 1.0f}, 2, 100, 1}, 10, 5, Field::lThetaPrime},
      {"lW infinite", {{std::numeric_limits<float>::infinity(), 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 10, 5,
       Field::None},
      {"Sigma NaN", {{0.1f, 0.1f, 0.1f, nan}, 2, 100, 1}, 10, 5, Field::Sigma},
      {"Sigma infinite", {{0.1f, 0.1f, 0.1f, -std::numeric_limits<float>::infinity()}, 2, 100, 1}, 10,
       5, Field::Sigma},
      {"Sigma 0", {{0.1f, 0.1f, 0.1f, 0.0f}, 2, 100, 1}, 10, 5, Field::None},
      {"NRun -1", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 100, -1}, 10, 5, Field::NRun},
      {"NRun 0", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 100, 0}, 10, 5, Field::None},
      {"MaxIter 0", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 0, 1}, 10, 5, Field::None},
      {"MaxIter 10", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 10, 1}, 10, 5, Field::None},
      {"no points", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 0, 5, Field::Points},
      {"negative points", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, -1, 5, Field::Points},
      {"no values", {{0.1f, 0.1f, 0.1f, 1.0f}, 2, 100, 1}, 10, 0, Field::Values},
      {"depth 0, no values", {{0.1f, 0.1f, 0.1f, 1.0f}, 0, 100, 1}, 10, 0, Field::Values},
      {"depth 20 over 1000 values", {{0.1f, 0.1f, 0.1f, 1.0f}, 20, 100, 1}, 10, 1000, Field::Size},
      // Depth 0: W and ThetaPrime of dim values each, 2 * dim in all.
      {"depth 0, largest dim", {{0.1f, 0.1f, 0.1f, 1.0f}, 0, 100, 1}, 10, 1073741823, Field::None},
      {"depth 0, dim one too many", {{0.1f, 0.1f, 0.1f, 1.0f}, 0, 100, 1}, 10, 1073741824,
       Field::Size},
  };
  // A tree of more than one leaf re-estimates its sharpness every
  // MaxIter / 10 iterations, which needs MaxIter of 0 or at least 10.
  for (int maxIter = 1; maxIter <= 9; ++maxIter) {
    cases.push_back({"MaxIter 1 to 9, depth 1", {{0.1f, 0.1f, 0.1f, 1.0f}, 1, maxIter, 1}, 10, 5,
                     Field::MaxIter});
    cases.push_back({"MaxIter 1 to 9, depth 3", {{0.1f, 0.1f, 0.1f, 1.0f}, 3, maxIter, 1}, 10, 5,
                     Field::MaxIter});
    cases.push_back(
        {"MaxIter 1 to 9, depth 0", {{0.1f, 0.1f, 0.1f, 1.0f}, 0, maxIter, 1}, 10, 5, Field::None});
  }
  return cases;
}

TEST(CheckSettingsTest, NamesTheFieldOfTheFirstProblem) {
  for (const CheckCase& c : CheckCases()) {
    SCOPED_TRACE(testing::Message() << c.what << ", MaxIter " << c.settings.MaxIter);
    const SettingsProblem problem = CheckSettings(c.settings, c.numPoints, c.dim);
    EXPECT_EQ(static_cast<int>(problem.field), static_cast<int>(c.field)) << problem.text;
    EXPECT_EQ(problem.ok(), c.field == Field::None) << problem.text;
    EXPECT_EQ(problem.text.empty(), c.field == Field::None);
  }
}

TEST(CheckWeightsTest, NamesThePointOfTheFirstBadWeight) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> weights;
    const char* text;  // empty: the weights pass
  } cases[] = {
      {{1.0f, 0.0f, 2.5f}, ""},
      {{0.0f, 1e6f}, ""},
      {{1.0f, -0.5f, nan}, "The weight of point 1 is -0.5: a weight must be a finite number from 0 "
                            "to 1e6."},
      {{1.0f, 1.0f, nan}, "The weight of point 2 is nan: a weight must be a finite number from 0 to "
                          "1e6."},
      {{inf}, "The weight of point 0 is inf: a weight must be a finite number from 0 to 1e6."},
      {{2e6f, 1.0f}, "The weight of point 0 is 2e+06: a weight must be a finite number from 0 to "
                     "1e6."},
      {{0.0f, 0.0f}, "Every weight is 0: at least one point must weigh more than 0."},
  };
  EXPECT_TRUE(wyrl::CheckWeights(nullptr, 5).ok());
  for (const auto& c : cases) {
    const SettingsProblem problem =
        wyrl::CheckWeights(c.weights.data(), static_cast<int>(c.weights.size()));
    EXPECT_EQ(problem.text, c.text);
    EXPECT_EQ(static_cast<int>(problem.field),
              static_cast<int>(problem.ok() ? Field::None : Field::Weights));
  }
}

// ---------------------------------------------------------------------------
// Draws and streams of runs.

// Points in the build's kind, about a quarter of the values exactly zero,
// labelled by a non-linear rule.
struct TrainingData {
  TrainingData(int numPoints, int dim, unsigned seed) : points(Rows(numPoints, dim, seed, &labels)) {}
  DataSet<Point> data() const { return points.data(labels); }

  static std::vector<std::vector<float>> Rows(int numPoints, int dim, unsigned seed,
                                              std::vector<float>* labels) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<std::vector<float>> rows(numPoints, std::vector<float>(dim));
    for (auto& row : rows) {
      for (float& v : row) v = gen() % 4 == 0 ? 0.0f : u(gen);
      const float x1 = dim > 1 ? row[1] : 0.5f;
      labels->push_back(std::sin(2.0f * row[0]) + x1 * x1 - 1.0f > 0 ? 1.0f : -1.0f);
    }
    return rows;
  }

  std::vector<float> labels;
  PointSet points;
};

Settings TrainSettings(int depth, int maxIter, int nRun = 1) {
  Settings s;
  s.depth = depth;
  s.lW = 0.05f;
  s.lTheta = 0.02f;
  s.lThetaPrime = 0.1f;
  s.Sigma = 0.75f;
  s.MaxIter = maxIter;
  s.NRun = nRun;
  return s;
}

// One run drawn from the stream: InitModel, then WYRLTrain.
Model InitAndTrain(const DataSet<Point>& data, const Settings& s, RandomStream& stream,
                   int maxThreads = 0) {
  Model model = InitModel(s, data.dim, stream);
  WYRLTrain(data, s, model.W.data(), model.ThetaPrime.data(), model.Theta.data(), stream,
            maxThreads);
  return model;
}

std::vector<int> NextDraws(RandomStream& stream, int count) {
  std::vector<int> draws(count);
  for (int& r : draws) r = stream.Next();
  return draws;
}

testing::AssertionResult SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (Bits(a[i]) != Bits(b[i]))
      return testing::AssertionFailure() << "element " << i << ": " << a[i] << " and " << b[i];
  return testing::AssertionSuccess();
}

void ExpectSameModel(const Model& actual, const Model& expected) {
  EXPECT_EQ(actual.numLeaves, expected.numLeaves);
  EXPECT_EQ(actual.dim, expected.dim);
  EXPECT_EQ(Bits(actual.Sigma), Bits(expected.Sigma));
  EXPECT_TRUE(SameBits(actual.W, expected.W)) << "W";
  EXPECT_TRUE(SameBits(actual.ThetaPrime, expected.ThetaPrime)) << "ThetaPrime";
  EXPECT_TRUE(SameBits(actual.Theta, expected.Theta)) << "Theta";
}

TEST(DrawsPerRunTest, CountsTheDrawsOfInitialisationAndTraining) {
  const struct {
    int depth, MaxIter, numPoints, dim;
  } cases[] = {{0, 0, 1, 1},   {0, 10, 7, 3},   {0, 250, 50, 2},  {2, 0, 5, 3},
               {2, 10, 3, 4},  {1, 101, 2, 5},  {2, 101, 1, 2},   {1, 200, 9, 2},
               {3, 250, 17, 3}, {2, 250, 101, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " MaxIter " << c.MaxIter << ", "
                                    << c.numPoints << " points of " << c.dim);
    const TrainingData d(c.numPoints, c.dim, 3 + c.numPoints);
    const Settings s = TrainSettings(c.depth, c.MaxIter);
    ASSERT_TRUE(CheckSettings(s, c.numPoints, c.dim).ok());
    RandomStream stream(17);
    InitAndTrain(d.data(), s, stream);
    const std::vector<int> after = NextDraws(stream, 64);
    RandomStream skipped(17);
    skipped.Advance(DrawsPerRun(s, c.numPoints, c.dim));
    EXPECT_EQ(after, NextDraws(skipped, 64));
  }
  // Depth 1 over 2 values, 10 points, 101 iterations: 2 * 3 * 2 + 2 values
  // drawn, a batch of 3 per iteration and 100 sample pairs at iterations 1
  // and 101.
  EXPECT_EQ(DrawsPerRun(TrainSettings(1, 101), 10, 2), 14u + 303u + 400u);
}

TEST(RunStreamsTest, RunJTrainsAsRunsOneToJFromOneStream) {
  if (!RandomStream::kIndependent) GTEST_SKIP() << "streams share the C library's generator";
  const struct {
    int depth, MaxIter, NRun;
    unsigned seed;
  } cases[] = {{0, 30, 3, 1}, {2, 101, 4, 1}, {1, 0, 2, 1}, {3, 20, 3, 9}};
  const TrainingData d(37, 4, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " MaxIter " << c.MaxIter << " NRun "
                                    << c.NRun << " seed " << c.seed);
    const Settings s = TrainSettings(c.depth, c.MaxIter, c.NRun);
    std::vector<RandomStream> streams = RunStreams(s, 37, 4, c.seed);
    ASSERT_EQ(streams.size(), static_cast<size_t>(c.NRun));
    RandomStream one(c.seed);
    for (int j = 0; j < c.NRun; ++j) {
      SCOPED_TRACE(testing::Message() << "run " << j + 1);
      const Model expected = InitAndTrain(d.data(), s, one);
      double milliseconds = -1.0;
      const Model actual = TrainRun(d.data(), s, streams[j], &milliseconds);
      ExpectSameModel(actual, expected);
      EXPECT_GE(milliseconds, 0.0);
    }
  }
  EXPECT_TRUE(RunStreams(TrainSettings(1, 10, 0), 37, 4, 1).empty());
}

TEST(ConcurrentTrainingTest, TwoTrainingsAtOnceGiveTheBytesOfEachAlone) {
  if (!RandomStream::kIndependent) GTEST_SKIP() << "streams share the C library's generator";
  // Big enough for each training's own team of threads when it is not
  // bounded to one.
  const TrainingData first(4000, 300, 21);
  const TrainingData second(2500, 120, 22);
  const Settings firstSettings = TrainSettings(2, 20);
  const Settings secondSettings = TrainSettings(3, 110);
  RandomStream firstAlone(1), secondAlone(7);
  const Model expectedFirst = InitAndTrain(first.data(), firstSettings, firstAlone);
  const Model expectedSecond = InitAndTrain(second.data(), secondSettings, secondAlone);
  for (int maxThreads : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "at most " << maxThreads << " threads each");
    Model actualFirst, actualSecond;
    std::thread a([&] {
      RandomStream stream(1);
      actualFirst = InitAndTrain(first.data(), firstSettings, stream, maxThreads);
    });
    std::thread b([&] {
      RandomStream stream(7);
      actualSecond = InitAndTrain(second.data(), secondSettings, stream, maxThreads);
    });
    a.join();
    b.join();
    ExpectSameModel(actualFirst, expectedFirst);
    ExpectSameModel(actualSecond, expectedSecond);
  }
}

// ---------------------------------------------------------------------------
// Trainings stopped before their end, and trainings in the child of a fork.

// A training that, unless stopped, runs for seconds.
const Settings kLongSettings = TrainSettings(2, 3000000);

TEST(CancellationTest, AStopEndsTheTrainingAtAPollAndNoStopChangesNoBit) {
  const TrainingData d(400, 5, 31);
  const Settings s = TrainSettings(2, 400);
  for (int maxThreads : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "at most " << maxThreads << " threads");
    RandomStream plain(3), polled(3);
    const Model expected = InitAndTrain(d.data(), s, plain, maxThreads);
    int polls = 0;
    wyrl::Cancellation never([&] { return ++polls < 0; });
    Model actual = InitModel(s, d.data().dim, polled);
    WYRLTrain(d.data(), s, actual.W.data(), actual.ThetaPrime.data(), actual.Theta.data(),
              polled, maxThreads, &never);
    ExpectSameModel(actual, expected);

    // Asked by the host at the third poll, or by another thread at once.
    polls = 0;
    wyrl::Cancellation third([&] { return ++polls == 3; });
    wyrl::Cancellation fromOutside;
    std::thread stopper([&] { fromOutside.Stop(); });
    stopper.join();
    for (wyrl::Cancellation* cancel : {&third, &fromOutside}) {
      RandomStream stream(3);
      double milliseconds = 0;
      EXPECT_THROW(TrainRun(d.data(), kLongSettings, stream, &milliseconds, maxThreads, cancel),
                   wyrl::Cancelled);
    }
    EXPECT_EQ(polls, 3);
  }
}

TEST(CancellationTest, RunJobsHearsTheCallersThreadUntilEveryJobIsDone) {
#ifdef _OPENMP
  if (!RandomStream::kIndependent) GTEST_SKIP() << "jobs run one at a time";
  const wyrl_test::AllowedThreads allowed(2);
  const TrainingData d(200, 4, 32);
  // The host tells only on the caller's thread, which has no training of
  // its own: the other thread's training ends only if the caller's thread
  // polls on while it waits for it.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> callerPolls{0}, started{0}, trained{0};
  wyrl::Cancellation cancel([&] {
    return std::this_thread::get_id() == caller && ++callerPolls >= 2;
  });
  const auto job = [&](int, int threads) {
    ++started;
    for (int turns = 0; started.load() < 2;) wyrl::WaitTurn(turns);  // one job on each thread
    if (std::this_thread::get_id() == caller) return;
    ++trained;
    RandomStream stream(5);
    double milliseconds = 0;
    TrainRun(d.data(), kLongSettings, stream, &milliseconds, threads, &cancel);
  };
  EXPECT_THROW(RunJobs(2, job, [](int) {}, &cancel), wyrl::Cancelled);
  EXPECT_EQ(trained.load(), 1);
  EXPECT_GE(callerPolls.load(), 2);
  // Jobs not yet started when the stop came are not started.
  std::atomic<int> run{0};
  EXPECT_NO_THROW(RunJobs(5, [&](int, int) { ++run; }, [](int) {}, &cancel));
  EXPECT_EQ(run.load(), 0);
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

#ifndef _WIN32
TEST(ForkTest, AChildOfAForkAfterATeamTrainsOnOneThreadToTheSameBits) {
  // Big enough for a team of threads, which the parent then has.
  const TrainingData d(4000, 300, 21);
  const Settings s = TrainSettings(2, 20);
  RandomStream parentStream(1);
  const Model expected = InitAndTrain(d.data(), s, parentStream);
  ASSERT_FALSE(wyrl::ForkedChild());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RandomStream stream(1);
    const Model actual = InitAndTrain(d.data(), s, stream);
    const bool same = wyrl::ForkedChild() && wyrl::AllowedThreads() == 1 && SameBits(actual.W, expected.W) &&
                      SameBits(actual.Theta, expected.Theta) &&
                      SameBits(actual.ThetaPrime, expected.ThetaPrime);
    _exit(same ? 0 : 1);
  }
  // The child would hang in the OpenMP runtime without the guard: it is
  // given a minute.
  int status = 0;
  pid_t done = 0;
  for (int waited = 0; waited < 6000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child of the fork did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child trained other bits, or on a team";
}
#endif

// ---------------------------------------------------------------------------
// Independent jobs.

using wyrl_test::AllowedThreads;

TEST(PlanJobsTest, SharesTheAllowedThreadsAmongTheJobs) {
#ifdef _OPENMP
  if (!RandomStream::kIndependent) GTEST_SKIP() << "jobs run one at a time";
  const AllowedThreads allowed(8);
  const struct {
    int count, parallel, threadsPerJob;
  } cases[] = {{0, 1, 8}, {1, 1, 8}, {2, 2, 4}, {3, 3, 2}, {5, 5, 1}, {8, 8, 1}, {20, 8, 1}};
  for (const auto& c : cases) {
    const JobPlan plan = PlanJobs(c.count);
    EXPECT_EQ(plan.parallel, c.parallel) << c.count << " jobs";
    EXPECT_EQ(plan.threadsPerJob, c.threadsPerJob) << c.count << " jobs";
  }
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

// Jobs and reports that record what RunJobs does with them. Jobs finish
// out of the order of j and reports come while later jobs still run: where
// jobs run side by side, job 4k waits for job 4k + 1 to finish, and job
// 4k + 3 always waits for report 4k + 2. Neither wait can block RunJobs,
// which starts jobs in the order of j; both end once anything has failed,
// since RunJobs then starts no more jobs and makes no more reports.
class Jobs {
 public:
  Jobs(int count, std::vector<int> failingJobs, int failingReport = -1)
      : count_(count), failingJobs_(std::move(failingJobs)), failingReport_(failingReport),
        finished_(new std::atomic<bool>[count + 1]()), reported_(new std::atomic<bool>[count + 1]()) {}

  void Run(int j, int threadsPerJob) {
    threadsPerJob_ = threadsPerJob;
    if (j % 4 == 0 && j + 1 < count_ && TeamThreads() > 1) WaitFor(finished_[j + 1]);
    if (j % 4 == 3) WaitFor(reported_[j - 1]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishOrder_.push_back(j);
    }
    finished_[j].store(true);
    if (std::find(failingJobs_.begin(), failingJobs_.end(), j) != failingJobs_.end()) {
      failed_.store(true);
      throw std::runtime_error("job " + std::to_string(j));
    }
  }

  void Report(int j) {
    if (reporting_.fetch_add(1) != 0) oneReportAtATime_ = false;
    for (int k = 0; k <= j; ++k)
      if (!finished_[k].load()) reportAfterItsJobs_ = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(j);
    }
    reporting_.fetch_sub(1);
    if (j == failingReport_) {
      failed_.store(true);
      throw std::runtime_error("report " + std::to_string(j));
    }
    reported_[j].store(true);
  }

  // The reports called, in their order.
  std::vector<int> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<int> FinishOrder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishOrder_;
  }
  bool ReportsAfterTheirJobs() const { return reportAfterItsJobs_.load(); }
  bool OneReportAtATime() const { return oneReportAtATime_.load(); }
  int ThreadsPerJob() const { return threadsPerJob_.load(); }

 private:
  static int TeamThreads() {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
  }
  void WaitFor(const std::atomic<bool>& flag) const {
    while (!flag.load() && !failed_.load()) std::this_thread::yield();
  }

  const int count_;
  const std::vector<int> failingJobs_;
  const int failingReport_;
  std::unique_ptr<std::atomic<bool>[]> finished_, reported_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> reportAfterItsJobs_{true}, oneReportAtATime_{true};
  std::atomic<int> reporting_{0}, threadsPerJob_{0};
  std::mutex mutex_;
  std::vector<int> reports_, finishOrder_;
};

void RunAll(int count, Jobs& jobs) {
  RunJobs(
      count, [&](int j, int threads) { jobs.Run(j, threads); }, [&](int j) { jobs.Report(j); });
}

std::vector<int> Sequence(int first, int end) {
  std::vector<int> v;
  for (int j = first; j < end; ++j) v.push_back(j);
  return v;
}

TEST(RunJobsTest, ReportsInOrderOnceEachAsJobsFinish) {
  const AllowedThreads allowed(4);
  for (int count : {0, 1, 2, 7, 16}) {
    SCOPED_TRACE(testing::Message() << count << " jobs");
    Jobs jobs(count, {});
    RunAll(count, jobs);
    EXPECT_EQ(jobs.Reports(), Sequence(0, count));
    EXPECT_TRUE(jobs.ReportsAfterTheirJobs());
    EXPECT_TRUE(jobs.OneReportAtATime());
    std::vector<int> finished = jobs.FinishOrder();
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, Sequence(0, count));
    if (count > 0) {
      EXPECT_EQ(jobs.ThreadsPerJob(), PlanJobs(count).threadsPerJob);
    }
    // Side by side, job 1 finished before job 0, yet was reported after it.
    const std::vector<int> order = jobs.FinishOrder();
    if (count >= 2 && PlanJobs(count).parallel > 1) {
      EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    }
  }
}

// Jobs that run their own threads inside the team get nesting for their
// time only: a host that turned nesting off finds it off again.
TEST(RunJobsTest, TheCallersNestingIsBackAfterTheJobs) {
#ifdef _OPENMP
  if (!RandomStream::kIndependent) GTEST_SKIP() << "jobs run one at a time";
  const AllowedThreads allowed(4);
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  int nested = 0;
  RunJobs(
      2, [&](int, int threads) { EXPECT_EQ(threads, 2); },
      [&](int) { nested = omp_get_max_active_levels(); });
  EXPECT_GE(nested, 2);
  EXPECT_EQ(omp_get_max_active_levels(), 1);
  omp_set_max_active_levels(levels);
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

TEST(RunJobsTest, AFailureIsThrownAndStopsTheReportsFromItsJobOn) {
  const AllowedThreads allowed(4);
  const struct {
    const char* what;
    std::vector<int> failingJobs;
    int failingReport;  // -1: none
    const char* thrown;
    int reportsCalled;  // reports 0 .. reportsCalled - 1 were called
  } cases[] = {
      {"job 0", {0}, -1, "job 0", 0},
      {"job 3", {3}, -1, "job 3", 3},
      {"last job", {7}, -1, "job 7", 7},
      // Side by side, job 5 finishes, and fails, before job 4 does: the
      // failure of the earlier job is the one thrown.
      {"jobs 4 and 5", {4, 5}, -1, "job 4", 4},
      {"report 0", {}, 0, "report 0", 1},
      {"report 4", {}, 4, "report 4", 5},
      {"job 5 and report 4", {5}, 4, "report 4", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int count = 8;
    Jobs jobs(count, c.failingJobs, c.failingReport);
    std::string thrown;
    try {
      RunAll(count, jobs);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(jobs.Reports(), Sequence(0, c.reportsCalled));
    EXPECT_TRUE(jobs.ReportsAfterTheirJobs());
  }
}

// ---------------------------------------------------------------------------
// Ensembles and folds.

TEST(EnsembleScoresTest, MeanInDoublePrecisionAndCount) {
  // Per point: the models' scores, the label, the expected mean. The first two
  // points lose their small terms or overflow when summed in single precision.
  const struct {
    std::vector<float> scores;
    float label;
    float mean;
  } cases[] = {
      {{16777216.0f, 1.0f, 1.0f}, 1.0f, 5592406.0f},  // float sums give 5592405.5
      {{FLT_MAX, FLT_MAX, -FLT_MAX}, 1.0f, FLT_MAX / 3},
      {{0.5f, -0.5f, 0.0f}, 1.0f, 0.0f},  // exactly 0: wrong for either label
      {{-3.0f, 1.0f, -1.0f}, -1.0f, -1.0f},
      {{2.0f, 2.0f, 2.0f}, 0.0f, 2.0f},  // a label of 0 is never right
  };
  const int numPoints = sizeof cases / sizeof cases[0];
  std::vector<std::vector<float>> byModel(3, std::vector<float>(numPoints));
  std::vector<float> labels;
  for (int i = 0; i < numPoints; ++i) {
    for (int m = 0; m < 3; ++m) byModel[m][i] = cases[i].scores[m];
    labels.push_back(cases[i].label);
  }
  const float* models[3] = {byModel[0].data(), byModel[1].data(), byModel[2].data()};
  std::vector<float> mean(numPoints);
  EXPECT_EQ(EnsembleScores(models, 3, labels.data(), numPoints, mean.data()), 3);
  for (int i = 0; i < numPoints; ++i) EXPECT_EQ(mean[i], cases[i].mean) << "point " << i;

}

TEST(EnsembleScoresTest, OneModelIsThatModel) {
  const std::vector<float> scores = {-0.0f, 0.0f, 1.5e-40f, -7.25f, NAN, 3.0f};
  const std::vector<float> labels = {1, -1, 1, -1, 1, -1};
  const float* models[1] = {scores.data()};
  std::vector<float> mean(scores.size());
  EXPECT_EQ(EnsembleScores(models, 1, labels.data(), 6, mean.data()), 2);
  for (size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(Bits(mean[i]), Bits(scores[i])) << i;
}

std::vector<int> Folds(const std::vector<float>& labels, int numFolds, uint64_t seed = kFoldSeed) {
  std::vector<int> fold(labels.size(), -1);
  StratifiedFolds(labels.data(), static_cast<int>(labels.size()), numFolds, seed, fold.data());
  return fold;
}

// Labels with the classes interleaved in an irregular pattern; 0 and 2 count
// with -1 and +1.
std::vector<float> Labels(int negatives, int positives) {
  std::vector<float> labels;
  while (negatives + positives > 0) {
    const bool positive = positives > 0 && (negatives == 0 || labels.size() % 3 != 1);
    if (positive) {
      labels.push_back(positives % 4 == 0 ? 2.0f : 1.0f);
      --positives;
    } else {
      labels.push_back(negatives % 5 == 0 ? 0.0f : -1.0f);
      --negatives;
    }
  }
  return labels;
}

TEST(StratifiedFoldsTest, BalancedByClassAndSize) {
  const struct {
    int negatives, positives, folds;
  } cases[] = {{50, 50, 5}, {7, 23, 4}, {0, 9, 3}, {13, 0, 2}, {3, 2, 5}, {101, 58, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.negatives << " negatives, " << c.positives
                                    << " positives, " << c.folds << " folds");
    const std::vector<float> labels = Labels(c.negatives, c.positives);
    const std::vector<int> fold = Folds(labels, c.folds);
    std::vector<int> size(c.folds), positives(c.folds);
    for (size_t i = 0; i < fold.size(); ++i) {
      ASSERT_GE(fold[i], 0);
      ASSERT_LT(fold[i], c.folds);
      ++size[fold[i]];
      positives[fold[i]] += labels[i] > 0;
    }
    const auto spread = [](const std::vector<int>& v) {
      int lo = v[0], hi = v[0];
      for (int x : v) lo = std::min(lo, x), hi = std::max(hi, x);
      return hi - lo;
    };
    std::vector<int> negatives(c.folds);
    for (int f = 0; f < c.folds; ++f) negatives[f] = size[f] - positives[f];
    EXPECT_LE(spread(size), 1);
    EXPECT_LE(spread(positives), 1);
    EXPECT_LE(spread(negatives), 1);
    EXPECT_EQ(Folds(labels, c.folds), fold);
  }
}

// The assignment is part of what makes a search reproducible from one
// version and platform to the next: pinned for one small set.
TEST(StratifiedFoldsTest, FixedAssignmentForTheDefaultSeed) {
  const std::vector<float> labels = {1, -1, -1, 1, 1, -1, 1, 1, -1, -1, 1, 1};
  EXPECT_EQ(Folds(labels, 3), (std::vector<int>{0, 1, 1, 2, 1, 0, 2, 1, 0, 2, 2, 0}));
  EXPECT_NE(Folds(Labels(40, 40), 4, kFoldSeed + 1), Folds(Labels(40, 40), 4));
}

}  // namespace
