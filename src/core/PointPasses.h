// The work of one batch point, in one place: its passes down the tree (the
// dot products, the tangents, the path weights, routing values and
// embeddings, a level at a time or the whole tree at once), its score, and
// the coefficients of its row updates when it violates the margin. Two
// points go side by side, so that the latency of each pass's chain of
// dependent steps is paid once for both. Which nodes' work is left out is
// ZeroWeightNodes.h's to say. Included by WYRLSolver.cpp alone (see
// SolverProblem.h).
#ifndef WYRL_POINT_PASSES_H
#define WYRL_POINT_PASSES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

#include "Points.h"
#include "SolverProblem.h"
#include "Tanh.h"
#include "ZeroWeightNodes.h"

namespace wyrl {
namespace {

// The weights of the children of count nodes of one level, of weights
// parents and routing tanh t: (1 + t) / 2 and (1 - t) / 2 of its own, the
// sums formed in double, two each in children. In arrays apart, so that the
// compiler takes several nodes a step.
inline void SplitLevel(const float* __restrict parents, const float* __restrict t,
                       float* __restrict children, int count) {
  for (int j = 0; j < count; ++j) {
    children[2 * j] = static_cast<float>(1.0 + t[j]) * parents[j] * 0.5f;
    children[2 * j + 1] = static_cast<float>(1.0 - t[j]) * parents[j] * 0.5f;
  }
}

// SplitLevel for internal node k alone.
inline void SplitWeight(float t, float* pathWeights, int k) {
  SplitLevel(pathWeights + k, &t, pathWeights + 2 * k + 1, 1);
}

// GradTheta's sums over the nodes nodeAt(0), ..., nodeAt(count - 1), in
// ascending order and none of them the root: those whose terms may be other
// than zero.
template <typename NodeAt>
void GradThetaOver(const float* routingTanh, double* routingGradient, const float* pathWeights,
                   const float* embeddings, const float* nodeScores, int numInternal,
                   NodeAt nodeAt, int count) {
  std::fill(routingGradient, routingGradient + numInternal, 0.0);
  // The term that node c adds to the sum of its parent p.
  auto term = [routingTanh](int c, int p, float v) {
    const float side = (c % 2 == 1) ? 1.0f : -1.0f;
    return static_cast<double>(side - routingTanh[p]) * v;
  };
  // The sums of the root and its children, which every node below them adds
  // to, stay in registers: in memory each addition would wait for the store
  // of the one before.
  double root = 0.0, left = 0.0, right = 0.0;
  for (int t = 0; t < count; ++t) {
    const int n = nodeAt(t);
    const float v = nodeScores[n] * (pathWeights[n] * embeddings[n]);
    // A zero of either sign adds a zero to each sum, which starts at +0 and
    // so stays as it is: the factors side - t are finite, as no routing
    // value above a node whose weight is not NaN is one.
    if (v == 0.0f) continue;
    int c = n;
    for (; c > 6; c = (c - 1) / 2) {
      const int p = (c - 1) / 2;
      routingGradient[p] = routingGradient[p] + term(c, p, v);
    }
    if (c > 2) {
      const int p = (c - 1) / 2;
      if (p == 1) {
        left = left + term(c, p, v);
      } else {
        right = right + term(c, p, v);
      }
      c = p;
    }
    root = root + term(c, 0, v);
  }
  if (numInternal > 0) routingGradient[0] = root;
  if (numInternal > 2) {
    routingGradient[1] = left;
    routingGradient[2] = right;
  }
}

// GradTheta's sums over every node, one sum after the other, with values
// (numNodes of them) to hold the nodes' terms before their factors: a sum
// takes the terms of the nodes below its node level by level, each level's
// in order, which is the order in which GradThetaOver adds them, in a
// register, while the next sums' chains of additions start beside it.
// Terms of zero are added rather than left out: they leave every sum as it
// is (see GradThetaOver).
void GradThetaByLevels(const float* routingTanh, double* routingGradient,
                       const float* pathWeights, const float* embeddings,
                       const float* nodeScores, const TreeShape& shape, double* values) {
  const int numNodes = shape.numNodes, numInternal = shape.numInternal;
  for (int n = 0; n < numNodes; ++n)
    values[n] = static_cast<double>(nodeScores[n] * (pathWeights[n] * embeddings[n]));
  for (int p = 0; p < numInternal; ++p) {
    const double towardLeft = static_cast<double>(1.0f - routingTanh[p]);
    const double towardRight = static_cast<double>(-1.0f - routingTanh[p]);
    double sum = 0.0;
    // Below p, a level holds a block of width nodes from first, the left
    // child's below it first.
    for (int first = 2 * p + 1, width = 2; first < numNodes; first = 2 * first + 1, width *= 2) {
      const int half = width / 2;
      for (int j = 0; j < half; ++j) sum = sum + towardLeft * values[first + j];
      for (int j = half; j < width; ++j) sum = sum + towardRight * values[first + j];
    }
    routingGradient[p] = sum;
  }
}

// The points a thread works on side by side: the passes down the tree take
// theirs together, so that the latency of each pass's chain of dependent
// steps is paid once for both.
const int kSideBySide = 2;

// The work of one batch point between the passes down the tree and the
// rest.
struct PointScratch {
  // The rows whose dot products a point takes in one pass and the products;
  // the nodes whose routing the pass takes, and all nodes whose dot
  // products were taken (taken of them, in order).
  std::vector<const float*> passRows;
  std::vector<float> passDots;
  std::vector<int> routedNodes, takenNodes;
  int taken = 0;
  // The nodes whose routing the last pass took and all nodes taken: the
  // lists above, or every node where the whole tree went in one pass.
  const int* routedList = nullptr;
  const int* takenList = nullptr;
  // Where the pass's tangents lie among those of the points side by side,
  // and how many it has of routing and of embeddings.
  int tanhAt = 0, routed = 0, embedded = 0;
  bool skipped = false;  // whether the tangent of a taken node was left out
  float score = 0.0f;
  // Whether every node of weight 0 below the first pass goes without its
  // work (see TreePasses), and the nodes the next pass looks at.
  bool leavesAllZero = false;
  std::vector<int> levelNodes;
  int numLevelNodes = 0;
  std::vector<float> routingTanh;
  std::vector<float> pathWeights;
  std::vector<float> nodeScores;
  std::vector<float> embeddingTanh;  // of the nodes whose dot products were taken
  std::vector<float> embeddings;
  std::vector<double> routingGradient;
  std::vector<double> nodeTerms;  // GradThetaByLevels' values
  template <typename Point>
  explicit PointScratch(const TrainingProblem<Point>& p)
      : passRows(p.numRows), passDots(p.numRows), routedNodes(p.shape.numInternal),
        takenNodes(p.shape.numNodes), levelNodes(p.shape.numNodes),
        routingTanh(p.shape.numInternal), pathWeights(p.shape.numNodes),
        nodeScores(p.shape.numNodes), embeddingTanh(p.shape.numNodes), embeddings(p.shape.numNodes),
        routingGradient(p.shape.numInternal), nodeTerms(p.shape.numNodes) {}
};

// One thread's scratch.
struct ThreadScratch {
  std::vector<PointScratch> points;  // kSideBySide of them
  // The arguments of one pass of tangents and their values.
  std::vector<float> tanhArgs, tanhValues;
  // The positions of the contributing points in the thread's range, and
  // those whose updates change one row.
  std::vector<int> picks, rowPicks;
  // How the thread's points go down the tree (see TreePasses): the nodes of
  // their first pass, and the nodes of weight 0 among those of the points
  // since that was chosen.
  int firstPass = 0;
  long long zeroWeights = 0, nodesSeen = 0;
  // The largest bound of the rows the points read, when they go a level at
  // a time.
  float largestRowBound = HUGE_VALF;
  // The rows of the whole tree in the order a pass takes them, for the
  // iteration's points when they take the whole tree in one pass, and the
  // numbers of all nodes.
  std::vector<const float*> wholeTreeRows;
  std::vector<int> allNodes;
  template <typename Point>
  explicit ThreadScratch(const TrainingProblem<Point>& p)
      : points(kSideBySide, PointScratch(p)),
        tanhArgs(static_cast<size_t>(kSideBySide) * (p.shape.numNodes + p.shape.numInternal)),
        tanhValues(tanhArgs.size()), picks(p.batchSize), rowPicks(p.batchSize),
        wholeTreeRows(p.numRows), allNodes(p.shape.numNodes) {
    std::iota(allNodes.begin(), allNodes.end(), 0);
  }
  // Sets firstPass for the iteration (see FirstPassNodes) and what its
  // points read beside the rows: the rows' largest bound where they go a
  // level at a time, else the whole tree's rows in the order of its pass.
  template <typename Point>
  void StartIteration(const TrainingProblem<Point>& p, const ParameterRows& params) {
    firstPass = FirstPassNodes(p.shape.numNodes, params.bounded, zeroWeights, nodesSeen);
    zeroWeights = nodesSeen = 0;
    if (firstPass < p.shape.numNodes) {
      largestRowBound = *std::max_element(params.bounds.begin(), params.bounds.end());
      return;
    }
    const float* const* read = params.read.data();
    for (int r = 0; r < p.numRows; ++r) wholeTreeRows[WholeTreeIndex(p.shape, r)] = read[r];
  }
};

// The dot products of x with count rows, several rows a pass or one at a
// time.
template <typename Point>
void TakeDots(const Point& x, const float* const* rows, int count, int dim, bool batchedDots,
              float* out) {
  if (batchedDots) {
    PointDotRows(x, rows, count, dim, out);
  } else {
    for (int r = 0; r < count; ++r) out[r] = PointDot(x, rows[r], dim);
  }
}

// The values of every node of the point of scratch s from the whole tree's
// tangents (routing values of the numInternal internal nodes, then the
// embeddings of all numNodes), with their arguments in arg: what the
// passes a level at a time set, node for node, in loops over whole levels
// and the whole tree, which the compiler takes several nodes a step.
inline void WholeTreeValues(const float* arg, const float* value, int numInternal, int numNodes,
                            PointScratch& s) {
  float* pathWeights = s.pathWeights.data();
  float* routingTanh = s.routingTanh.data();
  // A level's weights are final before the level's routing reads them.
  for (int first = 0; first < numInternal; first = 2 * first + 1) {
    const int end = 2 * first + 1;
    RoutingValues(pathWeights + first, arg + first, value + first, routingTanh + first,
                  end - first);
    SplitLevel(pathWeights + first, routingTanh + first, pathWeights + end, end - first);
  }
  s.skipped = EmbeddingValues(pathWeights, arg + numInternal, value + numInternal,
                              s.embeddingTanh.data(), s.embeddings.data(), numNodes);
}

// The term of the t-th node taken in the score of the point of scratch s.
inline float ScoreTerm(const PointScratch& s, int t) {
  const int n = s.takenList[t];
  return s.nodeScores[n] * (s.pathWeights[n] * s.embeddings[n]);
}

// The scores of the count points side by side: the sums of the terms of
// their taken nodes in order. The nodes left out add +0, which leaves a sum
// as it is: it starts at +0 and is never -0. Two points' sums go together,
// so that their chains of additions overlap.
inline void SumScores(ThreadScratch& ts, int count) {
  PointScratch* s = ts.points.data();
  for (int g = 0; g < count; g += 2) {
    const int firstTaken = s[g].taken, secondTaken = g + 1 < count ? s[g + 1].taken : 0;
    float first = 0.0f, second = 0.0f;
    const int both = std::min(firstTaken, secondTaken);
    for (int t = 0; t < both; ++t) {
      first = first + ScoreTerm(s[g], t);
      second = second + ScoreTerm(s[g + 1], t);
    }
    for (int t = both; t < firstTaken; ++t) first = first + ScoreTerm(s[g], t);
    for (int t = both; t < secondTaken; ++t) second = second + ScoreTerm(s[g + 1], t);
    s[g].score = first;
    if (g + 1 < count) s[g + 1].score = second;
  }
}

// Sets the count points side by side up for their passes down the tree:
// each point's row limits (see RowLimit and NodeLimit), its counts, and,
// where the points go a level at a time, the zeros of the nodes that the
// passes below the first may leave out and the nodes of the first pass.
inline void StartPasses(int count, const float* bounds, const float* ys, StepSizes step,
                        float batchScale, int numNodes, float* rowLimits, float* nodeLimits,
                        ThreadScratch& ts) {
  const int firstPass = ts.firstPass;
  for (int g = 0; g < count; ++g) {
    rowLimits[g] = RowLimit(bounds[g]);
    nodeLimits[g] = NodeLimit(rowLimits[g], ys[g], step, batchScale);
    PointScratch& s = ts.points[g];
    s.taken = 0;
    s.skipped = false;
    if (firstPass == numNodes) {
      s.pathWeights[0] = 1.0f;  // the whole tree's passes set every other value
      continue;
    }
    // The weights that the first pass's gathering looks at are above 0: it
    // takes every node. Below it, the values of the nodes left out are the
    // zeros set here.
    std::fill(s.pathWeights.begin(), s.pathWeights.begin() + firstPass, 1.0f);
    std::fill(s.pathWeights.begin() + firstPass, s.pathWeights.end(), 0.0f);
    std::fill(s.nodeScores.begin() + firstPass, s.nodeScores.end(), 0.0f);
    std::fill(s.embeddings.begin() + firstPass, s.embeddings.end(), 0.0f);
    std::iota(s.levelNodes.begin(), s.levelNodes.begin() + firstPass, 0);
    s.numLevelNodes = firstPass;
    s.leavesAllZero = ts.largestRowBound < nodeLimits[g];
  }
}

// The whole tree's pass for point x of scratch s: the dot products of all
// its rows, as the iteration set them out, and the arguments of its
// tangents, routing first, from ts.tanhArgs[tangents] on; returns where the
// next point's arguments start. This and GatherLevel stay inline in
// TreePasses, as when they were one function: a call for every pass of
// every point measured slower in trees of more than four levels.
template <typename Point>
__attribute__((always_inline)) inline int GatherWholeTree(const TrainingProblem<Point>& p, const ParameterRows& params, const Point& x,
                    float sharpness, bool batchedDots, ThreadScratch& ts, PointScratch& s,
                    int tangents) {
  const int numNodes = p.shape.numNodes, numInternal = p.shape.numInternal;
  const float* dots = s.passDots.data();
  if (params.paired && batchedDots) {
    PointDotPairedRows(x, params.pairs.data(), ts.wholeTreeRows.data(), p.numRows, p.dim,
                       s.passDots.data());
  } else {
    TakeDots(x, ts.wholeTreeRows.data(), p.numRows, p.dim, batchedDots, s.passDots.data());
  }
  s.routedList = s.takenList = ts.allNodes.data();
  s.taken = s.embedded = numNodes;
  s.routed = numInternal;
  s.tanhAt = tangents;
  float* at = ts.tanhArgs.data() + tangents;
  for (int t = 0; t < numInternal; ++t) at[t] = sharpness * dots[t];
  for (int n = 0; n < numNodes; ++n) {
    s.nodeScores[n] = dots[numInternal + 2 * n];
    at[numInternal + n] = dots[numInternal + 2 * n + 1] * p.Sigma;
  }
  return tangents + numInternal + numNodes;
}

// The pass of one level for point x of scratch s, of row limits rowLimit
// and nodeLimit: the nodes first .. end - 1 (the first pass: the top end
// nodes) whose work is not left out (see LeavesOutRouting and
// LeavesOutNode), their dot products in one call, and the arguments of
// their tangents from args[tangents] on; returns where the next point's
// arguments start.
template <typename Point>
__attribute__((always_inline)) inline int GatherLevel(const TrainingProblem<Point>& p, const ParameterRows& params, const Point& x,
                int first, int end, float rowLimit, float nodeLimit, float sharpness,
                bool batchedDots, float* args, PointScratch& s, int tangents) {
  const float* const* routingRows = params.read.data() + p.shape.FirstRow(Matrix::Theta);
  const float* routingBounds = params.bounds.data() + p.shape.FirstRow(Matrix::Theta);
  const float* const* thetaPrimeRows = params.read.data() + p.shape.FirstRow(Matrix::ThetaPrime);
  const float* thetaPrimeBounds = params.bounds.data() + p.shape.FirstRow(Matrix::ThetaPrime);
  // The nodes the pass looks at: every node of the level, unless those of
  // weight 0 all go without their work; then the children of weight above
  // 0 of the nodes the pass above routed, which LevelValues set out.
  if (first > 0 && !s.leavesAllZero) {
    std::iota(s.levelNodes.begin(), s.levelNodes.begin() + (end - first), first);
    s.numLevelNodes = end - first;
  }
  const int* nodes = s.levelNodes.data();
  const int numLevel = s.numLevelNodes;
  s.routedList = s.routedNodes.data();
  s.takenList = s.takenNodes.data();
  const float* pathWeights = s.pathWeights.data();
  // Below the first pass, the children of weight above 0 are all taken.
  const bool takesAll = first > 0 && s.leavesAllZero;
  int gathered = 0, routed = 0;
  if (first < p.shape.numInternal) {
    for (int t = 0; t < numLevel; ++t) {
      const int k = nodes[t];
      if (!takesAll && LeavesOutRouting(pathWeights[k], routingBounds[k], rowLimit)) {
        s.routingTanh[k] = 0.0f;
        continue;
      }
      s.passRows[gathered++] = routingRows[k];
      s.routedNodes[routed++] = k;
    }
  }
  const int levelTaken = s.taken;
  for (int t = 0; t < numLevel; ++t) {
    const int n = nodes[t];
    if (!takesAll && LeavesOutNode(pathWeights[n], params.bounds[n], thetaPrimeBounds[n], nodeLimit))
      continue;
    s.passRows[gathered++] = params.read[n];
    s.passRows[gathered++] = thetaPrimeRows[n];
    s.takenNodes[s.taken++] = n;
  }
  TakeDots(x, s.passRows.data(), gathered, p.dim, batchedDots, s.passDots.data());
  const float* dots = s.passDots.data();
  s.tanhAt = tangents;
  s.routed = routed;
  s.embedded = s.taken - levelTaken;
  float* at = args + tangents;
  for (int t = 0; t < routed; ++t) at[t] = sharpness * dots[t];
  for (int t = 0; t < s.embedded; ++t) {
    s.nodeScores[s.takenNodes[levelTaken + t]] = dots[routed + 2 * t];
    at[routed + t] = dots[routed + 2 * t + 1] * p.Sigma;
  }
  return tangents + routed + s.embedded;
}

// The values of the level that GatherLevel took for the point of scratch s
// (below end, the first pass), from its tangents value of arguments arg:
// routing values and children's weights, then embeddings; where the nodes
// of weight 0 all go without their work, it sets out the nodes of the level
// below that can be taken. Returns whether the point has nodes to look at
// below.
inline bool LevelValues(const float* arg, const float* value, int end, PointScratch& s) {
  float* pathWeights = s.pathWeights.data();
  for (int t = 0; t < s.routed; ++t) {
    const int k = s.routedList[t];
    s.routingTanh[k] = RoutingValueOf(pathWeights[k], arg[t], value[t]);
    SplitWeight(s.routingTanh[k], pathWeights, k);
  }
  const int levelTaken = s.taken - s.embedded;
  bool skipped = false;
  for (int t = 0; t < s.embedded; ++t) {
    const int n = s.takenList[levelTaken + t];
    const float embeddingArg = arg[s.routed + t], tanh = value[s.routed + t];
    s.embeddingTanh[n] = tanh;
    s.embeddings[n] = EmbeddingOf(pathWeights[n], embeddingArg, tanh);
    skipped |= SkipsTanh(pathWeights[n], embeddingArg);
  }
  s.skipped = s.skipped || skipped;
  if (!s.leavesAllZero) return true;
  // The routed nodes' children of weight above 0, in order.
  int next = 0;
  for (int t = 0; t < s.routed; ++t) {
    const int k = s.routedList[t];
    if (2 * k + 1 < end) continue;  // a child within the first pass
    s.levelNodes[next] = 2 * k + 1;
    next += pathWeights[2 * k + 1] != 0.0f;
    s.levelNodes[next] = 2 * k + 2;
    next += pathWeights[2 * k + 2] != 0.0f;
  }
  s.numLevelNodes = next;
  return next > 0;
}

// Adds the nodes of weight 0 of the count points side by side, which
// FirstPassNodes weighs: those left out, or with the whole tree in one
// pass, all of them.
inline void CountZeroWeights(int count, int numNodes, ThreadScratch& ts) {
  for (int g = 0; g < count; ++g) {
    const PointScratch& s = ts.points[g];
    ts.zeroWeights += ts.firstPass < numNodes
                          ? numNodes - s.taken
                          : std::count(s.pathWeights.begin(), s.pathWeights.end(), 0.0f);
    ts.nodesSeen += numNodes;
  }
}

// The passes down the tree of count points side by side (at most
// kSideBySide), point g being xs[g] of bound bounds[g] and step factor
// ys[g] (its label times its weight):
// leaves each point's path weights, routing values, node scores,
// embeddings and score in ts.points[g].
//
// A level of the tree a pass: the routing and the embeddings of the level's
// nodes (whose weights the levels above have set) take their dot products
// in one pass and the tangents of all the points in another, which the
// vector kernels take several at a time: those of nodes of weight exactly 0
// too, whose values are then left out (see SkipsTanh). The weights follow
// as PathWeight's; the children of a node of weight 0 get weight 0 from any
// finite routing value. The first pass takes the top ts.firstPass nodes
// whatever their weights, which only that pass sets: a pass costs the
// latency of a chain of dependent steps, more than the few nodes of weight
// 0 up there would. Where ts.firstPass is the whole tree, one pass takes
// it all.
//
// Nodes of path weight exactly 0 go without their dot products where no bit
// can depend on them: 0 stands in for the dot products of a node whose rows
// stay below the point's RowLimit (so that they are finite, whatever the
// real values) and 0 for its tangents. Every product its value, its
// embedding, its routing or its coefficients take with the weight 0 is then
// a zero of some sign, which changes no sum (see SkipsTanh), or else the
// same NaN whatever the dot products (where the W step overflows); its
// coefficients meet rows without -0 and so change no row (see RowBound).
template <typename Point>
void TreePasses(const TrainingProblem<Point>& p, const ParameterRows& params, int count,
                const Point* xs, const float* bounds, const float* ys, float sharpness,
                StepSizes step, bool batchedDots, ThreadScratch& ts) {
  const int numNodes = p.shape.numNodes, numInternal = p.shape.numInternal;
  const int firstPass = ts.firstPass;
  const bool byLevels = firstPass < numNodes;
  float rowLimits[kSideBySide], nodeLimits[kSideBySide];
  StartPasses(count, bounds, ys, step, static_cast<float>(p.batchSize), numNodes, rowLimits,
              nodeLimits, ts);
  float* args = ts.tanhArgs.data();
  float* values = ts.tanhValues.data();
  for (int first = 0; first < numNodes; first = 2 * first + 1) {
    if (first > 0 && first < firstPass) continue;  // a level the first pass took
    const int end = first == 0 ? firstPass : 2 * first + 1;
    int tangents = 0;
    for (int g = 0; g < count; ++g)
      tangents = byLevels ? GatherLevel(p, params, xs[g], first, end, rowLimits[g], nodeLimits[g],
                                        sharpness, batchedDots, args, ts.points[g], tangents)
                          : GatherWholeTree(p, params, xs[g], sharpness, batchedDots, ts,
                                            ts.points[g], tangents);
    Tanh(args, values, tangents);
    bool below = false;  // whether any point has nodes to look at below
    for (int g = 0; g < count; ++g) {
      PointScratch& s = ts.points[g];
      if (byLevels) {
        below |= LevelValues(args + s.tanhAt, values + s.tanhAt, end, s);
      } else {
        WholeTreeValues(args + s.tanhAt, values + s.tanhAt, numInternal, numNodes, s);
      }
    }
    if (!below) break;
  }
  SumScores(ts, count);
  if (params.bounded) CountZeroWeights(count, numNodes, ts);
}

// The rest of a point's work after TreePasses: returns whether the point
// of label y violates the margin, and if so the coefficient of parameter
// row r's update in alpha[r * stride], each with the point's step factor
// yw (StepFactor) where the label stands in the step.
template <typename Point>
bool PointUpdate(const TrainingProblem<Point>& p, float y, float yw, StepSizes step,
                 PointScratch& s, float* alpha, int stride) {
  const int numNodes = p.shape.numNodes;
  const float* pathWeights = s.pathWeights.data();
  const float* nodeScores = s.nodeScores.data();
  float* embeddings = s.embeddings.data();
  if (!(1.0f - s.score * y > 0)) return false;
  const float batchScale = static_cast<float>(p.batchSize);
  RestoreEmbeddings(s.skipped, yw, step, batchScale, pathWeights, s.embeddingTanh.data(),
                    embeddings, numNodes);

  // Nodes not taken add nothing to the routing gradients: their weights,
  // scores and embeddings are 0. The root, always taken first, adds nothing.
  const int* takenList = s.takenList;
  if (s.taken == numNodes) {
    GradThetaByLevels(s.routingTanh.data(), s.routingGradient.data(), pathWeights, embeddings,
                      nodeScores, p.shape, s.nodeTerms.data());
  } else {
    GradThetaOver(s.routingTanh.data(), s.routingGradient.data(), pathWeights, embeddings,
                  nodeScores, p.shape.numInternal, [takenList](int t) { return takenList[t + 1]; },
                  s.taken - 1);
  }
  const float wScale = step.W * yw / batchScale;
  float* thetaPrimeAlpha =
      alpha + static_cast<size_t>(p.shape.FirstRow(Matrix::ThetaPrime)) * stride;
  float* thetaAlpha = alpha + static_cast<size_t>(p.shape.FirstRow(Matrix::Theta)) * stride;
  for (int n = 0; n < numNodes; ++n)
    alpha[static_cast<size_t>(n) * stride] = wScale * pathWeights[n] * embeddings[n];
  for (int n = 0; n < numNodes; ++n)
    thetaPrimeAlpha[static_cast<size_t>(n) * stride] =
        (1.0f - embeddings[n] * embeddings[n]) * yw * step.ThetaPrime / batchScale *
        pathWeights[n] * nodeScores[n];
  const float thetaScale = step.Theta * yw / batchScale;
  for (int k = 0; k < p.shape.numInternal; ++k)
    thetaAlpha[static_cast<size_t>(k) * stride] =
        thetaScale * static_cast<float>(s.routingGradient[k]);
  return true;
}

}  // namespace
}  // namespace wyrl

#endif  // WYRL_POINT_PASSES_H
