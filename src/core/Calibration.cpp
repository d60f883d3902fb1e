// Platt's sigmoids fitted to out-of-fold scores, and the class
// probabilities they give.
#include "Calibration.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "Folds.h"

namespace wyrl {

namespace {

// One point's share of the objective, the cross-entropy of target t against
// p = 1 / (1 + exp(z)), z = A f + B: log(1 + exp(z)) + (t - 1) z, written for
// z >= 0 as t z + log(1 + exp(-z)), so that exp never overflows.
double CrossEntropy(double z, double t) {
  return z >= 0 ? t * z + std::log1p(std::exp(-z)) : (t - 1.0) * z + std::log1p(std::exp(z));
}

// p = 1 / (1 + exp(z)) and q = 1 - p, each through exp of a value not above 0.
void Probabilities(double z, double& p, double& q) {
  const double e = std::exp(-std::fabs(z));
  const double small = e / (1.0 + e), large = 1.0 / (1.0 + e);
  p = z >= 0 ? small : large;
  q = z >= 0 ? large : small;
}

// The points' scores and targets, and the objective at a sigmoid.
struct SigmoidProblem {
  const float* scores;
  std::vector<double> targets;

  double Objective(const Sigmoid& s) const {
    double sum = 0.0;
    for (size_t i = 0; i < targets.size(); ++i)
      sum += CrossEntropy(s.A * scores[i] + s.B, targets[i]);
    return sum;
  }
};

}  // namespace

Sigmoid FitSigmoid(const float* scores, const float* labels, int numPoints) {
  double positives = 0.0, negatives = 0.0;
  for (int i = 0; i < numPoints; ++i) (labels[i] > 0 ? positives : negatives) += 1.0;
  const double high = (positives + 1.0) / (positives + 2.0);
  const double low = 1.0 / (negatives + 2.0);
  SigmoidProblem problem{scores, std::vector<double>(numPoints)};
  for (int i = 0; i < numPoints; ++i) problem.targets[i] = labels[i] > 0 ? high : low;

  Sigmoid s;
  s.B = std::log((negatives + 1.0) / (positives + 1.0));
  double value = problem.Objective(s);
  for (int iteration = 0; iteration < kSigmoidIterations; ++iteration) {
    // The gradient and the Hessian, its diagonal ridged.
    double hAA = kSigmoidRidge, hBB = kSigmoidRidge, hAB = 0.0, gA = 0.0, gB = 0.0;
    for (int i = 0; i < numPoints; ++i) {
      const double f = scores[i];
      double p, q;
      Probabilities(s.A * f + s.B, p, q);
      const double curvature = p * q, slope = problem.targets[i] - p;
      hAA += f * f * curvature;
      hBB += curvature;
      hAB += f * curvature;
      gA += f * slope;
      gB += slope;
    }
    if (std::fabs(gA) < kSigmoidTolerance && std::fabs(gB) < kSigmoidTolerance) break;
    // The Newton direction, then the longest step of 1, 1/2, 1/4, ... that
    // lowers the objective enough.
    const double det = hAA * hBB - hAB * hAB;
    const double dA = -(hBB * gA - hAB * gB) / det;
    const double dB = -(hAA * gB - hAB * gA) / det;
    const double fall = gA * dA + gB * dB;
    double step = 1.0;
    for (; step >= kSigmoidLeastStep; step /= 2.0) {
      const Sigmoid next{s.A + step * dA, s.B + step * dB};
      const double nextValue = problem.Objective(next);
      if (nextValue < value + kSigmoidDecrease * step * fall) {
        s = next;
        value = nextValue;
        break;
      }
    }
    if (step < kSigmoidLeastStep) break;  // no step lowers it: as good as it gets
  }
  return s;
}

double SigmoidProbability(double score, const Sigmoid& sigmoid) {
  double p, q;
  Probabilities(sigmoid.A * score + sigmoid.B, p, q);
  return p;
}

void ClassProbabilities(const float* scores, int numPoints, const Sigmoid* sigmoids,
                        int numClasses, double* probabilities) {
  for (int i = 0; i < numPoints; ++i) {
    double* out = probabilities + static_cast<ptrdiff_t>(i) * numClasses;
    if (numClasses == 2) {
      out[1] = SigmoidProbability(scores[i], sigmoids[0]);
      out[0] = 1.0 - out[1];
      continue;
    }
    double sum = 0.0;
    for (int k = 0; k < numClasses; ++k) {
      out[k] = SigmoidProbability(scores[static_cast<ptrdiff_t>(k) * numPoints + i], sigmoids[k]);
      sum += out[k];
    }
    for (int k = 0; k < numClasses; ++k) out[k] = sum > 0 ? out[k] / sum : 1.0 / numClasses;
  }
}

template <typename Point>
std::vector<float> OutOfFoldScores(const DataSet<Point>& data, const int* classes,
                                   int numClasses, const Settings& settings, unsigned seed,
                                   const ThreadPolicy& threads, Cancellation* cancel) {
  SearchData<Point> all;
  all.points = data.points;
  all.numPoints = data.numPoints;
  all.dim = data.dim;
  all.classes = classes;
  all.numClasses = numClasses;
  const int numFolds = std::min(kCalibrationFolds, data.numPoints);
  const std::vector<Fold<Point>> folds = MakeFolds(all, numFolds, data.weights);
  std::vector<std::vector<RandomStream>> streams;
  for (const Fold<Point>& fold : folds)
    streams.push_back(FoldStreams(fold, settings, data.dim, seed));
  const int tasks = TasksOf(numClasses);
  std::vector<float> scores(static_cast<size_t>(tasks) * data.numPoints);
  RunJobs(
      numFolds * tasks,
      [&](int job, int jobThreads) {
        const int f = job / tasks, t = job % tasks;
        const Fold<Point>& fold = folds[f];
        std::vector<float> means(fold.testRows.size());
        ScoreFoldTask(fold, t, settings, data.dim, streams[f], Within(threads, jobThreads),
                      cancel, means.data());
        float* taskScores = scores.data() + static_cast<size_t>(t) * data.numPoints;
        for (size_t i = 0; i < means.size(); ++i) taskScores[fold.testIndices[i]] = means[i];
      },
      [](int) {}, cancel, threads);
  return scores;
}

template <typename Point>
std::vector<Sigmoid> CalibrateSigmoids(const DataSet<Point>& data, const int* classes,
                                       int numClasses, const Settings& settings, unsigned seed,
                                       const ThreadPolicy& threads, Cancellation* cancel) {
  const std::vector<float> scores =
      OutOfFoldScores(data, classes, numClasses, settings, seed, threads, cancel);
  const int tasks = TasksOf(numClasses);
  std::vector<Sigmoid> sigmoids;
  const std::vector<float> labels = TaskTargets(classes, data.numPoints, numClasses);
  for (int t = 0; t < tasks; ++t) {
    const size_t row = static_cast<size_t>(t) * data.numPoints;
    sigmoids.push_back(FitSigmoid(scores.data() + row, labels.data() + row, data.numPoints));
  }
  return sigmoids;
}

template std::vector<float> OutOfFoldScores<DensePoint>(const DataSet<DensePoint>&, const int*,
                                                        int, const Settings&, unsigned,
                                                        const ThreadPolicy&, Cancellation*);
template std::vector<float> OutOfFoldScores<SparsePoint>(const DataSet<SparsePoint>&,
                                                         const int*, int, const Settings&,
                                                         unsigned, const ThreadPolicy&, Cancellation*);
template std::vector<float> OutOfFoldScores<FeaturePoint>(const DataSet<FeaturePoint>&,
                                                         const int*, int, const Settings&,
                                                         unsigned, const ThreadPolicy&, Cancellation*);
template std::vector<Sigmoid> CalibrateSigmoids<DensePoint>(const DataSet<DensePoint>&,
                                                            const int*, int, const Settings&,
                                                            unsigned, const ThreadPolicy&, Cancellation*);
template std::vector<Sigmoid> CalibrateSigmoids<SparsePoint>(const DataSet<SparsePoint>&,
                                                             const int*, int, const Settings&,
                                                             unsigned, const ThreadPolicy&, Cancellation*);
template std::vector<Sigmoid> CalibrateSigmoids<FeaturePoint>(const DataSet<FeaturePoint>&,
                                                             const int*, int, const Settings&,
                                                             unsigned, const ThreadPolicy&, Cancellation*);

}  // namespace wyrl
