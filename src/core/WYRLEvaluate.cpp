// Prediction: the hard walk from the root to one leaf.
#include <cmath>
#include <cstddef>

#include "Utils.h"

namespace {

// Below this many multiply-adds in all, a team of threads does not pay.
const double kParallelWork = 200000;

}  // namespace

int WYRLEvaluate(WYRLModel& model) {
  const int numInternal = model.numLeaves - 1;
  const std::ptrdiff_t dim = model.dim;
  const float sigma = model.Sigma;
  [[maybe_unused]] const double work = static_cast<double>(model.numPoints) * model.dim *
                      (3.0 * log2(static_cast<unsigned int>(model.numLeaves)) + 2.0);
  int correct = 0;
#pragma omp parallel for schedule(static) reduction(+ : correct) if (work >= kParallelWork)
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
