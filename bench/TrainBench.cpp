// Training on generated data sets of 200,000 points.
//
// Train/Iterations times calls of MaxIter = 100 from fresh random parameters
// and reports per_iter, the time of one training iteration (the call's time
// divided by 100; the call's set-up, the working copies and the permutation
// of the points, is a small part of it). batched:1 is the solver as shipped,
// batched:0 the same code with the point's dot products taken one at a time;
// the summary at the end gives their ratio. threads is the OpenMP team size
// the solver may use: 1, or the default (every processor, or
// OMP_NUM_THREADS).
//
// Train/Interleaved runs the two ways alternately within the same benchmark
// iterations, one thread, and reports their ratio, which is robust to the
// machine's speed changing between benchmarks.
//
// Train/Full is a whole training call with the trainer's default 15000
// iterations (one call per run; use --benchmark_repetitions for more).
//
// MACs counts the multiply-adds of the dot products of every batch point
// with every parameter row (2 numNodes + numLeaves - 1 rows), the work that
// every iteration does whatever the data. The row updates of the points
// whose margin is violated come on top and are not counted, since how many
// there are depends on the data and on the progress of training.
//
// All figures are wall-clock time. Every call draws from a fresh random
// stream seeded with 1 (the sequence of rand() after srand(1)), so repeated
// runs do identical work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <omp.h>

#include "BenchData.h"
#include "Points.h"
#include "Random.h"
#include "Records.h"
#include "Scoring.h"
#include "SolverTuning.h"
#include "TreeShape.h"

