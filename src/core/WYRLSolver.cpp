// Training: mini-batch stochastic sub-gradient descent on the hinge loss of
// the soft tree score sum_n (W_n.x) * pathWeights[n] * tanh(Sigma * ThetaPrime_n.x).
//
// Within an iteration every batch point reads only the parameters as they
// stood at the start of the iteration, so the points are independent and are
// computed in parallel. Each row then receives their updates in batch order,
// which forms every float exactly as one thread would: the batch is cut into
// ranges, and a row takes one range's updates after the other's, each from
// the threads that computed most of that range (see BatchShare). The random
// draws never depend on the parameters: one thread draws the next
// iteration's samples while the others work on the current batch, in the one
// fixed order of draws from the run's own stream.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "Kernels.h"
#include "Points.h"
#include "Random.h"
#include "Records.h"
#include "SoftTree.h"
#include "SolverTuning.h"
#include "Tanh.h"
#include "Threads.h"
#include "Training.h"
#include "TreeShape.h"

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

}  // namespace

void PathWeight(const float* routingTanh, float* pathWeights, const TreeShape& shape) {
  std::fill(pathWeights, pathWeights + shape.numNodes, 1.0f);
  // Parents come before their children, so each parent is final when read.
  for (int k = 0; k < shape.numInternal; ++k) SplitWeight(routingTanh[k], pathWeights, k);
}

namespace {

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

}  // namespace

void GradTheta(const float* routingTanh, double* routingGradient, const float* pathWeights,
               const float* embeddings, const float* nodeScores, const TreeShape& shape) {
  std::vector<double> values(shape.numNodes);
  GradThetaByLevels(routingTanh, routingGradient, pathWeights, embeddings, nodeScores, shape,
                    values.data());
}

namespace {

const int kSharpnessSamples = 100;

// Cost of one batch point, in units of about one multiply-add: every
// parameter row takes a dot product, an update and some per-node work (the
// gates and the path weights, mostly tanhf).
const double kRowOverhead = 24;
// Work per thread and iteration (about 40 microseconds) below which another
// thread costs more in an iteration's synchronisation (the rows passing
// between threads, the barrier) than it saves.
const double kMinWorkPerThread = 60000;
// Stretches of iterations on one team of 2 ms: long enough that starting a
// team costs little beside it, short enough that a team which other
// processes keep waiting is left within milliseconds. A trial runs 20 ms, a
// few of the system's scheduling periods, so that a team is not taken for
// faster because its threads happened to run for one stretch.
const StretchPlan kStretches{0.002, 10};
// How often the caller's thread asks the system how many processors are
// idle: rarely enough that the question costs nothing.
const double kCountSeconds = 0.02;

// The solver's fixed problem: sizes, data and the parameter rows.
template <typename Point>
struct Problem : TrainingScalars {
  const Point* rows;
  const float* labels;
  TreeShape shape;
  int numPoints, dim, MaxIter;
  int batchSize;
  int numRows;  // shape.AllRows(): W rows, then ThetaPrime rows, then Theta rows
  std::vector<const float*> paramRows;  // the rows the points read: at first the argument arrays
  std::vector<float*> outRows;          // the same rows of the argument arrays, writable
  // RowBound of each row the points read, kept up to date when boundsRows
  // (see PointUpdate); infinity otherwise.
  bool boundsRows = false;
  std::vector<float> rowBounds;
  // The rows the points read laid out two by two (see PutPairedRow), each
  // in its place in the order of a pass over the whole tree (see
  // WholeTreeIndex), for points that take PointDotPairedRows; kept up to
  // date when pairsRows.
  bool pairsRows = false;
  std::vector<float> pairedRows;
};

// The place of parameter row r in a pass over the whole tree: the routing
// rows, then each node's W and ThetaPrime rows in turn.
template <typename Point>
int WholeTreeIndex(const Problem<Point>& p, int r) {
  const TreeShape& shape = p.shape;
  const int thetaPrimeFirst = static_cast<int>(shape.FirstRow(Matrix::ThetaPrime));
  const int thetaFirst = static_cast<int>(shape.FirstRow(Matrix::Theta));
  if (r < thetaPrimeFirst) return shape.numInternal + 2 * r;
  if (r < thetaFirst) return shape.numInternal + 2 * (r - thetaPrimeFirst) + 1;
  return r - thetaFirst;
}

// The largest magnitude of a parameter row's values, or infinity when the
// row holds a value that rules out leaving a node's work out: one that is
// not finite, -0 (which a zero coefficient can turn into +0), or -2^-149
// (which the shrink by 1/2 of the first iteration turns into -0). Rows
// without -0 cannot gain one in an iteration: a sum is -0 only when both
// its terms are, and the shrink by i / (i + 1) > 1/2 of later iterations
// rounds no negative value to zero.
float RowBound(const float* row, int dim) {
  const uint32_t largest = detail::LargestMagnitudeBits(row, dim);
  if (largest >= 0x7f800000u) return HUGE_VALF;
  for (int j = 0; j < dim; ++j) {
    uint32_t bits;
    std::memcpy(&bits, row + j, sizeof bits);
    if (bits == 0x80000000u || bits == 0x80000001u) return HUGE_VALF;
  }
  float magnitude;
  std::memcpy(&magnitude, &largest, sizeof magnitude);
  return magnitude;
}

// The random draws of one iteration.
struct Draws {
  std::vector<int> sampleNodes;   // sharpness samples, when the iteration has them
  std::vector<int> samplePoints;
  std::vector<int> batch;
  std::vector<int> partners;  // the batch draws: pointOrder[j] goes with pointOrder[partners[j]]
};

// Draws what iteration i consumes, in the order: 100 (node, point) pairs when
// the sharpness is re-estimated, then the batch by a partial Fisher-Yates
// pass over the permutation that carries over between iterations.
template <typename Point>
void DrawIteration(const Problem<Point>& p, int i, RandomStream& stream, std::vector<int>& pointOrder,
                   Draws& draws) {
  if (i % 100 == 1 && p.shape.numLeaves > 1) {
    for (int s = 0; s < kSharpnessSamples; ++s) {
      draws.sampleNodes[s] = stream.Next() % p.shape.numInternal;
      draws.samplePoints[s] = stream.Next() % p.numPoints;
    }
  }
  // The draws do not depend on the permutation, so they are all taken first,
  // each partner's place fetched into the cache ahead of its exchange; the
  // exchanges then follow in the same order.
  const double largest = stream.Max();
  for (int j = 0; j < p.batchSize; ++j) {
    const double u = static_cast<double>(stream.Next()) / largest;
    const int idx = static_cast<int>(j + std::floor(u * (p.numPoints - 1 - j)));
    draws.partners[j] = idx;
    CachePrefetch(pointOrder.data() + idx);
  }
  for (int j = 0; j < p.batchSize; ++j) {
    std::swap(pointOrder[j], pointOrder[draws.partners[j]]);
    draws.batch[j] = pointOrder[j];
  }
}

// Routing sharpness from the sampled projections |Theta_r . x_q|, scaled so
// that their mean becomes 0.1 * 2^exponent. Samples that are all zero would
// make it unbounded; the previous sharpness then stays.
template <typename Point>
float EstimateSharpness(const Problem<Point>& p, const Draws& draws, int exponent, float previous) {
  float sum = 0.0f;
  const float* const* routingRows = p.paramRows.data() + p.shape.FirstRow(Matrix::Theta);
  for (int s = 0; s < kSharpnessSamples; ++s)
    sum = sum + std::fabs(PointDot(p.rows[draws.samplePoints[s]],
                                   routingRows[draws.sampleNodes[s]], p.dim));
  const float mean = sum / static_cast<float>(kSharpnessSamples);
  const float sharpness = std::ldexp(0.1f / mean, exponent);
  return std::isfinite(sharpness) ? sharpness : previous;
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
  explicit PointScratch(const Problem<Point>& p)
      : passRows(p.numRows), passDots(p.numRows), routedNodes(p.shape.numInternal),
        takenNodes(p.shape.numNodes), levelNodes(p.shape.numNodes),
        routingTanh(p.shape.numInternal), pathWeights(p.shape.numNodes),
        nodeScores(p.shape.numNodes), embeddingTanh(p.shape.numNodes), embeddings(p.shape.numNodes),
        routingGradient(p.shape.numInternal), nodeTerms(p.shape.numNodes) {}
};

// The nodes of a tree of up to four levels, which its points always take
// in one pass: they cost less than another pass would.
const int kWholeTreeNodes = 15;

// The nodes of the top levels of the tree that a point takes in its first
// pass (see TreePasses), from the share of nodes of weight 0 among those
// of the thread's last points (zeroWeights of nodesSeen): the whole tree
// where it is small, where no node can be left out or where hardly any has
// weight 0, as at the start of a training; otherwise the root and two
// levels below it.
int FirstPassNodes(int numNodes, bool boundsRows, long long zeroWeights, long long nodesSeen) {
  if (numNodes <= kWholeTreeNodes || !boundsRows || 8 * zeroWeights < nodesSeen) return numNodes;
  return 7;
}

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
  explicit ThreadScratch(const Problem<Point>& p)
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
  void StartIteration(const Problem<Point>& p) {
    firstPass = FirstPassNodes(p.shape.numNodes, p.boundsRows, zeroWeights, nodesSeen);
    zeroWeights = nodesSeen = 0;
    if (firstPass < p.shape.numNodes) {
      largestRowBound = *std::max_element(p.rowBounds.begin(), p.rowBounds.end());
      return;
    }
    const float* const* rows = p.paramRows.data();
    for (int r = 0; r < p.numRows; ++r) wholeTreeRows[WholeTreeIndex(p, r)] = rows[r];
  }
};

