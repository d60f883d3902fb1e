// The training solver: soft path weights, the routing gradient, and
// WYRLTrain compared bit for bit with the plain training routine of
// ReferenceSolver.h, which takes one dot product at a time. The reference
// draws from the C library's srand/rand (a stream of the CLibrary kind),
// the solver from a RandomStream of the platform's kind seeded alike: equal
// results show that the stream gives the same draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "Kernels.h"
#include "Random.h"
#include "Records.h"
#include "ReferenceSolver.h"
#include "SoftTree.h"
#include "SolverTuning.h"
#include "TestSupport.h"
#include "Training.h"
#include "TreeShape.h"

namespace {

using wyrl::DotProduct;
using wyrl::GradTheta;
using wyrl::PathWeight;
using wyrl::RandomStream;
using wyrl::ReferenceCounts;
using wyrl::SparseRow;
using wyrl::TreeShape;
using wyrl::WYRLTrain;
using wyrl_test::Bits;
using wyrl_test::Point;

testing::AssertionResult SameBits(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size())
    return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
  for (size_t i = 0; i < actual.size(); ++i)
    if (Bits(actual[i]) != Bits(expected[i]))
      return testing::AssertionFailure() << "element " << i << ": " << actual[i] << " (0x" << std::hex
                                         << Bits(actual[i]) << ") instead of " << std::dec << expected[i]
                                         << " (0x" << std::hex << Bits(expected[i]) << ")";
  return testing::AssertionSuccess();
}

bool AllFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// ---------------------------------------------------------------------------
// Test problems.

struct Params {
  std::vector<float> W, ThetaPrime, Theta;
};

Params RandomParams(int numLeaves, int dim, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Params p;
  const TreeShape shape = TreeShape::OfLeaves(numLeaves, dim);
  p.W.resize(shape.Values(wyrl::Matrix::W));
  p.ThetaPrime.resize(shape.Values(wyrl::Matrix::ThetaPrime));
  p.Theta.resize(shape.Values(wyrl::Matrix::Theta));
  for (std::vector<float>* m : {&p.W, &p.ThetaPrime, &p.Theta})
    for (float& v : *m) v = u(gen);
  return p;
}

// A data set in every form the solver takes: dense rows, and sparse rows
// with every entry stored or with the zeros dropped.
struct Problem {
  int numPoints = 0, dim = 0;
  std::vector<std::vector<float>> dense;
  std::vector<float> labels;
  std::vector<float> weights;  // empty: a training without weights
  std::vector<float*> denseRows;
  std::vector<std::vector<float>> sparseValues[2];
  std::vector<std::vector<int>> sparseIndices[2];
  std::vector<SparseRow> sparseRows[2];  // [0] every entry stored, [1] zeros dropped
};

void BuildRows(Problem& p) {
  p.denseRows.clear();
  for (auto& row : p.dense) p.denseRows.push_back(row.data());
  for (int layout = 0; layout < 2; ++layout) {
    p.sparseValues[layout].assign(p.numPoints, {});
    p.sparseIndices[layout].assign(p.numPoints, {});
    p.sparseRows[layout].clear();
    for (int i = 0; i < p.numPoints; ++i) {
      for (int j = 0; j < p.dim; ++j) {
        if (layout == 1 && p.dense[i][j] == 0.0f) continue;
        p.sparseValues[layout][i].push_back(p.dense[i][j]);
        p.sparseIndices[layout][i].push_back(j);
      }
      p.sparseRows[layout].push_back(SparseRow{static_cast<int>(p.sparseValues[layout][i].size()),
                                               p.sparseValues[layout][i].data(),
                                               p.sparseIndices[layout][i].data()});
    }
  }
}

