// Training: mini-batch stochastic sub-gradient descent on the hinge loss of
// the soft tree score sum_n (W_n.x) * pathWeights[n] * tanh(Sigma * ThetaPrime_n.x).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "SolverTuning.h"
#include "Utils.h"

void PathWeight(const float* routingTanh, float* pathWeights, int numNodes) {
  std::fill(pathWeights, pathWeights + numNodes, 1.0f);
  // Parents come before their children, so each parent is final when read.
  const int numInternal = (numNodes + 1) / 2 - 1;
  for (int k = 0; k < numInternal; ++k) {
    const float t = routingTanh[k];
    pathWeights[2 * k + 1] = static_cast<float>(1.0 + t) * pathWeights[k] * 0.5f;
    pathWeights[2 * k + 2] = static_cast<float>(1.0 - t) * pathWeights[k] * 0.5f;
  }
}

void GradTheta(const float* routingTanh, double* routingGradient, const float* pathWeights,
               const float* embeddings, const float* nodeScores, int numLeaves) {
  const int numNodes = 2 * numLeaves - 1;
  std::fill(routingGradient, routingGradient + (numLeaves - 1), 0.0);
  // The root lies below no internal node and contributes nothing.
  for (int n = 1; n < numNodes; ++n) {
    const float v = nodeScores[n] * (pathWeights[n] * embeddings[n]);
    for (int c = n; c > 0;) {
      const int p = (c - 1) / 2;
      const float side = (c % 2 == 1) ? 1.0f : -1.0f;
      routingGradient[p] = routingGradient[p] + static_cast<double>(side - routingTanh[p]) * v;
      c = p;
    }
  }
}

namespace {

// Routing sharpness from 100 sampled projections |Theta_r . x_q|, scaled so
// that their mean becomes 0.1 * 2^exponent. Samples that are all zero would
// make it unbounded; the previous sharpness then stays.
float EstimateSharpness(const Point* rows, const float* Theta, int numLeaves, int numPoints,
                        int dim, int exponent, float previous) {
  float sum = 0.0f;
  for (int s = 0; s < 100; ++s) {
    const int r = std::rand() % (numLeaves - 1);
    const int q = std::rand() % numPoints;
    sum = sum + std::fabs(PointDot(rows[q], Theta + static_cast<std::ptrdiff_t>(r) * dim, dim));
  }
  const float mean = sum / 100.0f;
  const float sharpness = std::ldexp(0.1f / mean, exponent);
  return std::isfinite(sharpness) ? sharpness : previous;
}

// Per-call scratch of the solver, sized once.
struct Scratch {
  std::vector<const float*> rowPointers;  // W rows, ThetaPrime rows, Theta rows
  std::vector<float> dots;                // the point's dot products with those rows
  std::vector<float> routingTanh;
  std::vector<float> pathWeights;
  std::vector<float> embeddings;
  std::vector<double> routingGradient;
};

}  // namespace

