// The random draws of a training's iterations: what one iteration draws,
// in the one fixed order of draws from the run's stream, and where its
// points are when a data source gives them (see RowFeed.h). Included by
// the solver's sources alone (see SolverProblem.h).
#ifndef WYRL_SOLVER_DRAWS_H
#define WYRL_SOLVER_DRAWS_H

#include <cmath>
#include <utility>
#include <vector>

#include "Kernels.h"
#include "Random.h"
#include "Records.h"
#include "SolverProblem.h"

namespace wyrl {
namespace {

const int kSharpnessSamples = 100;

// The random draws of one iteration.
struct Draws {
  std::vector<int> sampleNodes;   // sharpness samples, when the iteration has them
  std::vector<int> samplePoints;
  std::vector<int> batch;
  std::vector<int> partners;  // the batch draws: pointOrder[j] goes with pointOrder[partners[j]]
  // From a data source: the batch's points, labels, step factors and
  // bounds (PointBoundOf's) by batch position, and the sharpness samples'
  // points; empty otherwise.
  std::vector<FeaturePoint> rows, sampleRows;
  std::vector<float> labels, factors, bounds;
};

// Room for the draws of one iteration of a training.
template <typename Point>
Draws DrawsFor(const TrainingProblem<Point>& p) {
  Draws d;
  d.sampleNodes.resize(kSharpnessSamples);
  d.samplePoints.resize(kSharpnessSamples);
  d.batch.resize(p.batchSize);
  d.partners.resize(p.batchSize);
  return d;
}

// Draws what iteration i consumes, in the order: 100 (node, point) pairs when
// the sharpness is re-estimated, then the batch by a partial Fisher-Yates
// pass over the permutation that carries over between iterations.
template <typename Point>
void DrawIteration(const TrainingProblem<Point>& p, int i, RandomStream& stream,
                   std::vector<int>& pointOrder, Draws& draws) {
  if (i % 100 == 1 && p.shape.numLeaves > 1) {
    for (int s = 0; s < kSharpnessSamples; ++s) {
      draws.sampleNodes[s] = stream.Next() % p.shape.numInternal;
      draws.samplePoints[s] = stream.Next() % p.numPoints;
    }
  }
  // The draws do not depend on the permutation, so they are all taken first,
  // each partner's place fetched into the cache ahead of its exchange; the
  // exchanges then follow in the same order.
  const double largest = stream.Max();
  for (int j = 0; j < p.batchSize; ++j) {
    const double u = static_cast<double>(stream.Next()) / largest;
    const int idx = static_cast<int>(j + std::floor(u * (p.numPoints - 1 - j)));
    draws.partners[j] = idx;
    CachePrefetch(pointOrder.data() + idx);
  }
  for (int j = 0; j < p.batchSize; ++j) {
    std::swap(pointOrder[j], pointOrder[draws.partners[j]]);
    draws.batch[j] = pointOrder[j];
  }
}

}  // namespace
}  // namespace wyrl

#endif  // WYRL_SOLVER_DRAWS_H