// Points with about a quarter of exact zeros; labels from a non-linear rule,
// with a few labels other than +-1 in larger sets.
Problem MakeProblem(int numPoints, int dim, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  Problem p;
  p.numPoints = numPoints;
  p.dim = dim;
  p.dense.assign(numPoints, std::vector<float>(dim));
  for (auto& row : p.dense)
    for (float& v : row) v = gen() % 4 == 0 ? 0.0f : u(gen);
  for (int i = 0; i < numPoints; ++i) {
    const float x0 = p.dense[i][0];
    const float x1 = dim > 1 ? p.dense[i][1] : 0.5f;
    p.labels.push_back(std::sin(2.0f * x0) + x1 * x1 - 1.0f > 0 ? 1.0f : -1.0f);
  }
  if (numPoints >= 50) {
    p.labels[7] = 0.0f;
    p.labels[11] = 2.0f;
  }
  BuildRows(p);
  return p;
}

// A training's settings with the tree given by its number of leaves; Core()
// gives them as the core takes them.
struct TreeSettings {
  int numLeaves, MaxIter;
  float lW, lTheta, lThetaPrime, Sigma;

  wyrl::Settings Core() const {
    wyrl::Settings core;
    core.depth = TreeShape::OfLeaves(numLeaves).depth;
    core.lW = lW;
    core.lTheta = lTheta;
    core.lThetaPrime = lThetaPrime;
    core.Sigma = Sigma;
    core.MaxIter = MaxIter;
    return core;
  }
};

// The problem's points in one of its layouts, as the core takes them.
template <typename P>
wyrl::DataSet<P> DataOf(const P* rows, const Problem& p) {
  wyrl::DataSet<P> data;
  data.points = rows;
  data.labels = p.labels.data();
  data.numPoints = p.numPoints;
  data.dim = p.dim;
  data.weights = p.weights.empty() ? nullptr : p.weights.data();
  return data;
}

// Runs the library's training from a stream seeded with seed, under the
// thread policy (a bare count: at most that many threads, 0 no bound), on
// the teams that teams names when it is given; returns the parameters and
// the stream's next draw.
template <typename P>
Params RunLibrary(const P* rows, const Problem& p, const Params& start, const TreeSettings& s, unsigned seed,
                  int* nextDraw, const wyrl::ThreadPolicy& threads = wyrl::ThreadPolicy(),
                  const wyrl::TeamSchedule* teams = nullptr) {
  Params out = start;
  const wyrl::DataSet<P> data = DataOf(rows, p);
  RandomStream stream(seed);
  if (teams)
    wyrl::WYRLTrainWithTeams(data, s.Core(), out.W.data(), out.ThetaPrime.data(),
                             out.Theta.data(), stream, threads, *teams);
  else
    WYRLTrain(data, s.Core(), out.W.data(), out.ThetaPrime.data(), out.Theta.data(), stream,
              threads);
  *nextDraw = stream.Next();
  return out;
}

// The reference from srand(seed); returns the parameters and the next rand().
template <typename P>
Params RunReference(const P* rows, const Problem& p, const Params& start, const TreeSettings& s,
                    unsigned seed, int* nextDraw, ReferenceCounts* stats) {
  Params out = start;
  const wyrl::DataSet<P> data = DataOf(rows, p);
  RandomStream stream(seed, wyrl::RandomKind::CLibrary);
  wyrl::ReferenceTrain(data, s.Core(), out.W.data(), out.ThetaPrime.data(), out.Theta.data(),
                       stream, stats);
  *nextDraw = std::rand();
  return out;
}

void ExpectSame(const Params& actual, const Params& expected) {
  EXPECT_TRUE(SameBits(actual.W, expected.W)) << "W";
  EXPECT_TRUE(SameBits(actual.Theta, expected.Theta)) << "Theta";
  EXPECT_TRUE(SameBits(actual.ThetaPrime, expected.ThetaPrime)) << "ThetaPrime";
}

// The point layouts this build's solver takes, with the rows of each.
struct Layout {
  const char* name;
  const Point* rows;
};

std::vector<Layout> Layouts(const Problem& p) {
#if SPARSE
  return {{"sparse, every entry stored", p.sparseRows[0].data()},
          {"sparse, zeros dropped", p.sparseRows[1].data()}};
#else
  return {{"dense", p.denseRows.data()}};
#endif
}

