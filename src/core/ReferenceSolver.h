// The training routine written plainly: one point, one dot product, one
// row update at a time, in the order that WYRLTrain forms every float and
// takes every random draw, with no scheduling, no threads and no work left
// out. It is the measure of the fast solver (WYRLSolver.cpp), which must
// give its bits for every thread count; it is far too slow to train with.
#ifndef WYRL_REFERENCE_SOLVER_H
#define WYRL_REFERENCE_SOLVER_H

#include "Random.h"
#include "Records.h"

namespace wyrl {

// What a reference training saw: the batch points that violated the margin
// and those that did not, and the sharpness estimates that were not finite
// (the sharpness before them stayed).
struct ReferenceCounts {
  long contributing = 0;
  long satisfied = 0;
  long sharpnessKept = 0;
};

// The path weights of point x (PathWeight's) from the routing rows Theta
// of a tree of the given shape, each routing tangent taken from its own dot
// product.
template <typename Point>
void ReferencePathWeight(const Point& x, float* pathWeights, const float* Theta, float sharpness,
                         const TreeShape& shape);

// The routing gradient of point x (GradTheta's), its node scores and
// routing tangents taken from the rows W and Theta: the sum of each
// internal node gathers the terms of the nodes below it in ascending order.
template <typename Point>
void ReferenceGradTheta(const Point& x, double* routingGradient, const float* pathWeights,
                        const float* embeddings, const float* W, const float* Theta,
                        float sharpness, const TreeShape& shape);

// WYRLTrain's training of W, ThetaPrime and Theta in place, its draws from
// stream; counts, when given, adds up what the batches saw.
template <typename Point>
void ReferenceTrain(const DataSet<Point>& data, const Settings& settings, float* W,
                    float* ThetaPrime, float* Theta, RandomStream& stream,
                    ReferenceCounts* counts = nullptr);

#define WYRL_REFERENCE_FOR(Point)                                                              \
  extern template void ReferencePathWeight<Point>(const Point&, float*, const float*, float,    \
                                                  const TreeShape&);                           \
  extern template void ReferenceGradTheta<Point>(const Point&, double*, const float*,           \
                                                 const float*, const float*, const float*,      \
                                                 float, const TreeShape&);                      \
  extern template void ReferenceTrain<Point>(const DataSet<Point>&, const Settings&, float*,    \
                                             float*, float*, RandomStream&, ReferenceCounts*);
WYRL_REFERENCE_FOR(DensePoint)
WYRL_REFERENCE_FOR(SparsePoint)
WYRL_REFERENCE_FOR(FeaturePoint)
#undef WYRL_REFERENCE_FOR

}  // namespace wyrl

#endif  // WYRL_REFERENCE_SOLVER_H