namespace {

using benchmark::Counter;
using wyrl_bench::Parameters;
using wyrl_bench::PointSet;

const int kTrainPoints = 200000;
const float kLambda = 0.01f;
const float kSigma = 1.0f;
#if SPARSE
const int kSparseValues = 1000;
const int kSparseNnz = 20;
#endif

// The shape of a benchmark: depth and values per point from its arguments.
struct Shape {
  int depth;
  int numValues;
  int nnz;
};

Shape ShapeOf(const benchmark::State& state) {
#if SPARSE
  return Shape{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
               static_cast<int>(state.range(2))};
#else
  return Shape{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0};
#endif
}

int ThreadsOf(const benchmark::State& state) {
  return static_cast<int>(state.range(SPARSE ? 3 : 2));
}

bool BatchedOf(const benchmark::State& state) {
  return state.range(SPARSE ? 4 : 3) != 0;
}

double DotMacsPerIteration(const PointSet& set, int numLeaves) {
  const int64_t numRows = wyrl::TreeShape::OfLeaves(numLeaves).AllRows();
  const int batchSize = static_cast<int>(std::sqrt(static_cast<float>(set.numPoints)));
  return static_cast<double>(batchSize) * numRows *
         wyrl::EntriesPerPoint(set.points.data(), set.numPoints, set.dim);
}

void Train(const PointSet& set, Parameters& p, int maxIter, bool batched) {
  wyrl::Settings settings;
  settings.depth = wyrl::TreeShape::OfLeaves(p.numLeaves).depth;
  settings.lW = settings.lTheta = settings.lThetaPrime = kLambda;
  settings.Sigma = kSigma;
  settings.MaxIter = maxIter;
  wyrl::RandomStream stream(1);
  wyrl::WYRLTrainWithDotPasses(wyrl_bench::DataOf(set), settings, p.W.data(), p.ThetaPrime.data(),
                               p.Theta.data(), stream, 0, batched);
}

bool SameParameters(const Parameters& a, const Parameters& b) {
  return a.W == b.W && a.Theta == b.Theta && a.ThetaPrime == b.ThetaPrime;
}

// Share of the training points whose score has their label's sign.
double Accuracy(const PointSet& set, const Parameters& p) {
  std::vector<float> scores(set.numPoints);
  const int correct =
      wyrl::WYRLEvaluate(wyrl_bench::TreeOf(p, kSigma), wyrl_bench::DataOf(set), scores.data());
  return static_cast<double>(correct) / set.numPoints;
}

void RunTraining(benchmark::State& state, int maxIter, bool checkOtherWay) {
  const Shape shape = ShapeOf(state);
  const bool batched = BatchedOf(state);
  omp_set_num_threads(ThreadsOf(state));
  const PointSet& set = wyrl_bench::SharedPointSet(kTrainPoints, shape.numValues, shape.nnz);
  const Parameters initial = wyrl_bench::MakeParameters(shape.depth, set.dim, 77);
  Parameters p = initial;
  for (auto _ : state) {
    state.PauseTiming();
    p = initial;
    state.ResumeTiming();
    Train(set, p, maxIter, batched);
  }
  if (checkOtherWay) {
    // Both ways of taking the dot products must train the same parameters.
    Parameters other = initial;
    Train(set, other, maxIter, !batched);
    if (!SameParameters(p, other)) {
      state.SkipWithError("batched and one-at-a-time training differ");
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations()) * maxIter;
  state.counters["per_iter"] = Counter(iterations, Counter::kIsRate | Counter::kInvert);
  state.counters["MACs"] =
      Counter(iterations * DotMacsPerIteration(set, p.numLeaves), Counter::kIsRate);
  state.counters["accuracy"] = Accuracy(set, p);
}

void BM_TrainIterations(benchmark::State& state) { RunTraining(state, 100, true); }

// Both ways of taking the dot products, 100 iterations each, alternately
// within every benchmark iteration (one thread), so that both see the same
// machine: reports batched_us and single_us per training iteration and
// speedup, their ratio.
void BM_TrainInterleaved(benchmark::State& state) {
  const Shape shape = ShapeOf(state);
  omp_set_num_threads(1);
  const int maxIter = 100;
  const PointSet& set = wyrl_bench::SharedPointSet(kTrainPoints, shape.numValues, shape.nnz);
  const Parameters initial = wyrl_bench::MakeParameters(shape.depth, set.dim, 77);
  Parameters p[2] = {initial, initial};
  double seconds[2] = {0.0, 0.0};  // batched, one at a time
  bool batchedFirst = true;
  for (auto _ : state) {
    for (int part = 0; part < 2; ++part) {
      const int way = (part == 0) == batchedFirst ? 0 : 1;
      p[way] = initial;
      const auto start = std::chrono::steady_clock::now();
      Train(set, p[way], maxIter, way == 0);
      seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    batchedFirst = !batchedFirst;
  }
  if (!SameParameters(p[0], p[1])) {
    state.SkipWithError("batched and one-at-a-time training differ");
    return;
  }
  const double iterations = static_cast<double>(state.iterations()) * maxIter;
  state.counters["batched_us"] = seconds[0] / iterations * 1e6;
  state.counters["single_us"] = seconds[1] / iterations * 1e6;
  state.counters["speedup"] = seconds[1] / seconds[0];
}

void BM_TrainFull(benchmark::State& state) { RunTraining(state, 15000, false); }

const int kAllThreads = wyrl_bench::DefaultTeamSize();

#if SPARSE
// D, values (features), nnz (stored values besides the constant 1),
// threads, batched.
void TrainArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "nnz", "threads", "batched"});
  for (int threads : {1, kAllThreads})
    for (int batched : {1, 0}) b->Args({3, kSparseValues, kSparseNnz, threads, batched});
  for (int batched : {1, 0}) b->Args({5, kSparseValues, kSparseNnz, 1, batched});
}
void FullArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "nnz", "threads", "batched"});
  for (int threads : {1, kAllThreads}) b->Args({3, kSparseValues, kSparseNnz, threads, 1});
}
void InterleavedArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "nnz"});
  for (int depth : {3, 5}) b->Args({depth, kSparseValues, kSparseNnz});
}
#else
// D, values per point (dim = values + 1), threads, batched.
void TrainArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "threads", "batched"});
  for (int threads : {1, kAllThreads})
    for (int batched : {1, 0}) b->Args({3, 20, threads, batched});
  for (int batched : {1, 0}) b->Args({5, 50, 1, batched});
  b->Args({6, 20, 1, 1});
}
void FullArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "threads", "batched"});
  for (int batched : {1, 0}) b->Args({3, 20, 1, batched});
  b->Args({3, 20, kAllThreads, 1});
  b->Args({5, 50, 1, 1});
  b->Args({6, 20, 1, 1});
}
// D, values per point.
void InterleavedArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values"})->Args({3, 20})->Args({5, 50});
}
#endif

BENCHMARK(BM_TrainIterations)->Name("Train/Iterations")->Apply(TrainArgs)
    ->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_TrainInterleaved)->Name("Train/Interleaved")->Apply(InterleavedArgs)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TrainFull)->Name("Train/Full")->Apply(FullArgs)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1);

}  // namespace