// Compares the library with the reference on one problem, in every layout.
void CompareWithReference(const Problem& p, const Params& start, const TreeSettings& s, unsigned seed,
                          ReferenceCounts* stats) {
  for (const Layout& layout : Layouts(p)) {
    SCOPED_TRACE(layout.name);
    int libraryNext = 0, referenceNext = 0;
    const Params actual = RunLibrary(layout.rows, p, start, s, seed, &libraryNext);
    const Params expected = RunReference(layout.rows, p, start, s, seed, &referenceNext, stats);
    ASSERT_TRUE(AllFinite(expected.W) && AllFinite(expected.Theta) && AllFinite(expected.ThetaPrime))
        << "the reference itself left the finite range";
    ExpectSame(actual, expected);
    EXPECT_EQ(libraryNext, referenceNext) << "the stream was advanced differently";
#if SPARSE
    // Stored zeros keep the dense order of additions: the sparse solver then
    // agrees with dense training bit for bit.
    if (layout.rows == p.sparseRows[0].data()) {
      ReferenceCounts ignored;
      const Params dense = RunReference(p.denseRows.data(), p, start, s, seed, &referenceNext, &ignored);
      ExpectSame(actual, dense);
    }
#endif
  }
}

// ---------------------------------------------------------------------------

TEST(PathWeightTest, DepthOneSplitsTheRootWeight) {
  const struct {
    float t, left, right;
  } cases[] = {{0.0f, 0.5f, 0.5f},   {0.5f, 0.75f, 0.25f}, {-0.5f, 0.25f, 0.75f},
               {0.25f, 0.625f, 0.375f}, {1.0f, 1.0f, 0.0f}, {-1.0f, 0.0f, 1.0f}};
  for (const auto& c : cases) {
    float pw[3] = {-1, -1, -1};
    PathWeight(&c.t, pw, TreeShape::OfDepth(1));
    EXPECT_EQ(pw[0], 1.0f) << c.t;
    EXPECT_EQ(pw[1], c.left) << c.t;
    EXPECT_EQ(pw[2], c.right) << c.t;
  }
  float single = -1.0f;
  PathWeight(nullptr, &single, TreeShape::OfDepth(0));  // D = 0 reads no routing value
  EXPECT_EQ(single, 1.0f);
}

TEST(PathWeightTest, WeightsOfEveryDepth) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int depth = 0; depth <= 6; ++depth) {
    SCOPED_TRACE(testing::Message() << "depth " << depth);
    const TreeShape shape = TreeShape::OfDepth(depth);
    const int numLeaves = shape.numLeaves, numNodes = shape.numNodes;
    std::vector<float> pw(numNodes);

    // Sharpness 0: every routing value is 0 and every leaf gets 1/numLeaves.
    std::vector<float> zeros(numLeaves, 0.0f);
    PathWeight(zeros.data(), pw.data(), shape);
    for (int n = numLeaves - 1; n < numNodes; ++n) ASSERT_EQ(pw[n], 1.0f / numLeaves) << "leaf " << n;

    // From a point and Theta: the same weights as from x and Theta directly.
    const int dim = 5;
    std::vector<float> x(dim), theta((numLeaves - 1) * dim), t(numLeaves);
    for (float& v : x) v = u(gen);
    for (float& v : theta) v = 3.0f * u(gen);
    const float sharpness = 0.8f;
    for (int k = 0; k < numLeaves - 1; ++k)
      t[k] = std::tanh(sharpness * DotProduct(x.data(), theta.data() + k * dim, dim));
    PathWeight(t.data(), pw.data(), shape);
    std::vector<float> expected(numNodes);
    wyrl::ReferencePathWeight(x.data(), expected.data(), theta.data(), sharpness,
                              TreeShape::OfDepth(depth, dim));
    EXPECT_TRUE(SameBits(pw, expected));

    EXPECT_EQ(pw[0], 1.0f);
    double leafSum = 0.0;
    for (int n = 0; n < numNodes; ++n) {
      EXPECT_GE(pw[n], 0.0f);
      EXPECT_LE(pw[n], 1.0f);
      if (n < numLeaves - 1) {
        EXPECT_NEAR(pw[n], pw[2 * n + 1] + pw[2 * n + 2], 1e-6f) << "node " << n;
      } else {
        leafSum += pw[n];
      }
    }
    EXPECT_NEAR(leafSum, 1.0, 1e-5);
  }
}

