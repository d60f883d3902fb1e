// Probabilities: Platt's sigmoid fit on hand cases and against a direct
// minimisation, its stable evaluation, the class probabilities, and the
// out-of-fold scores of the calibration's cross-validation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Calibration.h"
#include "Scoring.h"
#include "TestSupport.h"

namespace {

using wyrl::Sigmoid;
using wyrl::SigmoidProbability;
using wyrl_test::Bits;
using wyrl_test::Point;
using wyrl_test::PointSet;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fit's objective and gradient, written out plainly in long double
// from the definition: the targets (N+ + 1) / (N+ + 2) and 1 / (N- + 2),
// p = 1 / (1 + exp(A f + B)), the cross-entropy summed over the points.
struct Objective {
  std::vector<float> scores, labels;

  long double Target(size_t i) const {
    long double positives = 0, negatives = 0;
    for (float l : labels) (l > 0 ? positives : negatives) += 1;
    return labels[i] > 0 ? (positives + 1) / (positives + 2) : 1 / (negatives + 2);
  }
  long double Value(long double a, long double b) const {
    long double sum = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
      const long double p = 1 / (1 + std::exp(a * scores[i] + b)), t = Target(i);
      sum -= t * std::log(p) + (1 - t) * std::log(1 - p);
    }
    return sum;
  }
  // The gradient's parts: d/dA and d/dB.
  void Gradient(long double a, long double b, long double& gA, long double& gB) const {
    gA = gB = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
      const long double p = 1 / (1 + std::exp(a * scores[i] + b)), slope = Target(i) - p;
      gA += scores[i] * slope;
      gB += slope;
    }
  }
};

struct FitCase {
  const char* what;
  std::vector<float> scores, labels;
  double a, b;             // the expected A and B exactly; NaN: not checked
  double at, probability;  // the expected probability at score `at`; NaN: not checked
};

std::vector<FitCase> FitCases() {
  return {
      {"no points", {}, {}, 0.0, 0.0, 0.0, 0.5},
      {"every label +1: the prior, A = 0", {-1, 0, 2, 5}, {1, 1, 1, 1}, 0.0, std::log(1.0 / 5.0),
       3.0, 5.0 / 6.0},
      {"every label -1", {-1, 0, 2}, {-1, -1, -1}, 0.0, std::log(4.0), 0.0, 1.0 / 5.0},
      // Scores that separate the labels would drive plain maximum
      // likelihood to an infinite slope; the targets keep it finite.
      {"separable", {-3, -2, -1, 1, 2, 3}, {-1, -1, -1, 1, 1, 1}, kNaN, kNaN, 0.0, 0.5},
      // All scores tied: only A f + B counts, and it gives every point the
      // mean target, (3 * 4/5 + 2 * 1/4) / 5.
      {"every score tied", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1, -1, -1}, kNaN, kNaN, 0.5,
       (3 * 0.8 + 2 * 0.25) / 5},
      {"tied at 0", {0, 0, 0, 0}, {1, -1, -1, -1}, kNaN, kNaN, 0.0, (2.0 / 3 + 3 * 0.2) / 4},
      {"ties across the labels", {-1, -1, 0, 0, 0, 0, 1, 1}, {-1, -1, -1, 1, -1, 1, 1, 1}, kNaN,
       kNaN, 0.0, 0.5},
  };
}

TEST(FitSigmoidTest, HandCasesReachAFiniteMinimum) {
  for (const FitCase& c : FitCases()) {
    SCOPED_TRACE(c.what);
    const Sigmoid s = wyrl::FitSigmoid(c.scores.data(), c.labels.data(),
                                       static_cast<int>(c.scores.size()));
    ASSERT_TRUE(std::isfinite(s.A) && std::isfinite(s.B));
    long double gA, gB;
    Objective{c.scores, c.labels}.Gradient(s.A, s.B, gA, gB);
    EXPECT_LT(std::fabs(static_cast<double>(gA)), wyrl::kSigmoidTolerance);
    EXPECT_LT(std::fabs(static_cast<double>(gB)), wyrl::kSigmoidTolerance);
    if (!std::isnan(c.a)) {
      EXPECT_EQ(s.A, c.a);
    }
    if (!std::isnan(c.b)) {
      EXPECT_DOUBLE_EQ(s.B, c.b);
    }
    if (!std::isnan(c.probability)) {
      EXPECT_NEAR(SigmoidProbability(c.at, s), c.probability, 1e-6);
    }
  }
  const FitCase separable = FitCases()[3];
  const Sigmoid s = wyrl::FitSigmoid(separable.scores.data(), separable.labels.data(), 6);
  // Larger scores mean +1; the labels are symmetric, and so is the sigmoid.
  EXPECT_LT(s.A, 0.0);
  EXPECT_GT(SigmoidProbability(1.0, s), 0.5);
  EXPECT_NEAR(SigmoidProbability(-3.0, s), 1.0 - SigmoidProbability(3.0, s), 1e-12);
}

