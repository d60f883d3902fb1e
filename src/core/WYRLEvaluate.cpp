// Prediction: the hard walk from the root to one leaf.
#include <cmath>
#include <cstddef>

#include "Threads.h"
#include "Utils.h"

namespace {

// Cost of one dot product beyond its multiply-adds, and of one gate, in units
// of about one multiply-add.
const double kDotOverhead = 8;
const double kGateCost = 20;
// Work per thread below which another thread does not pay.
const double kMinWorkPerThread = 100000;

int PlanThreads(const WYRLModel& model) {
  const double depth = log2(static_cast<unsigned int>(model.numLeaves));
  const double perPoint = (3 * depth + 2) * (model.dim + kDotOverhead) + (depth + 1) * kGateCost;
  return TeamSize(model.numPoints * perPoint, kMinWorkPerThread, model.numPoints);
}

// Points walked side by side. Their walks are independent and all equally
// long, so taking them level by level lets the processor overlap one
// point's dot products and tanh with another's, and the next node is
// chosen by arithmetic rather than a branch that the routing makes
// unpredictable. Each point's own operations and their order are those of
// a walk on its own.
const int kWalkGroup = 4;

template <int P>
int WalkGroup(WYRLModel& model, int first) {
  const int numInternal = model.numLeaves - 1;
  const std::ptrdiff_t dim = model.dim;
  const float sigma = model.Sigma;
  Point x[P];
  float score[P];
  std::ptrdiff_t k[P];
  float dots[P][3];  // ThetaPrime_k.x, W_k.x, Theta_k.x
  for (int p = 0; p < P; ++p) {
    x[p] = model.data[first + p];
    score[p] = 0.0f;
    k[p] = 0;
  }
  while (k[0] < numInternal) {
    for (int p = 0; p < P; ++p) {
      const float* rows[3] = {model.ThetaPrime + k[p] * dim, model.W + k[p] * dim,
                              model.Theta + k[p] * dim};
      PointDots<3>(x[p], rows, model.dim, dots[p]);
    }
    for (int p = 0; p < P; ++p) {
      score[p] = score[p] + std::tanh(sigma * dots[p][0]) * dots[p][1];
      k[p] = 2 * k[p] + 2 - (dots[p][2] > 0);
    }
  }
  int correct = 0;
  for (int p = 0; p < P; ++p) {
    const float* leafRows[2] = {model.ThetaPrime + k[p] * dim, model.W + k[p] * dim};
    PointDots<2>(x[p], leafRows, model.dim, dots[p]);
  }
  for (int p = 0; p < P; ++p) {
    score[p] = score[p] + std::tanh(sigma * dots[p][0]) * dots[p][1];
    model.scores[first + p] = score[p];
    if (score[p] * model.labels[first + p] > 0) ++correct;
  }
  return correct;
}

}  // namespace

int WYRLEvaluate(WYRLModel& model) {
  [[maybe_unused]] const int numThreads = PlanThreads(model);
  const int numGroups = model.numPoints / kWalkGroup;
  int correct = 0;
#pragma omp parallel for schedule(static) reduction(+ : correct) num_threads(numThreads) \
    if (numThreads > 1)
  for (int g = 0; g < numGroups; ++g) correct += WalkGroup<kWalkGroup>(model, g * kWalkGroup);
  for (int i = numGroups * kWalkGroup; i < model.numPoints; ++i) correct += WalkGroup<1>(model, i);
  return correct;
}
