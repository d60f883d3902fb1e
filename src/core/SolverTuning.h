// Measurement hook of the solver: the same training with the point's dot
// products taken one at a time (batchedDots false) instead of several rows a
// pass. Both give bit-identical parameters; the benchmark compares speeds.
#ifndef WYRL_SOLVER_TUNING_H
#define WYRL_SOLVER_TUNING_H

#include "Utils.h"

void WYRLTrainWithDotPasses(const Point* rows, const float* labels, float* W, float* Theta,
                            float* ThetaPrime, int numLeaves, float lW, float lTheta,
                            float lThetaPrime, float Sigma, int MaxIter, int numPoints, int dim,
                            bool batchedDots);

#endif  // WYRL_SOLVER_TUNING_H