TEST(GradThetaTest, DepthOneWorkedExample) {
  // t = 0.5: path weights 1, 0.75, 0.25. Node scores 3 (root, no effect), 2
  // and -4; embeddings 0.5, 0.25, -0.5. Then
  // 2 * 0.75 * 0.25 * (1 - 0.5) + (-4) * 0.25 * (-0.5) * (-1 - 0.5) = -0.5625.
  const float t = 0.5f;
  const float pw[3] = {1.0f, 0.75f, 0.25f};
  const float embeddings[3] = {0.5f, 0.25f, -0.5f};
  for (float rootScore : {3.0f, 1e30f}) {
    const float nodeScores[3] = {rootScore, 2.0f, -4.0f};
    double gradient = std::numeric_limits<double>::quiet_NaN();
    GradTheta(&t, &gradient, pw, embeddings, nodeScores, TreeShape::OfDepth(1));
    EXPECT_EQ(gradient, -0.5625);
  }

  // D = 0: no internal node, nothing written.
  double untouched = 7.0;
  const float one = 1.0f;
  GradTheta(nullptr, &untouched, &one, &one, &one, TreeShape::OfDepth(0));
  EXPECT_EQ(untouched, 7.0);
}

TEST(GradThetaTest, SumsOverEachSubtreeInDouble) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int depth = 1; depth <= 4; ++depth) {
    SCOPED_TRACE(testing::Message() << "depth " << depth);
    const TreeShape shape = TreeShape::OfDepth(depth);
    const int numLeaves = shape.numLeaves, numNodes = shape.numNodes;
    std::vector<float> t(numLeaves - 1), pw(numNodes), embeddings(numNodes), scores(numNodes);
    for (float& v : t) v = u(gen);
    PathWeight(t.data(), pw.data(), shape);
    for (float& v : embeddings) v = u(gen);
    for (float& v : scores) v = 10.0f * u(gen);
    std::vector<double> gradient(numLeaves - 1, std::numeric_limits<double>::quiet_NaN());
    GradTheta(t.data(), gradient.data(), pw.data(), embeddings.data(), scores.data(), shape);

    // Node k: the nodes n of its subtrees in increasing order, each adding
    // (+-1 - t[k]) * scores[n] * (pw[n] * embeddings[n]).
    for (int k = 0; k < numLeaves - 1; ++k) {
      double expected = 0.0;
      for (int n = 1; n < numNodes; ++n) {
        int c = n;
        while (c > 0 && (c - 1) / 2 != k) c = (c - 1) / 2;
        if (c == 0) continue;  // n is not below k
        const float side = c % 2 == 1 ? 1.0f : -1.0f;
        const float v = scores[n] * (pw[n] * embeddings[n]);
        expected = expected + static_cast<double>(side - t[k]) * static_cast<double>(v);
      }
      EXPECT_EQ(Bits(gradient[k]), Bits(expected)) << "node " << k << ": " << gradient[k] << " vs " << expected;
    }
  }
}

