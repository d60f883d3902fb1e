// The plain training routine (see ReferenceSolver.h): each step a loop over
// nodes or rows as the training is described, the tangents, square roots
// and powers from the C library, the dot products and row updates from the
// core's kernels one call at a time.
#include "ReferenceSolver.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Points.h"
#include "Training.h"

namespace wyrl {

template <typename Point>
void ReferencePathWeight(const Point& x, float* pathWeights, const float* Theta, float sharpness,
                         const TreeShape& shape) {
  const int dim = shape.dim;
  for (int n = 0; n < shape.numNodes; ++n) pathWeights[n] = 1.0f;
  for (int k = 0; k < shape.numInternal; ++k) {
    const float a = PointDot(x, Theta + static_cast<size_t>(k) * dim, dim);
    const float t = std::tanh(sharpness * a);
    const float left = static_cast<float>(1.0 + static_cast<double>(t));
    const float right = static_cast<float>(1.0 - static_cast<double>(t));
    pathWeights[2 * k + 1] = left * pathWeights[k] * 0.5f;
    pathWeights[2 * k + 2] = right * pathWeights[k] * 0.5f;
  }
}

template <typename Point>
void ReferenceGradTheta(const Point& x, double* routingGradient, const float* pathWeights,
                        const float* embeddings, const float* W, const float* Theta,
                        float sharpness, const TreeShape& shape) {
  const int dim = shape.dim;
  std::vector<float> t(shape.numInternal);
  for (int k = 0; k < shape.numInternal; ++k) {
    routingGradient[k] = 0.0;
    t[k] = std::tanh(sharpness * PointDot(x, Theta + static_cast<size_t>(k) * dim, dim));
  }
  for (int n = 0; n < shape.numNodes; ++n) {
    const float v =
        PointDot(x, W + static_cast<size_t>(n) * dim, dim) * (pathWeights[n] * embeddings[n]);
    for (int c = n; c > 0;) {
      const int p = (c - 1) / 2;
      const float s = (c % 2 == 1) ? 1.0f : -1.0f;
      routingGradient[p] =
          routingGradient[p] + static_cast<double>(s - t[p]) * static_cast<double>(v);
      c = p;
    }
  }
}

namespace {

// The matrices as they stood at the start of the iteration, which every
// batch point reads, and the working copies that take the shrink and the
// updates.
struct ReferenceRows {
  const float* W;
  const float* ThetaPrime;
  const float* Theta;
  std::vector<float> workW, workThetaPrime, workTheta;
};

// The sharpness of iteration i: re-estimated from 100 sampled routing
// projections when i mod 100 = 1, otherwise the previous one.
template <typename Point>
float ReferenceSharpness(const DataSet<Point>& data, const Settings& settings,
                         const TreeShape& shape, const float* Theta, int i, float previous,
                         RandomStream& stream, ReferenceCounts& counts) {
  if (i % 100 != 1) return previous;
  if (shape.numLeaves == 1) return 1.0f;
  float sum = 0.0f;
  for (int s = 0; s < 100; ++s) {
    const int r = stream.Next() % shape.numInternal;
    const int q = stream.Next() % data.numPoints;
    const float a = PointDot(data.points[q], Theta + static_cast<size_t>(r) * shape.dim, shape.dim);
    sum = sum + std::fabs(a);
  }
  const float mean = sum / 100.0f;
  const int e = i / (settings.MaxIter / 10);
  const float base = 0.1f / mean;
  const float candidate = static_cast<float>(std::pow(2.0, e) * static_cast<double>(base));
  if (std::isfinite(candidate)) return candidate;
  ++counts.sharpnessKept;
  return previous;
}

// The batch of an iteration: a partial Fisher-Yates pass over the first
// batchSize places of pointOrder, which carries over between iterations.
std::vector<int> ReferenceBatch(int batchSize, int numPoints, RandomStream& stream,
                                std::vector<int>& pointOrder) {
  std::vector<int> batch;
  for (int j = 0; j < batchSize; ++j) {
    const double u = static_cast<double>(stream.Next()) / stream.Max();
    const int idx = static_cast<int>(j + std::floor(u * (numPoints - 1 - j)));
    std::swap(pointOrder[j], pointOrder[idx]);
    batch.push_back(pointOrder[j]);
  }
  return batch;
}

struct ReferenceSteps {
  float W, Theta, ThetaPrime;
};

// One batch point x of label y and step factor yw (StepFactor: y times
// the point's weight): its score from the rows the iteration started from,
// and, when it violates the margin, its updates of the working copies, yw
// in the place of y; returns whether it contributed.
template <typename Point>
bool ReferencePointStep(const Point& x, float y, float yw, const Settings& settings,
                        const TreeShape& shape, float sharpness, ReferenceSteps step, float B,
                        ReferenceRows& rows) {
  const int dim = shape.dim, numNodes = shape.numNodes;
  std::vector<float> pathWeights(numNodes), embeddings(numNodes), nodeScores(numNodes);
  std::vector<double> routingGradient(shape.numInternal);
  auto row = [dim](auto* matrix, int n) { return matrix + static_cast<size_t>(n) * dim; };
  ReferencePathWeight(x, pathWeights.data(), rows.Theta, sharpness, shape);
  for (int n = 0; n < numNodes; ++n)
    embeddings[n] = std::tanh(PointDot(x, row(rows.ThetaPrime, n), dim) * settings.Sigma);
  float score = 0.0f;
  for (int n = 0; n < numNodes; ++n) {
    nodeScores[n] = PointDot(x, row(rows.W, n), dim);
    score = score + nodeScores[n] * (pathWeights[n] * embeddings[n]);
  }
  if (!(1.0f - score * y > 0)) return false;
  ReferenceGradTheta(x, routingGradient.data(), pathWeights.data(), embeddings.data(), rows.W,
                     rows.Theta, sharpness, shape);
  for (int n = 0; n < numNodes; ++n) {
    const float alpha = step.W * yw / B * pathWeights[n] * embeddings[n];
    PointAddScaled(x, row(rows.workW.data(), n), dim, alpha);
  }
  for (int n = 0; n < numNodes; ++n) {
    const float alpha = (1.0f - embeddings[n] * embeddings[n]) * yw * step.ThetaPrime / B *
                        pathWeights[n] * nodeScores[n];
    PointAddScaled(x, row(rows.workThetaPrime.data(), n), dim, alpha);
  }
  for (int k = 0; k < shape.numInternal; ++k) {
    const float alpha = step.Theta * yw / B * static_cast<float>(routingGradient[k]);
    PointAddScaled(x, row(rows.workTheta.data(), k), dim, alpha);
  }
  return true;
}

}  // namespace

template <typename Point>
void ReferenceTrain(const DataSet<Point>& data, const Settings& settings, float* W,
                    float* ThetaPrime, float* Theta, RandomStream& stream,
                    ReferenceCounts* counts) {
  const TreeShape shape = TreeShape::OfDepth(settings.depth, data.dim);
  ReferenceRows rows{W, ThetaPrime, Theta,
                     std::vector<float>(W, W + shape.Values(Matrix::W)),
                     std::vector<float>(ThetaPrime, ThetaPrime + shape.Values(Matrix::ThetaPrime)),
                     std::vector<float>(Theta, Theta + shape.Values(Matrix::Theta))};
  std::vector<int> pointOrder(data.numPoints);
  for (int p = 0; p < data.numPoints; ++p) pointOrder[p] = p;
  const int batchSize = static_cast<int>(std::sqrt(static_cast<float>(data.numPoints)));
  if (settings.MaxIter < 1) return;
  ReferenceCounts ignored;
  ReferenceCounts& seen = counts ? *counts : ignored;
  float sharpness = 1.0f;
  for (int i = 1; i <= settings.MaxIter; ++i) {
    sharpness = ReferenceSharpness(data, settings, shape, Theta, i, sharpness, stream, seen);
    const std::vector<int> batch = ReferenceBatch(batchSize, data.numPoints, stream, pointOrder);
    const float s = static_cast<float>(std::pow(static_cast<double>(i + 1), 0.5));
    const ReferenceSteps step{1.0f / (s * settings.lW), 1.0f / (s * settings.lTheta),
                              1.0f / (s * settings.lThetaPrime)};
    const float f = static_cast<float>(i) / static_cast<float>(i + 1);
    for (std::vector<float>* work : {&rows.workThetaPrime, &rows.workW, &rows.workTheta})
      ScaleVector(work->data(), work->data(), static_cast<int>(work->size()), f);
    const float B = static_cast<float>(batchSize);
    for (int k = 0; k < batchSize; ++k) {
      const int q = batch[k];
      const bool contributed = ReferencePointStep(data.points[q], data.labels[q],
                                                  StepFactor(data, q), settings, shape, sharpness,
                                                  step, B, rows);
      ++(contributed ? seen.contributing : seen.satisfied);
    }
    std::copy(rows.workW.begin(), rows.workW.end(), W);
    std::copy(rows.workThetaPrime.begin(), rows.workThetaPrime.end(), ThetaPrime);
    std::copy(rows.workTheta.begin(), rows.workTheta.end(), Theta);
  }
}

#define WYRL_REFERENCE_FOR(Point)                                                              \
  template void ReferencePathWeight<Point>(const Point&, float*, const float*, float,           \
                                           const TreeShape&);                                  \
  template void ReferenceGradTheta<Point>(const Point&, double*, const float*, const float*,    \
                                          const float*, const float*, float, const TreeShape&); \
  template void ReferenceTrain<Point>(const DataSet<Point>&, const Settings&, float*, float*,   \
                                      float*, RandomStream&, ReferenceCounts*);
WYRL_REFERENCE_FOR(DensePoint)
WYRL_REFERENCE_FOR(SparsePoint)
WYRL_REFERENCE_FOR(FeaturePoint)
#undef WYRL_REFERENCE_FOR

}  // namespace wyrl
