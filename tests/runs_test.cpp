// The stratified folds of cross-validation and the ensemble mean of scores.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Runs.h"
#include "TestSupport.h"

namespace {

using wyrl_test::Bits;

TEST(EnsembleScoresTest, MeanInDoublePrecisionAndCount) {
  // Per point: the models' scores, the label, the expected mean. The first two
  // points lose their small terms or overflow when summed in single precision.
  const struct {
    std::vector<float> scores;
    float label;
    float mean;
  } cases[] = {
      {{16777216.0f, 1.0f, 1.0f}, 1.0f, 5592406.0f},  // float sums give 5592405.5
      {{FLT_MAX, FLT_MAX, -FLT_MAX}, 1.0f, FLT_MAX / 3},
      {{0.5f, -0.5f, 0.0f}, 1.0f, 0.0f},  // exactly 0: wrong for either label
      {{-3.0f, 1.0f, -1.0f}, -1.0f, -1.0f},
      {{2.0f, 2.0f, 2.0f}, 0.0f, 2.0f},  // a label of 0 is never right
  };
  const int numPoints = sizeof cases / sizeof cases[0];
  std::vector<std::vector<float>> byModel(3, std::vector<float>(numPoints));
  std::vector<float> labels;
  for (int i = 0; i < numPoints; ++i) {
    for (int m = 0; m < 3; ++m) byModel[m][i] = cases[i].scores[m];
    labels.push_back(cases[i].label);
  }
  const float* models[3] = {byModel[0].data(), byModel[1].data(), byModel[2].data()};
  std::vector<float> mean(numPoints);
  EXPECT_EQ(EnsembleScores(models, 3, labels.data(), numPoints, mean.data()), 3);
  for (int i = 0; i < numPoints; ++i) EXPECT_EQ(mean[i], cases[i].mean) << "point " << i;

}

TEST(EnsembleScoresTest, OneModelIsThatModel) {
  const std::vector<float> scores = {-0.0f, 0.0f, 1.5e-40f, -7.25f, NAN, 3.0f};
  const std::vector<float> labels = {1, -1, 1, -1, 1, -1};
  const float* models[1] = {scores.data()};
  std::vector<float> mean(scores.size());
  EXPECT_EQ(EnsembleScores(models, 1, labels.data(), 6, mean.data()), 2);
  for (size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(Bits(mean[i]), Bits(scores[i])) << i;
}

std::vector<int> Folds(const std::vector<float>& labels, int numFolds, uint64_t seed = kFoldSeed) {
  std::vector<int> fold(labels.size(), -1);
  StratifiedFolds(labels.data(), static_cast<int>(labels.size()), numFolds, seed, fold.data());
  return fold;
}

// Labels with the classes interleaved in an irregular pattern; 0 and 2 count
// with -1 and +1.
std::vector<float> Labels(int negatives, int positives) {
  std::vector<float> labels;
  while (negatives + positives > 0) {
    const bool positive = positives > 0 && (negatives == 0 || labels.size() % 3 != 1);
    if (positive) {
      labels.push_back(positives % 4 == 0 ? 2.0f : 1.0f);
      --positives;
    } else {
      labels.push_back(negatives % 5 == 0 ? 0.0f : -1.0f);
      --negatives;
    }
  }
  return labels;
}

TEST(StratifiedFoldsTest, BalancedByClassAndSize) {
  const struct {
    int negatives, positives, folds;
  } cases[] = {{50, 50, 5}, {7, 23, 4}, {0, 9, 3}, {13, 0, 2}, {3, 2, 5}, {101, 58, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.negatives << " negatives, " << c.positives
                                    << " positives, " << c.folds << " folds");
    const std::vector<float> labels = Labels(c.negatives, c.positives);
    const std::vector<int> fold = Folds(labels, c.folds);
    std::vector<int> size(c.folds), positives(c.folds);
    for (size_t i = 0; i < fold.size(); ++i) {
      ASSERT_GE(fold[i], 0);
      ASSERT_LT(fold[i], c.folds);
      ++size[fold[i]];
      positives[fold[i]] += labels[i] > 0;
    }
    const auto spread = [](const std::vector<int>& v) {
      int lo = v[0], hi = v[0];
      for (int x : v) lo = std::min(lo, x), hi = std::max(hi, x);
      return hi - lo;
    };
    std::vector<int> negatives(c.folds);
    for (int f = 0; f < c.folds; ++f) negatives[f] = size[f] - positives[f];
    EXPECT_LE(spread(size), 1);
    EXPECT_LE(spread(positives), 1);
    EXPECT_LE(spread(negatives), 1);
    EXPECT_EQ(Folds(labels, c.folds), fold);
  }
}

// The assignment is part of what makes a search reproducible from one
// version and platform to the next: pinned for one small set.
TEST(StratifiedFoldsTest, FixedAssignmentForTheDefaultSeed) {
  const std::vector<float> labels = {1, -1, -1, 1, 1, -1, 1, 1, -1, -1, 1, 1};
  EXPECT_EQ(Folds(labels, 3), (std::vector<int>{0, 1, 1, 2, 1, 0, 2, 1, 0, 2, 2, 0}));
  EXPECT_NE(Folds(Labels(40, 40), 4, kFoldSeed + 1), Folds(Labels(40, 40), 4));
}

}  // namespace
