// WYRLEvaluate: the hard walk from the root to one leaf, in the build's point
// type, on hand-made models whose leaf and score are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "Utils.h"

namespace {

// Points given as dense rows, held in the build's point type. The sparse
// build stores only the non-zero entries.
class Points {
 public:
  explicit Points(std::vector<std::vector<float>> rows) : rows_(std::move(rows)) {
    for (const std::vector<float>& row : rows_) {
      std::vector<std::pair<int, float>> stored;
      for (int j = 0; j < static_cast<int>(row.size()); ++j)
        if (!SPARSE || row[j] != 0.0f) stored.push_back({j, row[j]});
      entries_.push_back(stored);
    }
#if SPARSE
    for (const auto& stored : entries_) {
      indices_.emplace_back();
      values_.emplace_back();
      for (const auto& e : stored) {
        indices_.back().push_back(e.first);
        values_.back().push_back(e.second);
      }
    }
    for (size_t i = 0; i < rows_.size(); ++i)
      points_.push_back(SparseRow{static_cast<int>(values_[i].size()), values_[i].data(),
                                  indices_[i].data()});
#else
    for (std::vector<float>& row : rows_) points_.push_back(row.data());
#endif
  }
  Point* data() { return points_.data(); }
  int size() const { return static_cast<int>(rows_.size()); }
  // The entries that the build's kernel visits, in its order.
  const std::vector<std::pair<int, float>>& Entries(int i) const { return entries_[i]; }

 private:
  std::vector<std::vector<float>> rows_;
  std::vector<std::vector<std::pair<int, float>>> entries_;
#if SPARSE
  std::vector<std::vector<int>> indices_;
  std::vector<std::vector<float>> values_;
#endif
  std::vector<Point> points_;
};

struct Tree {
  int numLeaves;
  int dim;
  float Sigma;
  std::vector<float> W, ThetaPrime, Theta;  // rows in node order
};

struct Scored {
  int correct;
  std::vector<float> scores;
};

Scored Evaluate(Tree& tree, Points& points, std::vector<float> labels) {
  std::vector<float> scores(points.size(), -99.0f);
  WYRLModel model = WYRLModel();
  model.numLeaves = tree.numLeaves;
  model.dim = tree.dim;
  model.Sigma = tree.Sigma;
  model.numPoints = points.size();
  model.data = points.data();
  model.labels = labels.data();
  model.W = tree.W.data();
  model.ThetaPrime = tree.ThetaPrime.data();
  model.Theta = tree.Theta.data();
  model.scores = scores.data();
  const int correct = WYRLEvaluate(model);
  return Scored{correct, scores};
}

// A plain scalar dot product in the kernels' order: four partial sums over
// blocks of four entries, combined left to right, then the rest one by one.
float ReferenceDot(const std::vector<std::pair<int, float>>& x, const float* w) {
  const size_t blocks = x.size() / 4 * 4;
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t j = 0; j < blocks; ++j) s[j % 4] += x[j].second * w[x[j].first];
  float total = ((s[0] + s[1]) + s[2]) + s[3];
  for (size_t j = blocks; j < x.size(); ++j) total += x[j].second * w[x[j].first];
  return total;
}

float ReferenceScore(const Tree& t, const std::vector<std::pair<int, float>>& x) {
  float score = 0.0f;
  int k = 0;
  for (;;) {
    const float gate = tanhf(t.Sigma * ReferenceDot(x, &t.ThetaPrime[k * t.dim]));
    score = score + gate * ReferenceDot(x, &t.W[k * t.dim]);
    if (k >= t.numLeaves - 1) return score;
    k = ReferenceDot(x, &t.Theta[k * t.dim]) > 0.0f ? 2 * k + 1 : 2 * k + 2;
  }
}

// Depth 2 over (x0, x1, 1): the root routes on x0, both inner nodes on x1.
// Inner nodes contribute nothing; leaf k contributes the value kLeafValue[k]
// (its gate is tanh(20) = 1 in single precision).
const float kLeafValue[7] = {0, 0, 0, 3, -4, 5, -6};

Tree DepthTwoTree() {
  Tree t{4, 3, 20.0f, {}, {}, {1, 0, 0, 0, 1, 0, 0, 1, 0}};
  for (int k = 0; k < 7; ++k) {
    const bool leaf = k >= 3;
    t.W.insert(t.W.end(), {0, 0, kLeafValue[k]});
    t.ThetaPrime.insert(t.ThetaPrime.end(), {0, 0, leaf ? 1.0f : 0.0f});
  }
  return t;
}

TEST(EvaluateTest, DepthZeroIsOneGatedLinearScore) {
  Tree t{1, 3, 0.5f, {1, 2, 0.5f}, {2, 0, 0}, {}};
  Points points({{1, 0.25f, 1}, {-1, 1, 1}, {0, -0.25f, 1}, {2, -1, 1}});
  const Scored r = Evaluate(t, points, {1, 1, -1, 1});
  EXPECT_EQ(r.scores, (std::vector<float>{std::tanh(1.0f) * 2.0f, std::tanh(-1.0f) * 1.5f, 0.0f,
                                          std::tanh(2.0f) * 0.5f}));
  EXPECT_EQ(r.correct, 2);  // the score of exactly 0 counts for neither label
}