TEST(GradThetaTest, SaturatedNodeHasNoGradient) {
  for (float saturated : {1.0f, -1.0f}) {
    SCOPED_TRACE(saturated);
    const float t[3] = {saturated, 0.3f, -0.6f};
    float pw[7];
    PathWeight(t, pw, TreeShape::OfDepth(2));
    const int emptySide = saturated > 0 ? 2 : 1;
    EXPECT_EQ(pw[emptySide], 0.0f);
    EXPECT_EQ(pw[3 - emptySide], 1.0f);
    const float embeddings[7] = {0.9f, -0.4f, 0.7f, 0.2f, -0.8f, 0.5f, 0.6f};
    const float scores[7] = {1.5f, -2.0f, 3.0f, 0.5f, 1.25f, -0.75f, 2.5f};
    double gradient[3];
    GradTheta(t, gradient, pw, embeddings, scores, TreeShape::OfDepth(2));
    EXPECT_EQ(gradient[0], 0.0);
    EXPECT_NE(gradient[3 - emptySide], 0.0);  // the live child still learns
  }
}

TEST(SolverTest, MatchesTheScalarReferenceBitForBit) {
  const int dims[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 21};
  const int points[] = {1, 2, 3, 50, 300};
  const int iterations[] = {0, 10, 150, 250};
  ReferenceCounts stats;
  int cases = 0;
  for (int depth = 0; depth <= 3; ++depth) {
    for (int it = 0; it < 4; ++it) {
      for (int d = 0; d < 10; ++d) {
        const int dim = dims[d];
        const int numPoints = points[(d + depth + it) % 5];
        const TreeSettings s{1 << depth, iterations[it], 0.05f + 0.01f * d, 0.02f + 0.01f * depth,
                         0.1f + 0.05f * it, 0.5f + 0.25f * (d % 3)};
        SCOPED_TRACE(testing::Message() << "depth " << depth << " MaxIter " << s.MaxIter << " dim " << dim
                                        << " numPoints " << numPoints);
        const unsigned seed = 1 + cases;
        const Problem p = MakeProblem(numPoints, dim, 100 + cases);
        CompareWithReference(p, RandomParams(s.numLeaves, dim, 200 + cases), s, seed, &stats);
        ++cases;
        if (HasFatalFailure()) return;
      }
    }
  }
  // The cases exercise both sides of the margin test.
  EXPECT_GT(stats.contributing, 1000);
  EXPECT_GT(stats.satisfied, 1000);
}

TEST(SolverTest, LargeBatchesMatchTheReferenceOnAnyNumberOfThreads) {
  // Problems big enough for the solver to share a batch among seven threads
  // (over 420,000 multiply-adds per iteration), with a sharpness estimate
  // after the first (iteration 101). Every thread count must give the
  // reference's bits: the ranges, the help between threads and the passes
  // of the rows change only who computes what. So must teams that change
  // between any two iterations, as measurement on a busy machine moves the
  // work: each schedule below changes the team many times, across the
  // sharpness estimate, between sizes whose batches are cut into different
  // ranges.
  const struct {
    int depth, dim, numPoints, MaxIter;
  } cases[] = {{3, 100, 10000, 110}, {2, 300, 4000, 20}, {1, 600, 3000, 20}};
  const wyrl::TeamSchedule schedules[] = {
      {{7, 1, 3, 2, 5}, 7}, {{1, 7}, 1}, {{2, 6, 4}, 1}, {{6, 1}, 50}, {{3}, 1}};
  // The threads that OpenMP allows (0: as it stands), the solver's own
  // bound (0: none), the policy's mode and the teams it is made to take
  // (null: its choice). The fixed mode keeps its largest team throughout.
  const auto fixed = wyrl::TeamMode::Fixed;
  const struct {
    int allowed, maxThreads;
    wyrl::TeamMode mode;
    const wyrl::TeamSchedule* teams;
  } threadings[] = {{1, 0, {}, nullptr}, {2, 0, {}, nullptr}, {3, 0, {}, nullptr},
                    {7, 0, {}, nullptr}, {0, 1, {}, nullptr}, {0, 2, {}, nullptr},
                    {0, 5, {}, nullptr}, {3, 7, {}, nullptr}, {7, 0, fixed, nullptr},
                    {0, 3, fixed, nullptr}, {7, 0, {}, &schedules[0]}, {7, 0, {}, &schedules[1]},
                    {7, 0, {}, &schedules[2]}, {7, 0, {}, &schedules[3]},
                    {7, 0, {}, &schedules[4]}};
#ifdef _OPENMP
  const int defaultThreads = omp_get_max_threads();
#endif
  ReferenceCounts stats;
  for (const auto& c : cases) {
    const TreeSettings s{1 << c.depth, c.MaxIter, 0.01f, 0.02f, 0.05f, 0.3f};
    const Problem p = MakeProblem(c.numPoints, c.dim, 7 + c.dim);
    const Params start = RandomParams(s.numLeaves, c.dim, 9 + c.dim);
    for (const Layout& layout : Layouts(p)) {
      int referenceNext = 0;
      const Params expected = RunReference(layout.rows, p, start, s, 42, &referenceNext, &stats);
      for (const auto& t : threadings) {
        SCOPED_TRACE(testing::Message()
                     << layout.name << ", depth " << c.depth << " dim " << c.dim << " numPoints "
                     << c.numPoints << ", " << t.allowed << " threads allowed, at most "
                     << t.maxThreads << (t.mode == fixed ? " fixed" : " adaptive") << ", teams "
                     << (t.teams ? testing::PrintToString(t.teams->teams) + " for " +
                                       std::to_string(t.teams->stretch) + " iterations each"
                                 : std::string("chosen")));
#ifdef _OPENMP
        omp_set_num_threads(t.allowed > 0 ? t.allowed : defaultThreads);
#endif
        int libraryNext = 0;
        ExpectSame(RunLibrary(layout.rows, p, start, s, 42, &libraryNext,
                              wyrl::ThreadPolicy(t.maxThreads, t.mode), t.teams),
                   expected);
        EXPECT_EQ(libraryNext, referenceNext);
      }
    }
  }
#ifdef _OPENMP
  omp_set_num_threads(defaultThreads);
#endif
  EXPECT_GT(stats.contributing, 0);
}

