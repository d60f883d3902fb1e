// Prediction: WYRLEvaluate on 200,000 generated points with random
// parameters (the random routing hyperplanes send the points down varied
// paths), reporting per_point, nanoseconds per point, and MACs, the
// multiply-adds of the 3D + 2 dot products per second. Evaluate/Walk runs
// with an OpenMP team of 1 thread and of the default size (threads: every
// processor, or OMP_NUM_THREADS).
//
// Two references, measured in the same run with the same model and data:
//   Evaluate/BareArithmetic  the arithmetic of one point alone: the 3D + 2
//       dot products along one root-to-leaf path, taken a node a pass as the
//       evaluator does, the D + 1 tanhf calls and the running score, for
//       the first 64 points in turn (so they stay in cache). Nothing else:
//       no walk, no loads from a large data set.
//   Evaluate/FixedPath  the evaluator's loop over the whole data set, with
//       the path taken from the bits of the point's index instead of the
//       sign of Theta_k . x: the same arithmetic and memory traffic, without
//       the dependence of each node's loads on the previous node's result.
// Both are single-threaded. Evaluate/Interleaved runs WYRLEvaluate (one
// thread) and BareArithmetic over as many points alternately in the same
// iterations and reports their ratio, which is robust to the machine's
// speed changing between benchmarks. All figures are wall-clock time. The
// summary at the end gives Walk with one thread over each reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <set>
#include <vector>

#include <omp.h>

#include "BenchData.h"
#include "Points.h"
#include "Records.h"
#include "Scoring.h"

namespace {

using benchmark::Counter;
using wyrl_bench::Parameters;
using wyrl_bench::Point;
using wyrl_bench::PointSet;

const int kEvalPoints = 200000;
const float kSigma = 1.0f;

// The data set, the tree over the parameters and the scores, all views of
// the arrays held here or by the shared set.
struct EvalInput {
  const PointSet* set;
  Parameters params;
  std::vector<float> scores;
  wyrl::DataSet<Point> data;
  wyrl::TreeView tree;
};

// Arguments: D, values per point (dim = values + 1) and, in the sparse
// build, the stored values per point besides the constant 1.
EvalInput MakeInput(const benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const int numValues = static_cast<int>(state.range(1));
  const int nnz = SPARSE ? static_cast<int>(state.range(2)) : 0;
  EvalInput in;
  in.set = &wyrl_bench::SharedPointSet(kEvalPoints, numValues, nnz);
  in.params = wyrl_bench::MakeParameters(depth, in.set->dim, 1000 + depth);
  in.scores.assign(in.set->numPoints, 0.0f);
  in.data = wyrl_bench::DataOf(*in.set);
  in.tree = wyrl_bench::TreeOf(in.params, kSigma);
  return in;
}

void SetCounters(benchmark::State& state, const EvalInput& in, double pointsPerIteration) {
  const int depth = static_cast<int>(state.range(0));
  const double points = pointsPerIteration * static_cast<double>(state.iterations());
  state.counters["per_point"] = Counter(points, Counter::kIsRate | Counter::kInvert);
  const double entries = wyrl::EntriesPerPoint(in.data.points, in.data.numPoints, in.data.dim);
  state.counters["MACs"] = Counter(points * (3 * depth + 2) * entries, Counter::kIsRate);
}

// Leaves reached by the hard walk, to show that the routing is varied.
int LeavesReached(const EvalInput& in) {
  const int numInternal = wyrl::ShapeOf(in.tree).numInternal;
  const std::ptrdiff_t dim = in.tree.dim;
  std::set<int> leaves;
  for (int i = 0; i < in.data.numPoints; ++i) {
    int k = 0;
    while (k < numInternal)
      k = wyrl::PointDot(in.data.points[i], in.tree.Theta + k * dim, in.tree.dim) > 0 ? 2 * k + 1
                                                                                      : 2 * k + 2;
    leaves.insert(k);
  }
  return static_cast<int>(leaves.size());
}

void BM_EvaluateWalk(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(SPARSE ? 3 : 2)));
  EvalInput in = MakeInput(state);
  for (auto _ : state) {
    int correct = wyrl::WYRLEvaluate(in.tree, in.data, in.scores.data());
    benchmark::DoNotOptimize(correct);
    benchmark::ClobberMemory();
  }
  SetCounters(state, in, in.data.numPoints);
  state.counters["leaves"] = LeavesReached(in);
}

// The evaluator's loop with a path known in advance. The routing values are
// still computed and compared, so that no dot product is dead code.
int EvaluateFixedPath(const wyrl::TreeView& tree, const wyrl::DataSet<Point>& data,
                      float* scores) {
  const int numInternal = wyrl::ShapeOf(tree).numInternal;
  const std::ptrdiff_t dim = tree.dim;
  const float sigma = tree.Sigma;
  int correct = 0;
  int positive = 0;
  for (int i = 0; i < data.numPoints; ++i) {
    const Point x = data.points[i];
    float score = 0.0f;
    int k = 0;
    float dots[3];
    for (int level = 0; k < numInternal; ++level) {
      const float* rows[3] = {tree.ThetaPrime + k * dim, tree.W + k * dim, tree.Theta + k * dim};
      wyrl::PointDots<3>(x, rows, tree.dim, dots);
      score = score + std::tanh(sigma * dots[0]) * dots[1];
      positive += dots[2] > 0;
      k = ((i >> level) & 1) ? 2 * k + 1 : 2 * k + 2;
    }
    const float* leafRows[2] = {tree.ThetaPrime + k * dim, tree.W + k * dim};
    wyrl::PointDots<2>(x, leafRows, tree.dim, dots);
    score = score + std::tanh(sigma * dots[0]) * dots[1];
    scores[i] = score;
    if (score * data.labels[i] > 0) ++correct;
  }
  return correct + (positive & 1);
}