struct StepSizes {
  float W, Theta, ThetaPrime;
};

// Whether the tanh of a node's routing or embedding argument can be left out:
// the node's path weight is exactly 0 and the argument is not a NaN. Every
// use of such a node's tanh value v is then a product with the weight,
// 0 * v, which is a zero with the sign of v (the sign of the argument,
// since tanh keeps the sign, and 0 only at 0), or feeds a child's weight,
// (1 +- v) * 0 = +0. Such zeros change no sum they are added to: the score
// and the routing gradients start at +0 and can never become -0. Standing
// in 0 for a routing value and a zero of the argument's sign for an
// embedding therefore gives the same bits everywhere.
// Both comparisons are made, with no branch between them, so that loops
// over many nodes take several a step.
inline bool SkipsTanh(float pathWeight, float arg) {
  return (pathWeight == 0.0f) & (arg == arg);
}

// The routing value and the embedding of a node of weight pathWeight from
// its tangent tanh of argument arg (see SkipsTanh). A choice of values:
// forcing it through masks rather than the compiler's choice measured
// slower.
inline float RoutingValueOf(float pathWeight, float arg, float tanh) {
  return SkipsTanh(pathWeight, arg) ? 0.0f : tanh;
}
inline float EmbeddingOf(float pathWeight, float arg, float tanh) {
  return SkipsTanh(pathWeight, arg) ? std::copysign(0.0f, arg) : tanh;
}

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

// The bound that the rows of a node left out must stay below for the point
// of bound pointBound (see PointBound): their dot products and every partial
// sum of them then stay finite. 0, which no row's bound is below, for a
// point that is not finite.
inline float RowLimit(double pointBound) {
  return static_cast<float>(0.25 * FLT_MAX / pointBound);
}

// The routing values of count nodes of weights weights from their tangents
// values of arguments args (see SkipsTanh).
inline void RoutingValues(const float* __restrict weights, const float* __restrict args,
                          const float* __restrict values, float* __restrict routingTanh,
                          int count) {
  for (int k = 0; k < count; ++k)
    routingTanh[k] = RoutingValueOf(weights[k], args[k], values[k]);
}