// Problems of a small and a large batch, shared among threads or not, in
// trees that take the whole tree in one pass or go a level at a time,
// leaving out nodes of weight 0.
struct WeightCase {
  int depth, dim, numPoints, MaxIter;
};
const WeightCase kWeightCases[] = {{0, 3, 50, 40}, {3, 21, 300, 250}, {3, 100, 10000, 110},
                                   {6, 8, 4000, 300}};

TEST(SolverTest, WeightsOfOneGiveTheBitsOfNoWeights) {
  // A multiplication by 1 is exact: weights of 1 give the steps, and so the
  // bits, of a training without weights, on any number of threads.
  for (const WeightCase& c : kWeightCases) {
    const TreeSettings s{1 << c.depth, c.MaxIter, 0.01f, 0.02f, 0.05f, 0.3f};
    Problem p = MakeProblem(c.numPoints, c.dim, 31 + c.dim);
    const Params start = RandomParams(s.numLeaves, c.dim, 37 + c.dim);
    for (const Layout& layout : Layouts(p)) {
      for (int threads : {1, 2, 7}) {
        SCOPED_TRACE(testing::Message() << layout.name << ", depth " << c.depth << ", "
                                        << threads << " threads");
        int nextBare = 0, nextOnes = 0;
        p.weights.clear();
        const Params bare = RunLibrary(layout.rows, p, start, s, 5, &nextBare, threads);
        p.weights.assign(c.numPoints, 1.0f);
        ExpectSame(RunLibrary(layout.rows, p, start, s, 5, &nextOnes, threads), bare);
        EXPECT_EQ(nextOnes, nextBare);
      }
    }
  }
}

