// Prediction: the hard walk from the root to one leaf.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "Points.h"
#include "Records.h"
#include "Scoring.h"
#include "SolverTuning.h"
#include "Tanh.h"
#include "Threads.h"
#include "TreeShape.h"

namespace wyrl {

namespace {

// Points walked side by side. Their walks are independent and all equally
// long, so taking them level by level lets the processor overlap one
// point's dot products with another's, and the next node is chosen by
// arithmetic rather than a branch that the routing makes unpredictable.
// The gates of the whole group are taken after the walks, in one pass of
// the tangent, whose vector kernels take them several at a time. Each
// point's own operations and their order are those of a walk on its own.
const int kWalkGroup = 4;

template <int P, typename Point>
int WalkGroup(const TreeView& model, const TreeShape& shape, const DataSet<Point>& data,
              float* scores, int first) {
  const int numInternal = shape.numInternal;
  const std::ptrdiff_t dim = model.dim;
  const float sigma = model.Sigma;
  Point x[P];
  std::ptrdiff_t k[P];
  // For each node on the paths, level by level: the gate's argument
  // Sigma * ThetaPrime_k.x, then the gate, and the node's score W_k.x.
  float gates[kMaxDepth + 1][P];
  float nodeScores[kMaxDepth + 1][P];
  for (int p = 0; p < P; ++p) {
    x[p] = data.points[first + p];
    k[p] = 0;
  }
  int levels = 0;
  for (; k[0] < numInternal; ++levels) {
    for (int p = 0; p < P; ++p) {
      const float* rows[3] = {model.ThetaPrime + k[p] * dim, model.W + k[p] * dim,
                              model.Theta + k[p] * dim};
      float dots[3];  // ThetaPrime_k.x, W_k.x, Theta_k.x
      PointDots<3>(x[p], rows, model.dim, dots);
      gates[levels][p] = sigma * dots[0];
      nodeScores[levels][p] = dots[1];
      k[p] = 2 * k[p] + 2 - (dots[2] > 0);
    }
  }
  for (int p = 0; p < P; ++p) {
    const float* leafRows[2] = {model.ThetaPrime + k[p] * dim, model.W + k[p] * dim};
    float dots[2];
    PointDots<2>(x[p], leafRows, model.dim, dots);
    gates[levels][p] = sigma * dots[0];
    nodeScores[levels][p] = dots[1];
  }
  ++levels;
  Tanh(&gates[0][0], &gates[0][0], levels * P);
  int correct = 0;
  for (int p = 0; p < P; ++p) {
    float score = 0.0f;
    for (int level = 0; level < levels; ++level)
      score = score + gates[level][p] * nodeScores[level][p];
    scores[first + p] = score;
    if (score * data.labels[first + p] > 0) ++correct;
  }
  return correct;
}

}  // namespace

double ScoringWorkPerPoint(const TreeView& tree, double entriesPerPoint) {
  const double depth = ShapeOf(tree).depth;
  return (3 * depth + 2) * (entriesPerPoint + team::kDotOverhead) + (depth + 1) * team::kGateCost;
}

int ScoringChunkRows(int numRows, int team, int mostRows) {
  const int64_t shares = team > 1 ? static_cast<int64_t>(team::kRangesPerThread) * team : 1;
  const int64_t rows = std::min<int64_t>(mostRows, (numRows + shares - 1) / shares);
  return static_cast<int>(std::max<int64_t>(kWalkGroup, (rows + kWalkGroup - 1) / kWalkGroup * kWalkGroup));
}

void ShareScoringWork(const ThreadPolicy& threads, int units, int step,
                      const std::function<void(int, int)>& work) {
  ShareIndependentWork(threads, units, step, nullptr, work);
}

namespace {

template <typename Point>
int Evaluate(const TreeView& tree, const DataSet<Point>& data, float* scores,
             const ThreadPolicy& threads, const TeamSchedule* teams) {
  const double entries = EntriesPerPoint(data.points, data.numPoints, data.dim);
  const int maxTeam =
      ScoringTeam(data.numPoints * ScoringWorkPerPoint(tree, entries), data.numPoints, threads);
  const TreeShape shape = ShapeOf(tree);
  const int numGroups = data.numPoints / kWalkGroup;
  // Every point is walked alike whoever walks it, and each range of groups
  // adds its count of correct signs once.
  std::atomic<int> correct{0};
  ShareIndependentWork(Within(threads, maxTeam), numGroups, team::kClockGroups, teams,
                       [&](int from, int to) {
    int found = 0;
    for (int g = from; g < to; ++g)
      found += WalkGroup<kWalkGroup>(tree, shape, data, scores, g * kWalkGroup);
    correct += found;
  });
  int rest = 0;
  for (int i = numGroups * kWalkGroup; i < data.numPoints; ++i)
    rest += WalkGroup<1>(tree, shape, data, scores, i);
  return correct + rest;
}

}  // namespace

template <typename Point>
int WYRLEvaluate(const TreeView& tree, const DataSet<Point>& data, float* scores,
                 const ThreadPolicy& threads) {
  return Evaluate(tree, data, scores, threads, nullptr);
}

template <typename Point>
int WYRLEvaluateWithTeams(const TreeView& tree, const DataSet<Point>& data, float* scores,
                          const ThreadPolicy& threads, const TeamSchedule& teams) {
  return Evaluate(tree, data, scores, threads, &teams);
}

#define WYRL_EVALUATOR_FOR(Point)                                                              \
  template int WYRLEvaluate<Point>(const TreeView&, const DataSet<Point>&, float*,             \
                                   const ThreadPolicy&);                                       \
  template int WYRLEvaluateWithTeams<Point>(const TreeView&, const DataSet<Point>&, float*,    \
                                            const ThreadPolicy&, const TeamSchedule&);
WYRL_EVALUATOR_FOR(DensePoint)
WYRL_EVALUATOR_FOR(SparsePoint)
WYRL_EVALUATOR_FOR(FeaturePoint)
#undef WYRL_EVALUATOR_FOR

}  // namespace wyrl
