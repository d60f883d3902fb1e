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

}  // namespace

int WYRLEvaluate(WYRLModel& model) {
  const int numInternal = model.numLeaves - 1;
  const std::ptrdiff_t dim = model.dim;
  const float sigma = model.Sigma;
  const int numThreads = PlanThreads(model);
  int correct = 0;
#pragma omp parallel for schedule(static) reduction(+ : correct) num_threads(numThreads) \
    if (numThreads > 1)
  for (int i = 0; i < model.numPoints; ++i) {
    const Point x = model.data[i];
    float score = 0.0f;
    int k = 0;
    float dots[3];  // ThetaPrime_k.x, W_k.x, Theta_k.x
    while (k < numInternal) {
      const float* rows[3] = {model.ThetaPrime + k * dim, model.W + k * dim, model.Theta + k * dim};
      PointDots<3>(x, rows, model.dim, dots);
      score = score + std::tanh(sigma * dots[0]) * dots[1];
      k = dots[2] > 0 ? 2 * k + 1 : 2 * k + 2;
    }
    const float* leafRows[2] = {model.ThetaPrime + k * dim, model.W + k * dim};
    PointDots<2>(x, leafRows, model.dim, dots);
    score = score + std::tanh(sigma * dots[0]) * dots[1];
    model.scores[i] = score;
    if (score * model.labels[i] > 0) ++correct;
  }
  return correct;
}