TEST(SolverTest, WeightedTrainingMatchesTheReference) {
  // Weights of 0, below and above 1, every violating point's step scaled by
  // its own: the solver gives the reference's bits on any number of threads.
  ReferenceCounts stats;
  for (const WeightCase& c : kWeightCases) {
    const TreeSettings s{1 << c.depth, c.MaxIter, 0.01f, 0.02f, 0.05f, 0.3f};
    Problem p = MakeProblem(c.numPoints, c.dim, 41 + c.dim);
    const Params start = RandomParams(s.numLeaves, c.dim, 43 + c.dim);
    const float weights[] = {0.0f, 0.25f, 1.0f, 2.5f, 7.0f, 0.3f, 1.75f};
    for (int i = 0; i < c.numPoints; ++i) p.weights.push_back(weights[(i * 5 + i / 7) % 7]);
    for (const Layout& layout : Layouts(p)) {
      int referenceNext = 0;
      const Params expected = RunReference(layout.rows, p, start, s, 11, &referenceNext, &stats);
      ASSERT_TRUE(AllFinite(expected.W) && AllFinite(expected.Theta) &&
                  AllFinite(expected.ThetaPrime));
      for (int threads : {1, 3, 7}) {
        SCOPED_TRACE(testing::Message() << layout.name << ", depth " << c.depth << ", "
                                        << threads << " threads");
        int libraryNext = 0;
        ExpectSame(RunLibrary(layout.rows, p, start, s, 11, &libraryNext, threads), expected);
        EXPECT_EQ(libraryNext, referenceNext);
      }
      // The weights are felt.
      std::vector<float> weighted = std::move(p.weights);
      int bareNext = 0;
      EXPECT_FALSE(SameBits(RunReference(layout.rows, p, start, s, 11, &bareNext, &stats).W,
                            expected.W));
      p.weights = std::move(weighted);
    }
  }
  EXPECT_GT(stats.contributing, 1000);
}

TEST(SolverTest, FewerThreadsThanAskedForStillMatchTheReference) {
  // Called from inside a parallel region with nesting off, the solver gets
  // a team of one, whatever the thread count it plans for.
#ifdef _OPENMP
  const TreeSettings s{8, 110, 0.01f, 0.02f, 0.05f, 0.3f};
  const Problem p = MakeProblem(10000, 100, 107);
  const Params start = RandomParams(s.numLeaves, 100, 109);
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  for (const Layout& layout : Layouts(p)) {
    SCOPED_TRACE(layout.name);
    int libraryNext = 0, referenceNext = 0;
    Params actual;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
      actual = RunLibrary(layout.rows, p, start, s, 42, &libraryNext);
    }
    ReferenceCounts stats;
    ExpectSame(actual, RunReference(layout.rows, p, start, s, 42, &referenceNext, &stats));
    EXPECT_EQ(libraryNext, referenceNext);
  }
  omp_set_max_active_levels(levels);
#else
  GTEST_SKIP() << "built without OpenMP";
#endif
}

TEST(SolverTest, NoIterationsLeaveParametersAndStreamAlone) {
  const Problem p = MakeProblem(50, 4, 1);
  const Params start = RandomParams(4, 4, 2);
  for (int maxIter : {0, -3}) {
    for (const Layout& layout : Layouts(p)) {
      SCOPED_TRACE(testing::Message() << layout.name << ", MaxIter " << maxIter);
      int next = 0;
      const Params after = RunLibrary(layout.rows, p, start, TreeSettings{4, maxIter, 0.1f, 0.1f, 0.1f, 1.0f}, 9, &next);
      ExpectSame(after, start);
      std::srand(9);
      EXPECT_EQ(next, std::rand());
    }
  }
}

TEST(SolverTest, ProjectionsThatAreAllZeroKeepTheSharpness) {
  ReferenceCounts stats;
  // All-zero points: every sampled projection is 0.
  Problem zeros = MakeProblem(50, 4, 3);
  for (auto& row : zeros.dense) std::fill(row.begin(), row.end(), 0.0f);
  BuildRows(zeros);
  CompareWithReference(zeros, RandomParams(4, 4, 4), TreeSettings{4, 150, 0.1f, 0.1f, 0.1f, 1.0f}, 5, &stats);

  // Theta starting at zero: the first estimate sees only zeros, later ones
  // see the routing that training has built.
  const Problem p = MakeProblem(300, 6, 6);
  Params start = RandomParams(8, 6, 7);
  std::fill(start.Theta.begin(), start.Theta.end(), 0.0f);
  CompareWithReference(p, start, TreeSettings{8, 250, 0.05f, 0.05f, 0.1f, 1.0f}, 8, &stats);
  EXPECT_GE(stats.sharpnessKept, 2);

  for (const Layout& layout : Layouts(zeros)) {
    int next = 0;
    const Params after =
        RunLibrary(layout.rows, zeros, RandomParams(4, 4, 4), TreeSettings{4, 150, 0.1f, 0.1f, 0.1f, 1.0f}, 5, &next);
    EXPECT_TRUE(AllFinite(after.W) && AllFinite(after.Theta) && AllFinite(after.ThetaPrime));
  }
}

