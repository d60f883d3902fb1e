// Measurement and test hooks of the solver and the evaluator.
//
// WYRLTrainWithDotPasses: the same training with the point's dot products
// taken one at a time (batchedDots false) instead of several rows a pass.
// Both give bit-identical parameters; the benchmark compares speeds.
//
// WYRLTrainWithTeams and WYRLEvaluateWithTeams: the same work on the teams
// that a fixed schedule names (stretches of iterations, or of groups of
// points), each team capped at the size that the work and the policy allow,
// instead of the teams that measurement chooses. Every schedule gives the
// same bits; the tests change the team in the middle of the work.
#ifndef WYRL_SOLVER_TUNING_H
#define WYRL_SOLVER_TUNING_H

#include "Random.h"
#include "Records.h"
#include "Threads.h"

namespace wyrl {

template <typename Point>
void WYRLTrainWithDotPasses(const DataSet<Point>& data, const Settings& settings, float* W,
                            float* ThetaPrime, float* Theta, RandomStream& stream,
                            const ThreadPolicy& threads, bool batchedDots);

template <typename Point>
void WYRLTrainWithTeams(const DataSet<Point>& data, const Settings& settings, float* W,
                        float* ThetaPrime, float* Theta, RandomStream& stream,
                        const ThreadPolicy& threads, const TeamSchedule& teams);

template <typename Point>
int WYRLEvaluateWithTeams(const TreeView& tree, const DataSet<Point>& data, float* scores,
                          const ThreadPolicy& threads, const TeamSchedule& teams);

#define WYRL_HOOKS_FOR(Point)                                                                   \
  extern template void WYRLTrainWithDotPasses<Point>(const DataSet<Point>&, const Settings&,     \
                                                     float*, float*, float*, RandomStream&,      \
                                                     const ThreadPolicy&, bool);                 \
  extern template void WYRLTrainWithTeams<Point>(const DataSet<Point>&, const Settings&, float*, \
                                                 float*, float*, RandomStream&,                  \
                                                 const ThreadPolicy&, const TeamSchedule&);      \
  extern template int WYRLEvaluateWithTeams<Point>(const TreeView&, const DataSet<Point>&,      \
                                                   float*, const ThreadPolicy&,                 \
                                                   const TeamSchedule&);
WYRL_HOOKS_FOR(DensePoint)
WYRL_HOOKS_FOR(SparsePoint)
WYRL_HOOKS_FOR(FeaturePoint)
#undef WYRL_HOOKS_FOR

}  // namespace wyrl

#endif  // WYRL_SOLVER_TUNING_H