void BM_EvaluateFixedPath(benchmark::State& state) {
  EvalInput in = MakeInput(state);
  for (auto _ : state) {
    int correct = EvaluateFixedPath(in.tree, in.data, in.scores.data());
    benchmark::DoNotOptimize(correct);
    benchmark::ClobberMemory();
  }
  SetCounters(state, in, in.data.numPoints);
}

// The leftmost path of a tree of the given depth: nodes 0, 1, 3, ... and
// the first leaf.
std::vector<std::ptrdiff_t> LeftmostPath(int depth) {
  std::vector<std::ptrdiff_t> path;
  for (std::ptrdiff_t k = 0, level = 0; level <= depth; ++level, k = 2 * k + 1) path.push_back(k);
  return path;
}

// The bare arithmetic of one point: the evaluator's dot products and tanh
// along a path known in advance, and the running score.
float BarePoint(const wyrl::TreeView& m, const std::ptrdiff_t* path, int depth, Point x) {
  const std::ptrdiff_t dim = m.dim;
  float score = 0.0f;
  float dots[3];
  for (int level = 0; level < depth; ++level) {
    const std::ptrdiff_t k = path[level];
    const float* rows[3] = {m.ThetaPrime + k * dim, m.W + k * dim, m.Theta + k * dim};
    wyrl::PointDots<3>(x, rows, m.dim, dots);
    score = score + std::tanh(m.Sigma * dots[0]) * dots[1];
    benchmark::DoNotOptimize(dots[2]);
  }
  const std::ptrdiff_t leaf = path[depth];
  const float* leafRows[2] = {m.ThetaPrime + leaf * dim, m.W + leaf * dim};
  wyrl::PointDots<2>(x, leafRows, m.dim, dots);
  return score + std::tanh(m.Sigma * dots[0]) * dots[1];
}

const int kBareCycle = 64;

void BM_EvaluateBareArithmetic(benchmark::State& state) {
  EvalInput in = MakeInput(state);
  const wyrl::TreeView& m = in.tree;
  const int numPoints = in.data.numPoints;
  const int depth = static_cast<int>(state.range(0));
  const std::vector<std::ptrdiff_t> path = LeftmostPath(depth);
  const int cycle = numPoints < kBareCycle ? numPoints : kBareCycle;
  for (auto _ : state) {
    for (int i = 0; i < cycle; ++i) {
      float score = BarePoint(m, path.data(), depth, in.data.points[i]);
      benchmark::DoNotOptimize(score);
    }
  }
  SetCounters(state, in, cycle);
}

// WYRLEvaluate with one thread and the bare arithmetic of as many points,
// alternately within every iteration, so that both see the same machine
// (other work on it, clock changes): reports walk_ns and bare_ns per point
// and their ratio.
void BM_EvaluateInterleaved(benchmark::State& state) {
  omp_set_num_threads(1);
  EvalInput in = MakeInput(state);
  const wyrl::TreeView& m = in.tree;
  const int numPoints = in.data.numPoints;
  const int depth = static_cast<int>(state.range(0));
  const std::vector<std::ptrdiff_t> path = LeftmostPath(depth);
  const int cycle = numPoints < kBareCycle ? numPoints : kBareCycle;
  double walkSeconds = 0.0, bareSeconds = 0.0;
  bool walkFirst = true;
  for (auto _ : state) {
    for (int part = 0; part < 2; ++part) {
      const auto start = std::chrono::steady_clock::now();
      if ((part == 0) == walkFirst) {
        int correct = wyrl::WYRLEvaluate(in.tree, in.data, in.scores.data());
        benchmark::DoNotOptimize(correct);
        walkSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      } else {
        for (int i = 0, j = 0; i < numPoints; ++i) {
          float score = BarePoint(m, path.data(), depth, in.data.points[j]);
          benchmark::DoNotOptimize(score);
          if (++j == cycle) j = 0;
        }
        bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    walkFirst = !walkFirst;
  }
  const double points = static_cast<double>(numPoints) * static_cast<double>(state.iterations());
  state.counters["walk_ns"] = walkSeconds / points * 1e9;
  state.counters["bare_ns"] = bareSeconds / points * 1e9;
  state.counters["ratio"] = walkSeconds / bareSeconds;
}

#if SPARSE
const int kSparseValues = 1000;
// D, values (features), nnz (stored values besides the constant 1).
void EvalArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "nnz"});
  for (int depth : {1, 3, 6})
    for (int nnz : {20, 100}) b->Args({depth, kSparseValues, nnz});
}
void WalkArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "nnz", "threads"});
  for (int threads : {1, wyrl_bench::DefaultTeamSize()})
    for (int depth : {1, 3, 6})
      for (int nnz : {20, 100}) b->Args({depth, kSparseValues, nnz, threads});
}
#else
// D, values per point (dim = values + 1).
void EvalArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values"});
  for (int depth : {1, 3, 6})
    for (int values : {2, 20, 100}) b->Args({depth, values});
}
void WalkArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"D", "values", "threads"});
  for (int threads : {1, wyrl_bench::DefaultTeamSize()})
    for (int depth : {1, 3, 6})
      for (int values : {2, 20, 100}) b->Args({depth, values, threads});
}
#endif

BENCHMARK(BM_EvaluateWalk)->Name("Evaluate/Walk")->Apply(WalkArgs)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EvaluateFixedPath)->Name("Evaluate/FixedPath")->Apply(EvalArgs)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvaluateBareArithmetic)->Name("Evaluate/BareArithmetic")->Apply(EvalArgs)
    ->UseRealTime();
BENCHMARK(BM_EvaluateInterleaved)->Name("Evaluate/Interleaved")->Apply(EvalArgs)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