// A direct minimisation of the objective in long double, independent of
// Newton's method: a pattern search that tries a step in each direction
// of each parameter, moves where the objective falls, and halves the steps
// where it falls nowhere.
void MinimiseDirectly(const Objective& objective, long double& a, long double& b) {
  a = 0;
  b = 0;
  long double value = objective.Value(a, b), step = 4;
  while (step > 1e-9L) {
    bool moved = false;
    for (int d = 0; d < 4; ++d) {
      const long double na = a + (d == 0 ? step : d == 1 ? -step : 0);
      const long double nb = b + (d == 2 ? step : d == 3 ? -step : 0);
      const long double v = objective.Value(na, nb);
      if (v < value) {
        a = na;
        b = nb;
        value = v;
        moved = true;
      }
    }
    if (!moved) step /= 2;
  }
}

TEST(FitSigmoidTest, RandomScoresReachTheDirectMinimum) {
  // (points, share of +1, how far apart the classes' scores lie, scale)
  struct Draw {
    int n;
    double positive, apart, scale;
  };
  const Draw draws[] = {{40, 0.5, 1.0, 1.0}, {200, 0.2, 2.0, 3.0}, {150, 0.7, 0.2, 0.5},
                        {120, 0.5, 6.0, 10.0}};
  std::mt19937 generator(7);
  for (const Draw& d : draws) {
    SCOPED_TRACE(d.n);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    Objective objective;
    for (int i = 0; i < d.n; ++i) {
      const bool plus = uniform(generator) < d.positive;
      objective.labels.push_back(plus ? 1.0f : -1.0f);
      objective.scores.push_back(
          static_cast<float>(d.scale * (normal(generator) + (plus ? d.apart : -d.apart) / 2)));
    }
    const Sigmoid s = wyrl::FitSigmoid(objective.scores.data(), objective.labels.data(), d.n);
    long double a, b, gA, gB;
    MinimiseDirectly(objective, a, b);
    objective.Gradient(s.A, s.B, gA, gB);
    EXPECT_LT(std::fabs(static_cast<double>(gA)), wyrl::kSigmoidTolerance);
    EXPECT_LT(std::fabs(static_cast<double>(gB)), wyrl::kSigmoidTolerance);
    EXPECT_LE(objective.Value(s.A, s.B), objective.Value(a, b) + 1e-9L);
    EXPECT_NEAR(s.A, static_cast<double>(a), 1e-5);
    EXPECT_NEAR(s.B, static_cast<double>(b), 1e-5);
  }
}

TEST(SigmoidProbabilityTest, StableForEveryScore) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double score;
    Sigmoid sigmoid;
    double expected;
  };
  const Case cases[] = {
      {0.0, {-2.0, 0.0}, 0.5},       {1e300, {-2.0, 0.0}, 1.0},    {-1e300, {-2.0, 0.0}, 0.0},
      {inf, {-1.0, 3.0}, 1.0},       {-inf, {-1.0, 3.0}, 0.0},     {800.0, {1.0, 0.0}, 0.0},
      {1.0, {-1.0, 0.0}, 1.0 / (1.0 + std::exp(-1.0))},           {kNaN, {-1.0, 0.0}, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    const double p = SigmoidProbability(c.score, c.sigmoid);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(p));
    } else {
      EXPECT_DOUBLE_EQ(p, c.expected);
    }
  }
  // Near 0 in either direction the probability is the plain formula's.
  for (double z = -30; z <= 30; z += 0.75)
    EXPECT_NEAR(SigmoidProbability(z, {1.0, 0.0}), 1.0 / (1.0 + std::exp(z)), 1e-16);
}

