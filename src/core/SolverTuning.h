// Measurement hook of the solver: the same training with the point's dot
// products taken one at a time (batchedDots false) instead of several rows a
// pass. Both give bit-identical parameters; the benchmark compares speeds.
#ifndef WYRL_SOLVER_TUNING_H
#define WYRL_SOLVER_TUNING_H

#include "Utils.h"

namespace wyrl {

template <typename Point>
void WYRLTrainWithDotPasses(const DataSet<Point>& data, const Settings& settings, float* W,
                            float* Theta, float* ThetaPrime, RandomStream& stream, int maxThreads,
                            bool batchedDots);

extern template void WYRLTrainWithDotPasses<DensePoint>(const DataSet<DensePoint>&,
                                                        const Settings&, float*, float*, float*,
                                                        RandomStream&, int, bool);
extern template void WYRLTrainWithDotPasses<SparsePoint>(const DataSet<SparsePoint>&,
                                                         const Settings&, float*, float*, float*,
                                                         RandomStream&, int, bool);

}  // namespace wyrl

#endif  // WYRL_SOLVER_TUNING_H
