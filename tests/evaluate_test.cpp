// WYRLEvaluate: the hard walk from the root to one leaf, in the build's point
// type, on hand-made models whose leaf and score are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "Records.h"
#include "Scoring.h"
#include "SolverTuning.h"
#include "TestSupport.h"
#include "TreeShape.h"

namespace {

using wyrl::TreeView;
using wyrl::WYRLEvaluate;
using wyrl_test::Point;
using Points = wyrl_test::PointSet;

struct Tree {
  int numLeaves;
  int dim;
  float Sigma;
  std::vector<float> W, ThetaPrime, Theta;  // rows in node order

  TreeView View() const {
    return TreeView{numLeaves, dim, Sigma, W.data(), ThetaPrime.data(), Theta.data()};
  }
};

struct Scored {
  int correct;
  std::vector<float> scores;
};

// Scores under the thread policy (a bare count: at most that many threads,
// 0 no bound), on the teams that teams names when it is given.
Scored Evaluate(const Tree& tree, const Points& points, const std::vector<float>& labels,
                const wyrl::ThreadPolicy& threads = wyrl::ThreadPolicy(),
                const wyrl::TeamSchedule* teams = nullptr) {
  std::vector<float> scores(points.size(), -99.0f);
  const int correct =
      teams ? wyrl::WYRLEvaluateWithTeams(tree.View(), points.data(labels), scores.data(),
                                          threads, *teams)
            : WYRLEvaluate(tree.View(), points.data(labels), scores.data(), threads);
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
  const Tree t = DepthTwoTree();
  float sentinel = -99.0f;
  wyrl::DataSet<Point> none;
  none.dim = t.dim;
  EXPECT_EQ(WYRLEvaluate(t.View(), none, &sentinel), 0);
  EXPECT_EQ(sentinel, -99.0f);
}

Tree RandomTree(int depth, int dim, std::mt19937& generator) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const wyrl::TreeShape shape = wyrl::TreeShape::OfDepth(depth, dim);
  Tree t{shape.numLeaves, dim, 0.75f, {}, {}, {}};
  for (int64_t i = 0; i < shape.Values(wyrl::Matrix::W); ++i) {
    t.W.push_back(uniform(generator));
    t.ThetaPrime.push_back(uniform(generator));
  }
  for (int64_t i = 0; i < shape.Values(wyrl::Matrix::Theta); ++i)
    t.Theta.push_back(uniform(generator));
  return t;
}

// numPoints rows with about a third of zero entries; row 0 is all zero.
std::vector<std::vector<float>> RandomRows(int numPoints, int dim, std::mt19937& generator) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<std::vector<float>> rows(numPoints, std::vector<float>(dim, 0.0f));
  for (size_t i = 1; i < rows.size(); ++i)
    for (float& v : rows[i]) v = uniform(generator) < -0.4f ? 0.0f : 3.0f * uniform(generator);
  return rows;
}

// Every score of the evaluation bit for bit as the scalar walk gives it,
// and the count of the points whose reference score has their label's sign.
void ExpectReferenceScores(const Tree& t, const Points& points, const std::vector<float>& labels,
                           const Scored& r) {
  int correct = 0;
  for (int i = 0; i < points.size(); ++i) {
    const float expected = ReferenceScore(t, points.Entries(i));
    ASSERT_EQ(std::memcmp(&expected, &r.scores[i], sizeof expected), 0)
        << "point " << i << ": " << expected << " vs " << r.scores[i];
    if (expected * labels[i] > 0.0f) ++correct;
  }
  EXPECT_EQ(r.correct, correct);
}

// Over depths and lengths around the four-wide blocks, with zero entries
// and all-zero points.
TEST(EvaluateTest, MatchesScalarReferenceBitForBit) {
  std::mt19937 generator(7);
  for (int depth : {0, 1, 2, 3, 5}) {
    for (int dim : {1, 3, 4, 5, 8, 13, 20}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << " dim " << dim);
      const Tree t = RandomTree(depth, dim, generator);
      const Points points(RandomRows(40, dim, generator));
      std::vector<float> labels;
      for (int i = 0; i < points.size(); ++i) labels.push_back(i % 3 == 0 ? -1.0f : 1.0f);
      ExpectReferenceScores(t, points, labels, Evaluate(t, points, labels));
    }
  }
}

// Enough points for the evaluator to share them among several threads:
// every bound on the threads gives the reference's scores.
TEST(EvaluateTest, AnyNumberOfThreadsGivesTheReferenceScores) {
  std::mt19937 generator(11);
  const Tree t = RandomTree(4, 13, generator);
  const Points points(RandomRows(5003, 13, generator));
  std::vector<float> labels;
  for (int i = 0; i < points.size(); ++i) labels.push_back(i % 5 < 2 ? -1.0f : 1.0f);
  // The fixed mode takes its largest team for every point, without timing.
  const wyrl::TeamMode adaptive = wyrl::TeamMode::Adaptive, fixed = wyrl::TeamMode::Fixed;
  const wyrl::ThreadPolicy policies[] = {{0, adaptive}, {1, adaptive}, {2, adaptive},
                                         {7, adaptive}, {0, fixed},    {3, fixed}};
  for (const wyrl::ThreadPolicy& threads : policies) {
    SCOPED_TRACE(testing::Message() << "at most " << threads.maxThreads << " threads"
                                    << (threads.mode == fixed ? ", fixed" : ""));
    ExpectReferenceScores(t, points, labels, Evaluate(t, points, labels, threads));
  }
  // The team may change from one stretch of points to the next, as
  // measurement on a busy machine moves the work.
  const wyrl::TeamSchedule schedules[] = {{{1, 3, 7, 2}, 37}, {{5, 1}, 1}, {{4}, 1000}};
  for (const wyrl::TeamSchedule& teams : schedules) {
    SCOPED_TRACE(testing::Message() << "teams " << testing::PrintToString(teams.teams) << " for "
                                    << teams.stretch << " groups of points each");
    ExpectReferenceScores(t, points, labels, Evaluate(t, points, labels, 7, &teams));
  }
}

}  // namespace