TEST(EvaluateTest, DepthTwoReachesTheLeafOfTheSigns) {
  Tree t = DepthTwoTree();
  // A routing value of exactly 0 (or -0) is not positive: the walk goes right.
  const struct {
    float x0, x1;
    int leaf;
  } walks[] = {{1, 1, 3},  {1, -1, 4}, {-1, 1, 5}, {-1, -1, 6},
               {0, 1, 5},  {1, 0, 4},  {0, 0, 6},  {-0.0f, 2, 5}};
  std::vector<std::vector<float>> rows;
  for (const auto& w : walks) rows.push_back({w.x0, w.x1, 1});
  Points points(rows);
  const Scored r = Evaluate(t, points, std::vector<float>(rows.size(), 1.0f));
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(r.scores[i], kLeafValue[walks[i].leaf]) << "point " << i;

  // A routing value that is not a number goes right too.
  t.Theta[0] = std::numeric_limits<float>::quiet_NaN();
  Points right({{1, 1, 1}, {1, -1, 1}});
  EXPECT_EQ(Evaluate(t, right, {1, 1}).scores, (std::vector<float>{5, -6}));
}

TEST(EvaluateTest, CountsByTheSignOfScoreTimesLabel) {
  Tree t = DepthTwoTree();
  Points points({{1, 1, 1}, {1, -1, 1}, {-1, 1, 1}, {-1, -1, 1}});  // scores 3, -4, 5, -6
  EXPECT_EQ(Evaluate(t, points, {0, -0.5f, 2.5f, 3}).correct, 2);
  EXPECT_EQ(Evaluate(t, points, {1, -1, 1, -1}).correct, 4);
  EXPECT_EQ(Evaluate(t, points, {-1, 1, -1, 1}).correct, 0);
}

TEST(EvaluateTest, SigmaZeroScoresEveryPointZero) {
  Tree t = DepthTwoTree();
  t.Sigma = 0.0f;
  Points points({{1, 1, 1}, {1, -1, 1}, {-1, 1, 1}, {-1, -1, 1}});
  const Scored r = Evaluate(t, points, {1, -1, 1, -1});
  EXPECT_EQ(r.scores, std::vector<float>(4, 0.0f));
  EXPECT_EQ(r.correct, 0);
}

TEST(EvaluateTest, NoPointsWritesNothing) {
  Tree t = DepthTwoTree();
  float sentinel = -99.0f;
  WYRLModel model = WYRLModel();
  model.numLeaves = t.numLeaves;
  model.dim = t.dim;
  model.Sigma = t.Sigma;
  model.W = t.W.data();
  model.ThetaPrime = t.ThetaPrime.data();
  model.Theta = t.Theta.data();
  model.scores = &sentinel;
  EXPECT_EQ(WYRLEvaluate(model), 0);
  EXPECT_EQ(sentinel, -99.0f);
}

// Every score bit for bit as the scalar walk gives it, over depths and
// lengths around the four-wide blocks, with zero entries and all-zero points.
TEST(EvaluateTest, MatchesScalarReferenceBitForBit) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (int depth : {0, 1, 2, 3, 5}) {
    for (int dim : {1, 3, 4, 5, 8, 13, 20}) {
      const int numLeaves = 1 << depth;
      Tree t{numLeaves, dim, 0.75f, {}, {}, {}};
      for (int i = 0; i < (2 * numLeaves - 1) * dim; ++i) {
        t.W.push_back(uniform(generator));
        t.ThetaPrime.push_back(uniform(generator));
      }
      for (int i = 0; i < (numLeaves - 1) * dim; ++i) t.Theta.push_back(uniform(generator));
      std::vector<std::vector<float>> rows(40, std::vector<float>(dim, 0.0f));
      std::vector<float> labels;
      for (size_t i = 1; i < rows.size(); ++i)  // row 0 stays all zero
        for (float& v : rows[i]) v = uniform(generator) < -0.4f ? 0.0f : 3.0f * uniform(generator);
      for (size_t i = 0; i < rows.size(); ++i) labels.push_back(i % 3 == 0 ? -1.0f : 1.0f);
      Points points(rows);
      const Scored r = Evaluate(t, points, labels);
      int correct = 0;
      for (int i = 0; i < points.size(); ++i) {
        const float expected = ReferenceScore(t, points.Entries(i));
        EXPECT_EQ(std::memcmp(&expected, &r.scores[i], sizeof expected), 0)
            << "depth " << depth << " dim " << dim << " point " << i << ": " << expected
            << " vs " << r.scores[i];
        if (expected * labels[i] > 0.0f) ++correct;
      }
      EXPECT_EQ(r.correct, correct) << "depth " << depth << " dim " << dim;
    }
  }
}

}  // namespace