// The embeddings of count nodes of weights weights from their tangents
// values of arguments args (see SkipsTanh), the tangents kept in
// embeddingTanh: returns whether any was left out.
inline bool EmbeddingValues(const float* __restrict weights, const float* __restrict args,
                            const float* __restrict values, float* __restrict embeddingTanh,
                            float* __restrict embeddings, int count) {
  int skipped = 0;
  for (int n = 0; n < count; ++n) {
    embeddingTanh[n] = values[n];
    embeddings[n] = EmbeddingOf(weights[n], args[n], values[n]);
    skipped |= SkipsTanh(weights[n], args[n]);
  }
  return skipped != 0;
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

// The passes down the tree of count points side by side (at most
// kSideBySide), point g being xs[g] of bound bounds[g] and label ys[g]:
// leaves each point's path weights, routing values, node scores and
// embeddings in ts.points[g].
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
// 0 up there would.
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
void TreePasses(const Problem<Point>& p, int count, const Point* xs, const float* bounds,
                const float* ys, float sharpness, StepSizes step, bool batchedDots,
                ThreadScratch& ts) {
  const int numNodes = p.shape.numNodes, numInternal = p.shape.numInternal;
  const float* const* routingRows = p.paramRows.data() + p.shape.FirstRow(Matrix::Theta);
  const float* routingBounds = p.rowBounds.data() + p.shape.FirstRow(Matrix::Theta);
  const float* const* thetaPrimeRows = p.paramRows.data() + p.shape.FirstRow(Matrix::ThetaPrime);
  const float* thetaPrimeBounds = p.rowBounds.data() + p.shape.FirstRow(Matrix::ThetaPrime);
  const float batchScale = static_cast<float>(p.batchSize);
  float rowLimits[kSideBySide], nodeLimits[kSideBySide];
  const int firstPass = ts.firstPass;
  const bool byLevels = firstPass < numNodes;
  for (int g = 0; g < count; ++g) {
    rowLimits[g] = RowLimit(bounds[g]);
    // The stand-in 1 - 0 * 0 for 1 - e * e, where e is the embedding, makes
    // the ThetaPrime coefficient's factors as large as they can be: they
    // must not overflow, or a product with the weight 0 is a NaN where the
    // real factors can give a zero.
    nodeLimits[g] = std::isfinite(ys[g] * step.ThetaPrime / batchScale) ? rowLimits[g] : 0.0f;
    PointScratch& s = ts.points[g];
    s.taken = 0;
    s.skipped = false;
    if (!byLevels) {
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
  float* args = ts.tanhArgs.data();
  float* values = ts.tanhValues.data();
  for (int first = 0; first < numNodes; first = 2 * first + 1) {
    if (first > 0 && first < firstPass) continue;  // a level the first pass took
    const int end = first == 0 ? firstPass : 2 * first + 1;
    int tangents = 0;
    for (int g = 0; g < count; ++g) {
      PointScratch& s = ts.points[g];
      const float* dots = s.passDots.data();
      if (!byLevels) {
        // The whole tree: its rows as the iteration set them out.
        if (p.pairsRows && batchedDots) {
          PointDotPairedRows(xs[g], p.pairedRows.data(), ts.wholeTreeRows.data(), p.numRows, p.dim,
                             s.passDots.data());
        } else {
          TakeDots(xs[g], ts.wholeTreeRows.data(), p.numRows, p.dim, batchedDots,
                   s.passDots.data());
        }
        s.routedList = s.takenList = ts.allNodes.data();
        s.taken = s.embedded = numNodes;
        s.routed = numInternal;
        s.tanhAt = tangents;
        float* at = args + tangents;
        for (int t = 0; t < numInternal; ++t) at[t] = sharpness * dots[t];
        for (int n = 0; n < numNodes; ++n) {
          s.nodeScores[n] = dots[numInternal + 2 * n];
          at[numInternal + n] = dots[numInternal + 2 * n + 1] * p.Sigma;
        }
        tangents += numInternal + numNodes;
        continue;
      }
      // The nodes the pass looks at: every node of the level, unless those
      // of weight 0 all go without their work; then the children of weight
      // above 0 of the nodes the pass above routed, which the last pass's
      // tangents set out.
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
      int rows = 0, routed = 0;
      if (first < numInternal) {
        for (int t = 0; t < numLevel; ++t) {
          const int k = nodes[t];
          if (!takesAll && pathWeights[k] == 0.0f && routingBounds[k] < rowLimits[g]) {
            s.routingTanh[k] = 0.0f;  // its children keep the weight 0 they start with
            continue;
          }
          s.passRows[rows++] = routingRows[k];
          s.routedNodes[routed++] = k;
        }
      }
      const int levelTaken = s.taken;
      for (int t = 0; t < numLevel; ++t) {
        const int n = nodes[t];
        if (!takesAll && pathWeights[n] == 0.0f && p.rowBounds[n] < nodeLimits[g] &&
            thetaPrimeBounds[n] < nodeLimits[g])
          continue;
        s.passRows[rows++] = p.paramRows[n];
        s.passRows[rows++] = thetaPrimeRows[n];
        s.takenNodes[s.taken++] = n;
      }
      TakeDots(xs[g], s.passRows.data(), rows, p.dim, batchedDots, s.passDots.data());
      s.tanhAt = tangents;
      s.routed = routed;
      s.embedded = s.taken - levelTaken;
      float* at = args + tangents;
      for (int t = 0; t < routed; ++t) at[t] = sharpness * dots[t];
      for (int t = 0; t < s.embedded; ++t) {
        s.nodeScores[s.takenNodes[levelTaken + t]] = dots[routed + 2 * t];
        at[routed + t] = dots[routed + 2 * t + 1] * p.Sigma;
      }
      tangents += routed + s.embedded;
    }
    Tanh(args, values, tangents);
    bool below = false;  // whether any point has nodes to look at below
    for (int g = 0; g < count; ++g) {
      PointScratch& s = ts.points[g];
      const float* arg = args + s.tanhAt;
      const float* value = values + s.tanhAt;
      if (!byLevels) {
        WholeTreeValues(arg, value, numInternal, numNodes, s);
        continue;
      }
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
      if (!s.leavesAllZero) {
        below = true;
        continue;
      }
      // The routed nodes' children of weight above 0, in order: the nodes of
      // the level below that can be taken.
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
      below |= next > 0;
    }
    if (!below) break;
  }
  SumScores(ts, count);
  // The nodes of weight 0, which FirstPassNodes weighs: those left out, or
  // with the whole tree in one pass, all of them.
  if (!p.boundsRows) return;
  for (int g = 0; g < count; ++g) {
    const PointScratch& s = ts.points[g];
    ts.zeroWeights += firstPass < numNodes
                          ? numNodes - s.taken
                          : std::count(s.pathWeights.begin(), s.pathWeights.end(), 0.0f);
    ts.nodesSeen += numNodes;
  }
}

// The rest of a point's work after TreePasses: returns whether it violates
// the margin, and if so the coefficient of parameter row r's update in
// alpha[r * stride].
template <typename Point>
bool PointUpdate(const Problem<Point>& p, float y, StepSizes step, PointScratch& s, float* alpha,
                 int stride) {
  const int numNodes = p.shape.numNodes;
  const float* pathWeights = s.pathWeights.data();
  const float* nodeScores = s.nodeScores.data();
  float* embeddings = s.embeddings.data();
  if (!(1.0f - s.score * y > 0)) return false;
  // The ThetaPrime coefficient of a node of weight 0 is a zero of the sign
  // of its factors whatever the embedding, unless those factors overflow;
  // then every node was taken.
  const float batchScale = static_cast<float>(p.batchSize);
  if (s.skipped && !std::isfinite(y * step.ThetaPrime / batchScale))
    for (int n = 0; n < numNodes; ++n)
      if (pathWeights[n] == 0.0f) embeddings[n] = s.embeddingTanh[n];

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
  const float wScale = step.W * y / batchScale;
  float* thetaPrimeAlpha =
      alpha + static_cast<size_t>(p.shape.FirstRow(Matrix::ThetaPrime)) * stride;
  float* thetaAlpha = alpha + static_cast<size_t>(p.shape.FirstRow(Matrix::Theta)) * stride;
  for (int n = 0; n < numNodes; ++n)
    alpha[static_cast<size_t>(n) * stride] = wScale * pathWeights[n] * embeddings[n];
  for (int n = 0; n < numNodes; ++n)
    thetaPrimeAlpha[static_cast<size_t>(n) * stride] =
        (1.0f - embeddings[n] * embeddings[n]) * y * step.ThetaPrime / batchScale *
        pathWeights[n] * nodeScores[n];
  const float thetaScale = step.Theta * y / batchScale;
  for (int k = 0; k < p.shape.numInternal; ++k)
    thetaAlpha[static_cast<size_t>(k) * stride] =
        thetaScale * static_cast<float>(s.routingGradient[k]);
  return true;
}

template <typename Point>
StepSizes StepSizesAt(const Problem<Point>& p, int i) {
  // The square root of i + 1 in double precision, rounded to single: for
  // every iteration count up to 2^31 the same bits as the GNU C library's
  // pow(i + 1, 0.5) rounded to single gives, and unlike pow, whose last bit
  // is each C library's own, correctly rounded on every platform.
  const float s = static_cast<float>(std::sqrt(static_cast<double>(i + 1)));
  return StepSizes{1.0f / (s * p.lW), 1.0f / (s * p.lTheta), 1.0f / (s * p.lThetaPrime)};
}

float ShrinkAt(int i) { return static_cast<float>(i) / static_cast<float>(i + 1); }

// Number of threads for the whole call, from the work of one iteration.
template <typename Point>
int PlanThreads(const Problem<Point>& p, int maxThreads) {
  const double perPoint = p.numRows * (EntriesPerPoint(p.rows, p.numPoints, p.dim) + kRowOverhead);
  return TeamSize(p.batchSize * perPoint, kMinWorkPerThread, p.batchSize, maxThreads);
}

// A counter alone on its cache line, so that the threads updating
// different counters do not slow each other down.
struct alignas(64) LineCounter {
  std::atomic<int> value{0};
};

// A parameter row's progress through the row updates, alone on its line.
struct alignas(64) RowProgress {
  std::atomic<long long> stages{0};  // ranges applied to the row, over the whole run
};

// How the team shares a batch. The batch is cut into a few ranges, each
// belonging to a group of threads: they work on its points first and later
// apply their updates, each thread to its share of the rows, after the
// ranges before have been applied: each row passes from group to group in
// batch order. A thread that runs out of points of its own range helps with
// the others. So the points' results are read by the few threads of their
// group, and the rows travel between the groups.
struct BatchShare {
  int batchSize, numRanges, numThreads;
  std::vector<int> begins;  // where each range starts, then batchSize

  // The ranges grow along the batch, the last about twice the first (range
  // k has weight numRanges - 1 + k): the threads of an earlier range finish
  // its points sooner and apply them while the later ranges are still being
  // worked on, so the rows reach the last range with little delay once the
  // batch is done.
  BatchShare(int batchSize, int numThreads)
      : batchSize(batchSize), numRanges(RangesFor(numThreads)), numThreads(numThreads) {
    long long weightBefore = 0;
    const long long totalWeight = 3LL * numRanges * (numRanges - 1) / 2;
    for (int k = 0; k < numRanges; ++k) {
      begins.push_back(totalWeight > 0 ? static_cast<int>(batchSize * weightBefore / totalWeight) : 0);
      weightBefore += numRanges - 1 + k;
    }
    begins.push_back(batchSize);
  }
  int Begin(int range) const { return begins[range]; }
  int Size(int range) const { return begins[range + 1] - begins[range]; }
  static int Cut(int size, int part, int parts) {
    return static_cast<int>(static_cast<long long>(size) * part / parts);
  }

 private:
  // The number of ranges, chosen from the benchmark: one for each thread up
  // to eight threads; beyond that, two threads share a range, as the delay of
  // a longer chain of ranges costs more than reading a partner's points.
  static int RangesFor(int threads) { return threads <= 8 ? threads : (threads + 1) / 2; }
};

// A thread's place in the team's work.
struct ThreadPart {
  int range;
  int firstRow, endRow;
};

ThreadPart PartOf(const BatchShare& share, int numRows, int thread) {
  // The caller's thread starts each iteration with the draws for the next,
  // so it goes to the last range, the one applied last.
  const int place = (thread + share.numThreads - 1) % share.numThreads;
  int range = 0;
  while (BatchShare::Cut(share.numThreads, range + 1, share.numRanges) <= place) ++range;
  const int first = BatchShare::Cut(share.numThreads, range, share.numRanges);
  const int members = BatchShare::Cut(share.numThreads, range + 1, share.numRanges) - first;
  return ThreadPart{range, BatchShare::Cut(numRows, place - first, members),
                    BatchShare::Cut(numRows, place - first + 1, members)};
}

// What the batch points leave for the row updates, for each batch position.
// The coefficients are kept range by range and, in a range, row by row: a
// row's coefficients for the range's positions lie side by side, as the
// row's pass reads them.
template <typename Point>
struct BatchResults {
  std::vector<Point> points;
  std::vector<char> contributes;
  // Whether the point's updates of coefficient 0 may be left out: its values
  // are all finite and it has nodes of weight 0, whose coefficients are 0.
  std::vector<char> leavesRows;
  std::vector<float> alphas;
  int numRows;
  explicit BatchResults(const Problem<Point>& p)
      : points(p.batchSize), contributes(p.batchSize), leavesRows(p.batchSize),
        alphas(static_cast<size_t>(p.batchSize) * p.numRows), numRows(p.numRows) {}
  // Row r's coefficients for the range: RangeAlphas(...) + r * share.Size(range).
  float* RangeAlphas(const BatchShare& share, int range) {
    return alphas.data() + static_cast<size_t>(share.Begin(range)) * numRows;
  }
};

// The claims on the points of each range and how many of them are done, in
// two sets used by turns: one for the running iteration while the other is
// cleared for the next.
struct RangeCounters {
  // Positions claimed from the front of the range (low half) and from its
  // back (high half), alone on its cache line.
  struct alignas(64) Claimed {
    std::atomic<unsigned long long> ends{0};
  };
  std::vector<Claimed> claimed[2];
  std::vector<LineCounter> done[2];
  explicit RangeCounters(int numRanges) {
    for (int k = 0; k < 2; ++k) {
      claimed[k] = std::vector<Claimed>(numRanges);
      done[k] = std::vector<LineCounter>(numRanges);
    }
  }
  void Clear(int set) {
    for (Claimed& c : claimed[set]) c.ends.store(0, std::memory_order_relaxed);
    for (LineCounter& c : done[set]) c.value.store(0, std::memory_order_relaxed);
  }
};

// Two buffers of each parameter row: the one the batch points read (the
// row as the iteration found it) and the one the iteration forms, shrunk
// from the first and then updated. When a row is complete the two trade
// places, so that the shrink, which reads the old row and writes the new,
// is the only pass over all of a row in an iteration: at high dimension
// the passes over every parameter outweigh the work of sparse points. The
// caller's arrays are the first buffers the points read; the others lie
// each on cache lines of its own (neighbouring rows are updated by
// different threads at the same time).
struct WorkRows {
  std::vector<float> storage;
  std::vector<float*> rows;  // the rows being formed
  std::vector<float*> read;  // the rows the points read, writable here
  template <typename Point>
  explicit WorkRows(const Problem<Point>& p) : read(p.outRows) {
    const int kLine = 16;  // floats in a cache line
    const size_t stride = (static_cast<size_t>(p.dim) + kLine - 1) / kLine * kLine;
    storage.assign(stride * p.numRows + kLine, 0.0f);
    const size_t misalignment = (reinterpret_cast<uintptr_t>(storage.data()) / sizeof(float)) % kLine;
    float* first = storage.data() + (kLine - misalignment) % kLine;
    for (int r = 0; r < p.numRows; ++r) rows.push_back(first + stride * r);
  }
  // Row r is complete: the points of the next iteration read it, and the
  // row they read before is formed anew.
  void Publish(int r, std::vector<const float*>& paramRows) {
    std::swap(rows[r], read[r]);
    paramRows[r] = read[r];
  }
  // Leaves the final rows in the caller's arrays.
  template <typename Point>
  void Finish(const Problem<Point>& p) const {
    for (int r = 0; r < p.numRows; ++r)
      if (read[r] != p.outRows[r]) std::memcpy(p.outRows[r], read[r], sizeof(float) * p.dim);
  }
};

// The points of the running iteration that fall to one thread: first those
// of its own range from the front, then, whenever it would otherwise wait,
// one at a time from the back of the earliest range that has any left (the
// next to be applied), so that the last points spread evenly and helpers
// keep off the owner's cache lines.
class PointClaims {
 public:
  PointClaims(const BatchShare& share, RangeCounters& counters, int set, int ownRange)
      : share_(share), claimed_(counters.claimed[set]), done_(counters.done[set]),
        ownRange_(ownRange) {}

  // Claims the next positions [*begin, *end) of the own range, a few at a
  // time; false when it has none left.
  bool NextOwn(int* begin, int* end) { return ClaimFront(ownRange_, kOwnClaim, begin, end); }
  // Claims one position of the earliest range with any left, from its back;
  // false when the batch has none left.
  bool NextAny(int* position) {
    for (; anyRange_ < share_.numRanges; ++anyRange_)
      if (ClaimBack(anyRange_, position)) return true;
    return false;
  }
  // The range of the positions last claimed.
  int Range() const { return last_; }
  // Reports the positions last claimed as done.
  void Done(int count) { done_[last_].value.fetch_add(count, std::memory_order_release); }
  // Whether every point of the own range is done, by whichever thread.
  bool OwnRangeDone() const {
    return done_[ownRange_].value.load(std::memory_order_acquire) >= share_.Size(ownRange_);
  }

 private:
  static const int kOwnClaim = 4;
  static const unsigned long long kBack = 1ull << 32;
  // Every claim adds to the one counter of the range and takes positions
  // from what was left before its own addition, so no two claims overlap;
  // additions past the end only make later claims fail.
  bool ClaimFront(int range, int want, int* begin, int* end) {
    const unsigned long long before = claimed_[range].ends.fetch_add(want, std::memory_order_relaxed);
    const long long front = static_cast<long long>(before & (kBack - 1));
    const long long left = share_.Size(range) - static_cast<long long>(before >> 32);
    if (front >= left) return false;
    last_ = range;
    *begin = share_.Begin(range) + static_cast<int>(front);
    *end = share_.Begin(range) + static_cast<int>(std::min<long long>(front + want, left));
    return true;
  }
  bool ClaimBack(int range, int* position) {
    const unsigned long long before = claimed_[range].ends.fetch_add(kBack, std::memory_order_relaxed);
    const long long front = static_cast<long long>(before & (kBack - 1));
    const long long last = share_.Size(range) - static_cast<long long>(before >> 32) - 1;
    if (last < front) return false;
    last_ = range;
    *position = share_.Begin(range) + static_cast<int>(last);
    return true;
  }
  const BatchShare& share_;
  std::vector<RangeCounters::Claimed>& claimed_;
  std::vector<LineCounter>& done_;
  const int ownRange_;
  int anyRange_ = 0;
  int last_ = 0;
};

// Of the count positions picks[0..count-1], those whose updates with the
// coefficients alphas can change a row of bound rowBound (a bound of the
// row the iteration started from, see RowBound), into kept; returns their
// number. A coefficient 0 of either sign times a finite value is a zero,
// which leaves every value of a row without -0 as it is; only the points
// that leavesRows marks are looked at.
inline int ChangingPicks(float rowBound, const float* alphas, const int* picks, int count,
                         const char* leavesRows, int* kept) {
  if (!std::isfinite(rowBound)) {
    std::copy(picks, picks + count, kept);
    return count;
  }
  int changing = 0;
  for (int c = 0; c < count; ++c) {
    const int j = picks[c];
    kept[changing] = j;
    changing += alphas[j] != 0.0f || !leavesRows[j];
  }
  return changing;
}

// One thread's part of the row updates of iteration i: its range's
// contributing points, applied to each row in turn once the ranges before
// it have been (every row stands at stagesBefore before the first). The
// first range starts by shrinking the row the points read into the row
// being formed; the last publishes it, for the points of the next iteration
// to read. While a row is not ready yet, the thread works on batch points
// with help(), which returns false when none are left.
template <typename Point, typename Help>
void ApplyRange(Problem<Point>& p, const BatchShare& share, BatchResults<Point>& batch,
                std::vector<RowProgress>& progress, WorkRows& work, ThreadPart part, int i,
                long long stagesBefore, ThreadScratch& s, Help help) {
  const int range = part.range;
  const int begin = share.Begin(range), size = share.Size(range);
  int count = 0;
  bool leavesRows = false;  // whether any update may be left out
  for (int j = 0; j < size; ++j) {
    if (!batch.contributes[begin + j]) continue;
    s.picks[count++] = j;
    leavesRows |= batch.leavesRows[begin + j] != 0;
  }
  const Point* points = batch.points.data() + begin;
  const float* alphas = batch.RangeAlphas(share, range);
  const bool publishes = range == share.numRanges - 1;
  for (int r = part.firstRow; r < part.endRow; ++r) {
    int turns = 0;
    while (progress[r].stages.load(std::memory_order_acquire) != stagesBefore + range)
      if (!help()) WaitTurn(turns);
    // The next rows are most likely done by the range before already.
    for (int ahead = r + 1; ahead < std::min(r + 3, part.endRow); ++ahead) {
      CachePrefetch(&progress[ahead]);
      CachePrefetch(work.rows[ahead]);
      CachePrefetch(work.rows[ahead] + p.dim - 1);
      if (range == 0) CachePrefetch(p.paramRows[ahead]);
    }
    float* row = work.rows[r];
    if (range == 0) ScaleVector(p.paramRows[r], row, p.dim, ShrinkAt(i));
    const float* rowAlphas = alphas + static_cast<size_t>(r) * size;
    if (leavesRows) {
      const int kept = ChangingPicks(p.rowBounds[r], rowAlphas, s.picks.data(), count,
                                     batch.leavesRows.data() + begin, s.rowPicks.data());
      PointAddScaledPoints(points, rowAlphas, s.rowPicks.data(), kept, row, p.dim);
    } else {
      PointAddScaledPoints(points, rowAlphas, s.picks.data(), count, row, p.dim);
    }
    // Every range has been applied to the row, so every point of the batch
    // is done: nothing reads the row read until now any more, and the
    // points of the next iteration start after the iteration's barrier.
    if (publishes) {
      work.Publish(r, p.paramRows);
      if (p.boundsRows) p.rowBounds[r] = RowBound(p.paramRows[r], p.dim);
      if (p.pairsRows)
        PutPairedRow(p.paramRows[r], WholeTreeIndex(p, r), p.dim, p.pairedRows.data());
    }
    progress[r].stages.store(stagesBefore + range + 1, std::memory_order_release);
  }
}

// Sets the rows' bounds where leaving out the work of nodes of weight 0 may
// pay: in a tree of more than four levels, which the points may take a
// level at a time (see FirstPassNodes), when the dot products of an
// iteration take several times the pass over every row that bounding the
// rows costs; returns the points' bounds there, each NaN until the point is
// first drawn (see PointBoundOf). Elsewhere the rows' bounds stay infinite
// and no point has one.
template <typename Point>
std::vector<float> BoundRows(Problem<Point>& p) {
  p.rowBounds.assign(p.numRows, HUGE_VALF);
  p.boundsRows = p.shape.numNodes > kWholeTreeNodes &&
                 p.batchSize * EntriesPerPoint(p.rows, p.numPoints, p.dim) >= 4.0 * p.dim;
  if (!p.boundsRows) return {};
  for (int r = 0; r < p.numRows; ++r) p.rowBounds[r] = RowBound(p.paramRows[r], p.dim);
  return std::vector<float>(p.numPoints, std::numeric_limits<float>::quiet_NaN());
}

// Lays the rows out two by two where the points take PointDotPairedRows.
template <typename Point>
void PairRows(Problem<Point>& p) {
  p.pairsRows = PointTakesPairedRows(Point{});
  if (!p.pairsRows) return;
  p.pairedRows.assign(static_cast<size_t>((p.numRows + 1) / 2) * PairedRowFloats(p.dim), 0.0f);
  for (int r = 0; r < p.numRows; ++r)
    PutPairedRow(p.paramRows[r], WholeTreeIndex(p, r), p.dim, p.pairedRows.data());
}

// The bound of the point, taken when it is first drawn: a batch draws a
// point once, and the iterations are apart, so no two threads take the
// same one at once. In single precision, which takes half the cache;
// rounding gives a bound smaller by at most a part in 2^24, well within
// RowLimit's margin.
template <typename Point>
float PointBoundOf(const Problem<Point>& p, std::vector<float>& pointBounds, int point) {
  if (pointBounds.empty()) return HUGE_VALF;
  float& bound = pointBounds[point];
  if (bound != bound) bound = static_cast<float>(PointBound(p.rows[point], p.dim));
  return bound;
}

template <typename Point>
void Train(Problem<Point>& p, RandomStream& stream, int maxThreads, bool batchedDots,
           const TeamSchedule* teams, Cancellation* cancel) {
  std::vector<int> pointOrder(p.numPoints);
  std::iota(pointOrder.begin(), pointOrder.end(), 0);
  Draws draws[2];
  for (Draws& d : draws) {
    d.sampleNodes.resize(kSharpnessSamples);
    d.samplePoints.resize(kSharpnessSamples);
    d.batch.resize(p.batchSize);
    d.partners.resize(p.batchSize);
  }
  WorkRows work(p);
  std::vector<float> pointBounds = BoundRows(p);
  PairRows(p);

  const int maxTeam = PlanThreads(p, maxThreads);
  std::vector<ThreadScratch> scratch(maxTeam, ThreadScratch(p));
  BatchResults<Point> batch(p);
  RangeCounters counters(maxTeam);  // enough ranges for any team
  std::vector<RowProgress> progress(p.numRows);
  const int exponentStep = p.shape.numLeaves > 1 ? p.MaxIter / 10 : 1;
  DrawIteration(p, 1, stream, pointOrder, draws[1]);

  // The iterations go in stretches, each on the team that TeamChoice
  // names; a new team takes over between two iterations. Nothing that the
  // iterations compute depends on the team, so any sequence of teams gives
  // the same bits. The planned team starts where the system says its
  // processors are free (on a free machine it is the fastest), otherwise
  // the team that the free ones make; no larger team is tried while the
  // system says the processors it would need are taken, since a trial on a
  // busy machine costs milliseconds for every thread added.
  const int firstTeam = TeamOnFreeProcessors(maxTeam);
  TeamChoice choice(maxTeam, firstTeam, p.MaxIter, kStretches, WallSeconds(), teams);
  choice.LimitTrials(firstTeam);
  double nextCount = WallSeconds() + kCountSeconds;
  double nextPoll = WallSeconds() + kCancelPollSeconds;
  bool cancelled = false;
  float sharpness = 1.0f;
  long long stagesDone = 0;  // the ranges applied to every row so far
  for (int first = 1; first <= p.MaxIter;) {
    const int asked = choice.Team();
    // The stretch's last iteration, set by the caller's thread.
    std::atomic<int> last{p.MaxIter};
#pragma omp parallel num_threads(asked) if (asked > 1)
    {
      // The runtime may give a smaller team than asked for (a nested region,
      // dynamic teams): the batch is shared among the threads that are there.
      const int team = TeamThreads();
      const BatchShare share(p.batchSize, team);
      const int me = ThreadIndex();
      ThreadScratch& mine = scratch[me];
      const ThreadPart part = PartOf(share, p.numRows, me);
      float mySharpness = sharpness;  // every thread keeps the same value
      for (int i = first;; ++i) {
        const Draws& now = draws[i & 1];
        mine.StartIteration(p);
        if (i % 100 == 1 && p.shape.numLeaves > 1) {
          mySharpness = EstimateSharpness(p, now, i / exponentStep, mySharpness);
          // The rows read here are published as soon as the batch is done,
          // which may be before a late thread gets here.
#pragma omp barrier
        }
        const StepSizes step = StepSizesAt(p, i);

#pragma omp master
        {
          // Nobody has used these counters since the previous iteration.
          counters.Clear((i + 1) & 1);
          if (i < p.MaxIter) DrawIteration(p, i + 1, stream, pointOrder, draws[(i + 1) & 1]);
        }

        // The count points (at most kSideBySide) at batch positions b on of
        // the range, side by side; the thread most likely takes as many
        // from the position b + count * ahead next, and b + 2 * count * ahead
        // after them.
        auto workOn = [&](int range, int b, int count, int ahead) {
          for (int g = 0; g < count; ++g) {
            const int next = b + g + count * ahead, further = b + g + 2 * count * ahead;
            if (further >= 0 && further < p.batchSize) CachePrefetch(p.rows + now.batch[further]);
            if (next >= 0 && next < p.batchSize) {
              PointPrefetch(p.rows[now.batch[next]], p.dim);
              CachePrefetch(p.labels + now.batch[next]);
              if (!pointBounds.empty()) CachePrefetch(pointBounds.data() + now.batch[next]);
            }
          }
          Point xs[kSideBySide];
          float bounds[kSideBySide], ys[kSideBySide];
          for (int g = 0; g < count; ++g) {
            const int point = now.batch[b + g];
            xs[g] = p.rows[point];
            bounds[g] = PointBoundOf(p, pointBounds, point);
            ys[g] = p.labels[point];
            batch.points[b + g] = xs[g];
          }
          TreePasses(p, count, xs, bounds, ys, mySharpness, step, batchedDots, mine);
          for (int g = 0; g < count; ++g) {
            const PointScratch& s = mine.points[g];
            batch.leavesRows[b + g] =
                bounds[g] < HUGE_VALF && (s.taken < p.shape.numNodes || s.skipped);
            batch.contributes[b + g] = PointUpdate(
                p, ys[g], step, mine.points[g],
                batch.RangeAlphas(share, range) + (b + g - share.Begin(range)), share.Size(range));
          }
        };
        PointClaims claims(share, counters, i & 1, part.range);
        int begin, end;
        while (claims.NextOwn(&begin, &end)) {
          for (int b = begin; b < end; b += kSideBySide)
            workOn(claims.Range(), b, std::min(kSideBySide, end - b), 1);
          claims.Done(end - begin);
        }
        // Work on other points rather than wait.
        auto help = [&] {
          int b;
          if (!claims.NextAny(&b)) return false;
          workOn(claims.Range(), b, 1, -1);
          claims.Done(1);
          return true;
        };
        for (int turns = 0; !claims.OwnRangeDone();)
          if (!help()) WaitTurn(turns);
        const long long stagesBefore =
            stagesDone + static_cast<long long>(i - first) * share.numRanges;
        ApplyRange(p, share, batch, progress, work, part, i, stagesBefore, mine, help);
        while (help()) {
        }
        // The caller's thread, which owns the last range, times the
        // iteration and ends the stretch when the team is to change; the
        // barrier shows its word to the others.
#pragma omp master
        if (i < p.MaxIter) {
          const double now = WallSeconds();
          if (now >= nextCount) {
            choice.LimitTrials(TeamOnFreeProcessors(maxTeam));
            nextCount = now + kCountSeconds;
          }
          if (choice.Tick(now)) last.store(i, std::memory_order_relaxed);
          // A stop ends the stretch here, as a change of team would.
          if (cancel && now >= nextPoll) {
            nextPoll = now + kCancelPollSeconds;
            if (cancel->Poll()) {
              cancelled = true;
              last.store(i, std::memory_order_relaxed);
            }
          }
        }
#pragma omp barrier
        if (i == last.load(std::memory_order_relaxed)) {
#pragma omp master
          {
            sharpness = mySharpness;
            stagesDone = stagesBefore + share.numRanges;
          }
          break;
        }
      }
    }
    first = last.load() + 1;
    if (cancelled) throw Cancelled();
  }
  work.Finish(p);
}

template <typename Point>
void TrainOn(const DataSet<Point>& data, const Settings& settings, float* W, float* ThetaPrime,
             float* Theta, RandomStream& stream, int maxThreads, bool batchedDots,
             const TeamSchedule* teams, Cancellation* cancel) {
  if (settings.MaxIter < 1) return;
  const int dim = data.dim;
  Problem<Point> p;
  p.rows = data.points;
  p.labels = data.labels;
  p.shape = TreeShape::OfDepth(settings.depth, dim);
  p.numPoints = data.numPoints;
  p.dim = dim;
  p.MaxIter = settings.MaxIter;
  static_cast<TrainingScalars&>(p) = settings;
  p.batchSize = static_cast<int>(std::sqrt(static_cast<float>(data.numPoints)));
  // CheckSettings has seen the values, and so the rows, fit 32-bit counts.
  p.numRows = static_cast<int>(p.shape.AllRows());
  const struct {
    Matrix matrix;
    float* values;
  } matrices[] = {{Matrix::W, W}, {Matrix::ThetaPrime, ThetaPrime}, {Matrix::Theta, Theta}};
  for (const auto& m : matrices)
    for (int r = 0; r < p.shape.Rows(m.matrix); ++r) {
      p.outRows.push_back(m.values + p.shape.RowOffset(r));
      p.paramRows.push_back(m.values + p.shape.RowOffset(r));
    }
  Train(p, stream, maxThreads, batchedDots, teams, cancel);
}

}  // namespace

template <typename Point>
void WYRLTrainWithDotPasses(const DataSet<Point>& data, const Settings& settings, float* W,
                            float* ThetaPrime, float* Theta, RandomStream& stream, int maxThreads,
                            bool batchedDots) {
  TrainOn(data, settings, W, ThetaPrime, Theta, stream, maxThreads, batchedDots, nullptr,
          nullptr);
}

template <typename Point>
void WYRLTrainWithTeams(const DataSet<Point>& data, const Settings& settings, float* W,
                        float* ThetaPrime, float* Theta, RandomStream& stream, int maxThreads,
                        const TeamSchedule& teams) {
  TrainOn(data, settings, W, ThetaPrime, Theta, stream, maxThreads, true, &teams, nullptr);
}

template <typename Point>
void WYRLTrain(const DataSet<Point>& data, const Settings& settings, float* W, float* ThetaPrime,
               float* Theta, RandomStream& stream, int maxThreads, Cancellation* cancel) {
  TrainOn(data, settings, W, ThetaPrime, Theta, stream, maxThreads, true, nullptr, cancel);
}

#define WYRL_SOLVER_FOR(Point)                                                                  \
  template void WYRLTrainWithDotPasses<Point>(const DataSet<Point>&, const Settings&, float*,  \
                                              float*, float*, RandomStream&, int, bool);       \
  template void WYRLTrainWithTeams<Point>(const DataSet<Point>&, const Settings&, float*, float*, \
                                          float*, RandomStream&, int, const TeamSchedule&);       \
  template void WYRLTrain<Point>(const DataSet<Point>&, const Settings&, float*, float*, float*, \
                                 RandomStream&, int, Cancellation*);
WYRL_SOLVER_FOR(DensePoint)
WYRL_SOLVER_FOR(SparsePoint)
#undef WYRL_SOLVER_FOR

}  // namespace wyrl