TEST(ClassProbabilitiesTest, TwoClassesAndNormalisedOneAgainstTheRest) {
  // Two classes: one row of scores, one sigmoid; class 1 the sigmoid's.
  const std::vector<float> two = {-1.0f, 0.0f, 2.0f};
  const Sigmoid one[] = {{-1.5, 0.25}};
  std::vector<double> p(6);
  wyrl::ClassProbabilities(two.data(), 3, one, 2, p.data());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bits(p[2 * i + 1]), Bits(SigmoidProbability(two[i], one[0])));
    EXPECT_EQ(p[2 * i], 1.0 - p[2 * i + 1]);
  }
  // Three classes, two points; the second point's scores are so far on the
  // side of the rest that every sigmoid gives 0.
  const std::vector<float> three = {1.0f, -1e30f, -0.5f, -1e30f, 0.25f, -1e30f};  // [class][point]
  const Sigmoid sigmoids[] = {{-1.0, 0.0}, {-2.0, 0.5}, {-0.5, -0.1}};
  std::vector<double> q(6);
  wyrl::ClassProbabilities(three.data(), 2, sigmoids, 3, q.data());
  double sum = 0;
  for (int k = 0; k < 3; ++k) sum += SigmoidProbability(three[2 * k], sigmoids[k]);
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(q[k], SigmoidProbability(three[2 * k], sigmoids[k]) / sum);
    EXPECT_EQ(q[3 + k], 1.0 / 3);
  }
  EXPECT_NEAR(q[0] + q[1] + q[2], 1.0, 1e-15);
}

// Three overlapping blobs of points in the plane (with the constant 1),
// their classes and the points' labels for two classes (class 1 as +1).
struct Blobs {
  explicit Blobs(int n) : rows(Rows(n)), points(rows) {}
  static std::vector<std::vector<float>> Rows(int n) {
    std::mt19937 generator(3);
    std::normal_distribution<float> normal(0.0f, 0.6f);
    std::vector<std::vector<float>> r;
    for (int i = 0; i < n; ++i) {
      const float cx = i % 3 == 0 ? -1.0f : i % 3 == 1 ? 1.0f : 0.0f;
      const float cy = i % 3 == 2 ? 1.2f : 0.0f;
      r.push_back({cx + normal(generator), cy + normal(generator), 1.0f});
    }
    return r;
  }
  std::vector<int> Classes(int numClasses) const {
    std::vector<int> c;
    for (size_t i = 0; i < rows.size(); ++i) c.push_back(static_cast<int>(i % numClasses));
    return c;
  }
  std::vector<std::vector<float>> rows;
  PointSet points;
};

wyrl::Settings SmallSettings(int runs) {
  wyrl::Settings s;
  s.lW = s.lTheta = s.lThetaPrime = 0.01f;
  s.Sigma = 1.0f;
  s.depth = 2;
  s.MaxIter = 200;
  s.NRun = runs;
  return s;
}

