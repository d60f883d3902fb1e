// Thread scaling: a full training run (200,000 points of 20 values, D = 3,
// the trainer's default 15000 iterations) and the scoring of 500,000 points
// by a D = 3 model, each at 1, 2, 4, 8 threads and at the default team size
// (OMP_NUM_THREADS, or every processor). The solver and the evaluator may use
// fewer threads than allowed when the work between two barriers is too
// small for more; the results are the same bytes for every thread count.
//
// vs_1_thread is the time at one thread divided by this time (one-thread runs
// come first); efficiency is speedup divided by the threads allowed.
//
// Scaling/Independent measures the machine rather than the solver: each
// thread does the arithmetic of a training batch point (its 37 dot products
// and 22 hyperbolic tangents) for its own 200,000 points, sharing nothing
// but the data. Its cores counter, the threads times the one-thread time
// over this time, is how many cores' worth of such work the machine gives
// that many busy threads: the bound for the speedup of one training.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include <omp.h>

#include "BenchData.h"
#include "Points.h"
#include "Random.h"
#include "Records.h"
#include "Scoring.h"
#include "Timing.h"
#include "Training.h"

namespace {

using benchmark::Counter;

const int kTrainPoints = 200000;
const int kScorePoints = 500000;
const int kValues = 20;
const int kDepth = 3;

// Seconds of the one-thread run of each benchmark, for the speedup.
std::map<int, double>& OneThreadSeconds() {
  static std::map<int, double> seconds;
  return seconds;
}

void ReportScaling(benchmark::State& state, int which, double seconds, int threads) {
  const double perRun = seconds / static_cast<double>(state.iterations());
  if (threads == 1) OneThreadSeconds()[which] = perRun;
  const auto one = OneThreadSeconds().find(which);
  if (one != OneThreadSeconds().end()) {
    state.counters["vs_1_thread"] = one->second / perRun;
    state.counters["efficiency"] = one->second / perRun / threads;
  }
  state.counters["threads"] = threads;
}

void BM_ScalingTrain(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  omp_set_num_threads(threads);
  const wyrl_bench::PointSet& set = wyrl_bench::SharedPointSet(kTrainPoints, kValues, kValues);
  const wyrl_bench::Parameters initial = wyrl_bench::MakeParameters(kDepth, set.dim, 77);
  wyrl::Settings settings;
  settings.depth = kDepth;
  settings.lW = settings.lTheta = settings.lThetaPrime = 0.01f;
  settings.Sigma = 1.0f;
  settings.MaxIter = 15000;
  double seconds = 0;
  for (auto _ : state) {
    wyrl_bench::Parameters p = initial;
    wyrl::RandomStream stream(1);
    const wyrl::ClockReading start = wyrl::ReadClock();
    wyrl::WYRLTrain(wyrl_bench::DataOf(set), settings, p.W.data(), p.ThetaPrime.data(),
                    p.Theta.data(), stream);
    const wyrl::ClockReading end = wyrl::ReadClock();
    seconds += wyrl::ElapsedMilliseconds(start, end) / 1000;
    state.SetIterationTime(wyrl::ElapsedMilliseconds(start, end) / 1000);
  }
  ReportScaling(state, 0, seconds, threads);
}

void BM_ScalingScore(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  omp_set_num_threads(threads);
  const wyrl_bench::PointSet& set = wyrl_bench::SharedPointSet(kScorePoints, kValues, kValues);
  const wyrl_bench::Parameters p = wyrl_bench::MakeParameters(kDepth, set.dim, 91);
  std::vector<float> scores(set.numPoints);
  const wyrl::TreeView tree = wyrl_bench::TreeOf(p, 1.0f);
  const wyrl::DataSet<wyrl_bench::Point> data = wyrl_bench::DataOf(set);
  double seconds = 0;
  for (auto _ : state) {
    const wyrl::ClockReading start = wyrl::ReadClock();
    benchmark::DoNotOptimize(wyrl::WYRLEvaluate(tree, data, scores.data()));
    const wyrl::ClockReading end = wyrl::ReadClock();
    seconds += wyrl::ElapsedMilliseconds(start, end) / 1000;
    state.SetIterationTime(wyrl::ElapsedMilliseconds(start, end) / 1000);
  }
  state.counters["per_point"] = Counter(static_cast<double>(state.iterations()) * set.numPoints,
                                        Counter::kIsRate | Counter::kInvert);
  ReportScaling(state, 1, seconds, threads);
}

// A batch point's arithmetic for every point, visited in a scattered order;
// returns a sum so that none of it can be left out.
float PointWork(const wyrl_bench::PointSet& set, const std::vector<const float*>& rows, int seed) {
  std::vector<float> dots(rows.size());
  float sum = 0.0f;
  for (int i = 0; i < set.numPoints; ++i) {
    const int point = static_cast<int>((static_cast<long long>(i) * 7919 + seed) % set.numPoints);
    wyrl::PointDotRows(set.points[point], rows.data(), static_cast<int>(rows.size()), set.dim,
                       dots.data());
    for (int r = 0; r < 22; ++r) sum += std::tanh(dots[r] * 0.1f);
  }
  return sum;
}

void BM_ScalingIndependent(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const wyrl_bench::PointSet& set = wyrl_bench::SharedPointSet(kTrainPoints, kValues, kValues);
  const wyrl_bench::Parameters p = wyrl_bench::MakeParameters(kDepth, set.dim, 77);
  std::vector<const float*> rows;  // W, ThetaPrime and Theta rows, as in training
  for (const std::vector<float>* m : {&p.W, &p.ThetaPrime, &p.Theta})
    for (size_t offset = 0; offset < m->size(); offset += set.dim) rows.push_back(m->data() + offset);
  double seconds = 0;
  for (auto _ : state) {
    std::vector<float> sums(threads);
    std::vector<std::thread> team;
    const wyrl::ClockReading start = wyrl::ReadClock();
    for (int t = 0; t < threads; ++t)
      team.emplace_back([&, t] { sums[t] = PointWork(set, rows, 1 + t); });
    for (std::thread& member : team) member.join();
    const wyrl::ClockReading end = wyrl::ReadClock();
    benchmark::DoNotOptimize(sums.data());
    seconds += wyrl::ElapsedMilliseconds(start, end) / 1000;
    state.SetIterationTime(wyrl::ElapsedMilliseconds(start, end) / 1000);
  }
  const double perRun = seconds / static_cast<double>(state.iterations());
  if (threads == 1) OneThreadSeconds()[2] = perRun;
  const auto one = OneThreadSeconds().find(2);
  if (one != OneThreadSeconds().end()) state.counters["cores"] = threads * one->second / perRun;
  state.counters["threads"] = threads;
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads"});
  for (int threads : {1, 2, 4, 8}) b->Arg(threads);
  const int all = wyrl_bench::DefaultTeamSize();
  if (all != 1 && all != 2 && all != 4 && all != 8) b->Arg(all);
}

BENCHMARK(BM_ScalingTrain)->Name("Scaling/Train")->Apply(ThreadArgs)->Iterations(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalingIndependent)->Name("Scaling/Independent")->Apply(ThreadArgs)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ScalingScore)->Name("Scaling/Score")->Apply(ThreadArgs)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
