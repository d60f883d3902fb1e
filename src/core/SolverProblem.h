// What one training holds, split by whether it changes: TrainingProblem is
// fixed from the start to the end of a training (the data, the settings,
// the tree's shape and the sizes that follow from them), ParameterRows are
// the parameter rows that the batch points read, which every iteration
// replaces, with what is kept up to date beside them. The step sizes and
// the shrink of each iteration follow from its number.
//
// Like the other solver headers (ZeroWeightNodes.h, PointPasses.h,
// BatchSchedule.h) it is included by WYRLSolver.cpp alone, and its
// functions have internal linkage, as they had when the solver was one
// file: the compiler inlines them as it did then.
#ifndef WYRL_SOLVER_PROBLEM_H
#define WYRL_SOLVER_PROBLEM_H

#include <cmath>
#include <vector>

#include "Records.h"

namespace wyrl {
namespace {

// The fixed part of a training.
template <typename Point>
struct TrainingProblem : TrainingScalars {
  const Point* rows = nullptr;
  const float* labels = nullptr;
  // The step factor of each point (StepFactor): labels itself without
  // weights, so that the weighted product is chosen once for a training,
  // never per point.
  const float* stepFactors = nullptr;
  TreeShape shape;
  int numPoints = 0, dim = 0, MaxIter = 0;
  int batchSize = 0;
  int numRows = 0;  // shape.AllRows(): W rows, then ThetaPrime rows, then Theta rows
};

// The parameter rows of a training as they stand between two iterations.
struct ParameterRows {
  std::vector<const float*> read;  // the rows the points read: at first the argument arrays
  std::vector<float*> out;         // the same rows of the argument arrays, writable
  // RowBound of each row read, kept up to date when bounded (see
  // BoundRows); infinity otherwise.
  bool bounded = false;
  std::vector<float> bounds;
  // The rows read laid out two by two (see PutPairedRow), each in its place
  // in the order of a pass over the whole tree (see WholeTreeIndex), for
  // points that take PointDotPairedRows; kept up to date when paired.
  bool paired = false;
  std::vector<float> pairs;
};

// The place of parameter row r in a pass over the whole tree: the routing
// rows, then each node's W and ThetaPrime rows in turn.
inline int WholeTreeIndex(const TreeShape& shape, int r) {
  const int thetaPrimeFirst = static_cast<int>(shape.FirstRow(Matrix::ThetaPrime));
  const int thetaFirst = static_cast<int>(shape.FirstRow(Matrix::Theta));
  if (r < thetaPrimeFirst) return shape.numInternal + 2 * r;
  if (r < thetaFirst) return shape.numInternal + 2 * (r - thetaPrimeFirst) + 1;
  return r - thetaFirst;
}

struct StepSizes {
  float W, Theta, ThetaPrime;
};

inline StepSizes StepSizesAt(const TrainingScalars& scalars, int i) {
  // The square root of i + 1 in double precision, rounded to single: for
  // every iteration count up to 2^31 the same bits as the GNU C library's
  // pow(i + 1, 0.5) rounded to single gives, and unlike pow, whose last bit
  // is each C library's own, correctly rounded on every platform.
  const float s = static_cast<float>(std::sqrt(static_cast<double>(i + 1)));
  return StepSizes{1.0f / (s * scalars.lW), 1.0f / (s * scalars.lTheta),
                   1.0f / (s * scalars.lThetaPrime)};
}

// The shrink of every parameter in iteration i.
inline float ShrinkAt(int i) { return static_cast<float>(i) / static_cast<float>(i + 1); }

}  // namespace
}  // namespace wyrl

#endif  // WYRL_SOLVER_PROBLEM_H