// The out-of-fold scores are those of WYRLTrain and WYRLPredict -E 1 run by
// hand on each fold: trained on the rest with the streams of the runs (and
// the weights of its points, when the data has them), scored on the fold,
// the runs' mean taken.
TEST(OutOfFoldScoresTest, EachFoldTrainedOnTheRestAsWYRLTrainWould) {
  const Blobs blobs(61);
  // Weights of every kind: 0, below 1, 1 and above, apart from the classes.
  std::vector<float> weights;
  for (int i = 0; i < 61; ++i) weights.push_back(0.75f * static_cast<float>(i % 5));
  const struct {
    int numClasses;
    bool weighted;
  } cases[] = {{2, false}, {3, false}, {2, true}, {3, true}};
  for (const auto& c : cases) {
    const int numClasses = c.numClasses;
    SCOPED_TRACE(std::to_string(numClasses) + (c.weighted ? " classes, weighted" : " classes"));
    const std::vector<int> classes = blobs.Classes(numClasses);
    const wyrl::Settings settings = SmallSettings(2);
    const std::vector<float> unused(61, 1.0f);
    wyrl::DataSet<Point> data = blobs.points.data(unused);
    const std::vector<float> plain =
        wyrl::OutOfFoldScores(data, classes.data(), numClasses, settings, 4);
    if (c.weighted) data.weights = weights.data();
    const std::vector<float> scores =
        wyrl::OutOfFoldScores(data, classes.data(), numClasses, settings, 4);
    const int tasks = wyrl::TasksOf(numClasses);
    ASSERT_EQ(scores.size(), static_cast<size_t>(tasks * 61));
    EXPECT_EQ(scores != plain, c.weighted);

    std::vector<int> fold(61);
    wyrl::StratifiedClassFolds(classes.data(), 61, numClasses, wyrl::kCalibrationFolds,
                               wyrl::kFoldSeed, fold.data());
    for (int f = 0; f < wyrl::kCalibrationFolds; ++f) {
      std::vector<Point> rest, held;
      std::vector<float> restWeights;
      std::vector<int> heldAt;
      for (int i = 0; i < 61; ++i) {
        (fold[i] == f ? held : rest).push_back(data.points[i]);
        if (fold[i] == f) heldAt.push_back(i);
        else restWeights.push_back(weights[i]);
      }
      for (int t = 0; t < tasks; ++t) {
        std::vector<float> restLabels, heldLabels;
        for (int i = 0; i < 61; ++i) {
          const bool plus = numClasses == 2 ? classes[i] == 1 : classes[i] == t;
          (fold[i] == f ? heldLabels : restLabels).push_back(plus ? 1.0f : -1.0f);
        }
        const wyrl::DataSet<Point> train{rest.data(), restLabels.data(),
                                         static_cast<int>(rest.size()), data.dim,
                                         c.weighted ? restWeights.data() : nullptr};
        const wyrl::DataSet<Point> test{held.data(), heldLabels.data(),
                                        static_cast<int>(held.size()), data.dim};
        std::vector<std::vector<float>> runScores;
        for (wyrl::RandomStream stream :
             wyrl::RunStreams(settings, train.numPoints, data.dim, 4)) {
          double ms;
          const wyrl::Model model = wyrl::TrainRun(train, settings, stream, &ms);
          runScores.emplace_back(held.size());
          wyrl::WYRLEvaluate(wyrl::ViewOf(model), test, runScores.back().data());
        }
        const float* runs[] = {runScores[0].data(), runScores[1].data()};
        std::vector<float> mean(held.size());
        wyrl::EnsembleScores(runs, 2, heldLabels.data(), test.numPoints, mean.data());
        for (size_t i = 0; i < held.size(); ++i)
          ASSERT_EQ(Bits(scores[t * 61 + heldAt[i]]), Bits(mean[i]))
              << "fold " << f << ", task " << t << ", point " << heldAt[i];
      }
    }
  }
}

TEST(CalibrateSigmoidsTest, TheSameForAnyThreadCountAndFittedToTheOutOfFoldScores) {
  const Blobs blobs(90);
  const std::vector<int> classes = blobs.Classes(3);
  const std::vector<float> unused(90, 1.0f);
  const wyrl::DataSet<Point> data = blobs.points.data(unused);
  const wyrl::Settings settings = SmallSettings(1);
  const std::vector<float> scores = wyrl::OutOfFoldScores(data, classes.data(), 3, settings, 1);
  const std::vector<Sigmoid> reference =
      wyrl::CalibrateSigmoids(data, classes.data(), 3, settings, 1, 1);
  ASSERT_EQ(reference.size(), 3u);
  for (int t = 0; t < 3; ++t) {
    std::vector<float> labels;
    for (int c : classes) labels.push_back(c == t ? 1.0f : -1.0f);
    const Sigmoid s = wyrl::FitSigmoid(scores.data() + t * 90, labels.data(), 90);
    EXPECT_EQ(Bits(s.A), Bits(reference[t].A));
    EXPECT_EQ(Bits(s.B), Bits(reference[t].B));
    EXPECT_LT(s.A, 0.0);
  }
  for (int threads : {2, 3, 8}) {
    for (int limit : {0, 2}) {
      const wyrl_test::AllowedThreads allowed(threads);
      const std::vector<Sigmoid> again =
          wyrl::CalibrateSigmoids(data, classes.data(), 3, settings, 1, limit);
      for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(Bits(again[t].A), Bits(reference[t].A)) << threads << " threads";
        EXPECT_EQ(Bits(again[t].B), Bits(reference[t].B)) << threads << " threads";
      }
    }
  }
}

TEST(CalibrateSigmoidsTest, ACancellationStopsIt) {
  const Blobs blobs(30);
  const std::vector<int> classes = blobs.Classes(2);
  const std::vector<float> unused(30, 1.0f);
  wyrl::Cancellation cancel([] { return true; });
  wyrl::Settings settings = SmallSettings(1);
  settings.MaxIter = 100000;
  EXPECT_THROW(wyrl::CalibrateSigmoids(blobs.points.data(unused), classes.data(), 2, settings, 1,
                                       0, &cancel),
               wyrl::Cancelled);
}

}  // namespace
