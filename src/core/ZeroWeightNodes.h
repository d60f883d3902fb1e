// Leaving out the work of nodes whose path weight is exactly 0, in one
// place: when a node's tangents, dot products or row updates can be left
// out without changing a bit, and the bounds on rows and points that tell.
//
// A point reaches many nodes of a deep tree with weight exactly 0 once the
// sharpness has grown. Every use of such a node's values is a product with
// that weight, which is a zero of some sign and changes no sum that starts
// at +0, as long as the values are finite and the rows hold no -0: the
// bounds below make sure of both. Included by WYRLSolver.cpp alone (see
// SolverProblem.h).
#ifndef WYRL_ZERO_WEIGHT_NODES_H
#define WYRL_ZERO_WEIGHT_NODES_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Points.h"
#include "SolverProblem.h"

namespace wyrl {
namespace {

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

// The nodes of a tree of up to four levels, which its points always take
// in one pass: they cost less than another pass would.
const int kWholeTreeNodes = 15;

// Whether leaving out the work of nodes of weight 0 may pay: in a tree of
// more than four levels, which the points may take a level at a time (see
// FirstPassNodes), when the dot products of an iteration take several
// times the pass over every row that bounding the rows costs.
template <typename Point>
bool BoundsRows(const TrainingProblem<Point>& p) {
  return p.shape.numNodes > kWholeTreeNodes &&
         p.batchSize * EntriesPerPoint(p.rows, p.numPoints, p.dim) >= 4.0 * p.dim;
}

// Sets the rows' bounds where BoundsRows says so; returns the points'
// bounds there when keepsPoints (for points set out by a data source they
// are taken as they are set out), each NaN until the point is first drawn
// (see PointBoundOf). Elsewhere the rows' bounds stay infinite and no point
// has one.
template <typename Point>
std::vector<float> BoundRows(const TrainingProblem<Point>& p, ParameterRows& params,
                             bool keepsPoints) {
  params.bounds.assign(p.numRows, HUGE_VALF);
  params.bounded = BoundsRows(p);
  if (!params.bounded) return {};
  for (int r = 0; r < p.numRows; ++r) params.bounds[r] = RowBound(params.read[r], p.dim);
  if (!keepsPoints) return {};
  return std::vector<float>(p.numPoints, std::numeric_limits<float>::quiet_NaN());
}

// The bound of the point, taken when it is first drawn: a batch draws a
// point once, and the iterations are apart, so no two threads take the
// same one at once. In single precision, which takes half the cache;
// rounding gives a bound smaller by at most a part in 2^24, well within
// RowLimit's margin.
template <typename Point>
float PointBoundOf(const TrainingProblem<Point>& p, std::vector<float>& pointBounds, int point) {
  if (pointBounds.empty()) return HUGE_VALF;
  float& bound = pointBounds[point];
  if (bound != bound) bound = static_cast<float>(PointBound(p.rows[point], p.dim));
  return bound;
}

// The bound that the rows of a node left out must stay below for the point
// of bound pointBound (see PointBound): their dot products and every partial
// sum of them then stay finite. 0, which no row's bound is below, for a
// point that is not finite.
inline float RowLimit(double pointBound) {
  return static_cast<float>(0.25 * FLT_MAX / pointBound);
}

// The bound below which a node's W and ThetaPrime rows may be left out for
// a point of step factor y (its label times its weight) and row limit
// rowLimit. The stand-in 1 - 0 * 0 for
// 1 - e * e, where e is the embedding, makes the ThetaPrime coefficient's
// factors as large as they can be: they must not overflow, or a product
// with the weight 0 is a NaN where the real factors can give a zero.
inline float NodeLimit(float rowLimit, float y, StepSizes step, float batchScale) {
  return std::isfinite(y * step.ThetaPrime / batchScale) ? rowLimit : 0.0f;
}

// Whether a node's routing goes without its dot product and tangent: its
// weight is 0 and its routing row's bound is below the point's row limit.
// Its children then keep the weight 0 they start with.
inline bool LeavesOutRouting(float pathWeight, float routingBound, float rowLimit) {
  return pathWeight == 0.0f && routingBound < rowLimit;
}

// Whether a node goes without the dot products of its W and ThetaPrime
// rows: its weight is 0 and both rows' bounds are below nodeLimit.
inline bool LeavesOutNode(float pathWeight, float wBound, float thetaPrimeBound,
                          float nodeLimit) {
  return pathWeight == 0.0f && wBound < nodeLimit && thetaPrimeBound < nodeLimit;
}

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

// The ThetaPrime coefficient of a node of weight 0 is a zero of the sign of
// its factors whatever the embedding, unless those factors overflow (the
// point's step factor y * step / batchScale is not finite); then every node was taken,
// and the embeddings left out take their tangents back.
inline void RestoreEmbeddings(bool skipped, float y, StepSizes step, float batchScale,
                              const float* pathWeights, const float* embeddingTanh,
                              float* embeddings, int numNodes) {
  if (skipped && !std::isfinite(y * step.ThetaPrime / batchScale))
    for (int n = 0; n < numNodes; ++n)
      if (pathWeights[n] == 0.0f) embeddings[n] = embeddingTanh[n];
}

// Whether the row updates of a point may leave out those of coefficient 0:
// the point is finite (its bound is) and some of its nodes were left out
// or their tangents were.
inline bool LeavesRows(float pointBound, int taken, int numNodes, bool skipped) {
  return pointBound < HUGE_VALF && (taken < numNodes || skipped);
}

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

}  // namespace
}  // namespace wyrl

#endif  // WYRL_ZERO_WEIGHT_NODES_H