void WYRLTrainWithDotPasses(const Point* rows, const float* labels, float* W, float* Theta,
                            float* ThetaPrime, int numLeaves, float lW, float lTheta,
                            float lThetaPrime, float Sigma, int MaxIter, int numPoints, int dim,
                            bool batchedDots) {
  const int numNodes = 2 * numLeaves - 1;
  const int numInternal = numLeaves - 1;
  const std::ptrdiff_t rowLength = dim;
  const int nodeSize = static_cast<int>(NodeMatrixSize(numLeaves, dim));
  const int routingSize = static_cast<int>(RoutingMatrixSize(numLeaves, dim));

  std::vector<float> workW(W, W + nodeSize);
  std::vector<float> workTheta(Theta, Theta + routingSize);
  std::vector<float> workThetaPrime(ThetaPrime, ThetaPrime + nodeSize);
  std::vector<int> pointOrder(numPoints);
  std::iota(pointOrder.begin(), pointOrder.end(), 0);
  const int batchSize = static_cast<int>(std::sqrt(static_cast<float>(numPoints)));
  if (MaxIter < 1) return;

  // Every quantity of a batch point is computed from the parameters as they
  // stood at the start of the iteration (the argument arrays); the updates go
  // to the working copies, which are copied back at the end of the iteration.
  Scratch scratch;
  const int numRows = 2 * numNodes + numInternal;
  scratch.rowPointers.resize(numRows);
  for (int n = 0; n < numNodes; ++n) {
    scratch.rowPointers[n] = W + n * rowLength;
    scratch.rowPointers[numNodes + n] = ThetaPrime + n * rowLength;
  }
  for (int k = 0; k < numInternal; ++k) scratch.rowPointers[2 * numNodes + k] = Theta + k * rowLength;
  scratch.dots.resize(numRows);
  scratch.routingTanh.resize(numInternal);
  scratch.pathWeights.resize(numNodes);
  scratch.embeddings.resize(numNodes);
  scratch.routingGradient.resize(numInternal);
  const float* nodeScores = scratch.dots.data();
  const float* embeddingDots = nodeScores + numNodes;
  const float* routingDots = embeddingDots + numNodes;
  float* routingTanh = scratch.routingTanh.data();
  float* pathWeights = scratch.pathWeights.data();
  float* embeddings = scratch.embeddings.data();
  double* routingGradient = scratch.routingGradient.data();
  std::vector<int> batch(batchSize);
  const float batchScale = static_cast<float>(batchSize);

  float sharpness = 1.0f;
  for (int i = 1; i <= MaxIter; ++i) {
    if (i % 100 == 1 && numLeaves > 1)
      sharpness = EstimateSharpness(rows, Theta, numLeaves, numPoints, dim, i / (MaxIter / 10),
                                    sharpness);

    for (int j = 0; j < batchSize; ++j) {
      const double u = static_cast<double>(std::rand()) / RAND_MAX;
      const int idx = static_cast<int>(j + std::floor(u * (numPoints - 1 - j)));
      std::swap(pointOrder[j], pointOrder[idx]);
      batch[j] = pointOrder[j];
    }

    const float s = static_cast<float>(std::pow(static_cast<double>(i + 1), 0.5));
    const float stepW = 1.0f / (s * lW);
    const float stepTheta = 1.0f / (s * lTheta);
    const float stepThetaPrime = 1.0f / (s * lThetaPrime);

    const float shrink = static_cast<float>(i) / static_cast<float>(i + 1);
    ScaleVector(workThetaPrime.data(), shrink, nodeSize);
    ScaleVector(workW.data(), shrink, nodeSize);
    ScaleVector(workTheta.data(), shrink, routingSize);

    for (int b = 0; b < batchSize; ++b) {
      const Point x = rows[batch[b]];
      const float y = labels[batch[b]];
      if (batchedDots) {
        PointDotRows(x, scratch.rowPointers.data(), numRows, dim, scratch.dots.data());
      } else {
        for (int r = 0; r < numRows; ++r) scratch.dots[r] = PointDot(x, scratch.rowPointers[r], dim);
      }
      for (int k = 0; k < numInternal; ++k) routingTanh[k] = std::tanh(sharpness * routingDots[k]);
      PathWeight(routingTanh, pathWeights, numNodes);
      float score = 0.0f;
      for (int n = 0; n < numNodes; ++n) {
        embeddings[n] = std::tanh(embeddingDots[n] * Sigma);
        score = score + nodeScores[n] * (pathWeights[n] * embeddings[n]);
      }
      if (!(1.0f - score * y > 0)) continue;

      GradTheta(routingTanh, routingGradient, pathWeights, embeddings, nodeScores, numLeaves);
      const float wScale = stepW * y / batchScale;
      for (int n = 0; n < numNodes; ++n) {
        const float alpha = wScale * pathWeights[n] * embeddings[n];
        PointAddScaled(x, workW.data() + n * rowLength, dim, alpha);
      }
      for (int n = 0; n < numNodes; ++n) {
        const float alpha = (1.0f - embeddings[n] * embeddings[n]) * y * stepThetaPrime /
                            batchScale * pathWeights[n] * nodeScores[n];
        PointAddScaled(x, workThetaPrime.data() + n * rowLength, dim, alpha);
      }
      const float thetaScale = stepTheta * y / batchScale;
      for (int k = 0; k < numInternal; ++k) {
        const float alpha = thetaScale * static_cast<float>(routingGradient[k]);
        PointAddScaled(x, workTheta.data() + k * rowLength, dim, alpha);
      }
    }

    std::copy(workW.begin(), workW.end(), W);
    std::copy(workThetaPrime.begin(), workThetaPrime.end(), ThetaPrime);
    std::copy(workTheta.begin(), workTheta.end(), Theta);
  }
}

void WYRLTrain(const Point* rows, const float* labels, float* W, float* Theta, float* ThetaPrime,
               int numLeaves, float lW, float lTheta, float lThetaPrime, float Sigma, int MaxIter,
               int numPoints, int dim) {
  WYRLTrainWithDotPasses(rows, labels, W, Theta, ThetaPrime, numLeaves, lW, lTheta, lThetaPrime,
                         Sigma, MaxIter, numPoints, dim, true);
}