// Nodes of path weight exactly 0 go without their dot products and leave
// their rows alone only where no bit can depend on them. Each case holds
// values that rule it out somewhere: -0 or -2^-149 in the rows (an update
// of coefficient 0 turns -0 into +0), points with an infinity or a NaN, rows
// whose dot products overflow, steps that overflow. The reference takes
// every node's work.
TEST(SolverTest, NodesOfWeightZeroKeepEveryBitBesideSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    void (*change)(Problem& p, Params& start, TreeSettings& s, float value);
    float value;
  };
  auto everyThirdParameter = [](Problem&, Params& start, TreeSettings&, float value) {
    for (std::vector<float>* m : {&start.W, &start.ThetaPrime, &start.Theta})
      for (size_t j = 0; j < m->size(); j += 3) (*m)[j] = value;
  };
  auto pointValue = [](Problem& p, Params&, TreeSettings&, float value) {
    p.dense[5][2] = value;
    p.dense[9][0] = value;
    BuildRows(p);
  };
  auto hugeRows = [](Problem&, Params& start, TreeSettings&, float value) {
    start.W[7] = value;
    start.ThetaPrime[12] = -value;
    for (int k = 1; k < 15; ++k) {  // every routing row below the root
      start.Theta[5 * k + k % 5] = value;
      start.Theta[5 * k + (k + 1) % 5] = -value;
    }
  };
  auto hugeSteps = [](Problem&, Params&, TreeSettings& s, float value) {
    s.lW = value;
    s.lTheta = value;
    s.lThetaPrime = value;
  };
  const Case cases[] = {
      {"-0 in the rows", everyThirdParameter, -0.0f},
      {"-2^-149 in the rows", everyThirdParameter, -tiny},
      {"points with an infinity", pointValue, inf},
      {"points with a NaN", pointValue, nan},
      {"rows whose dot products overflow", hugeRows, 3e38f},
      {"step sizes that overflow", hugeSteps, tiny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = MakeProblem(300, 5, 21);
    Params start = RandomParams(16, 5, 22);
    TreeSettings s{16, 250, 0.05f, 0.05f, 0.1f, 1.0f};
    c.change(p, start, s, c.value);
    for (const Layout& layout : Layouts(p)) {
      SCOPED_TRACE(layout.name);
      ReferenceCounts stats;
      int libraryNext = 0, referenceNext = 0;
      const Params actual = RunLibrary(layout.rows, p, start, s, 31, &libraryNext);
      const Params expected = RunReference(layout.rows, p, start, s, 31, &referenceNext, &stats);
      ExpectSame(actual, expected);
    }
  }
}

TEST(SolverTest, SameStreamSameResult) {
  const Problem p = MakeProblem(300, 5, 11);
  const Params start = RandomParams(8, 5, 12);
  const TreeSettings s{8, 150, 0.05f, 0.05f, 0.05f, 1.0f};
  for (const Layout& layout : Layouts(p)) {
    int next1 = 0, next2 = 0;
    const Params first = RunLibrary(layout.rows, p, start, s, 77, &next1);
    const Params second = RunLibrary(layout.rows, p, start, s, 77, &next2);
    ExpectSame(second, first);
    EXPECT_EQ(next1, next2);
    EXPECT_FALSE(SameBits(first.W, start.W));  // training did change something
  }
}

}  // namespace
