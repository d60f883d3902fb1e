// Scoring: the evaluator WYRLEvaluate, the hard walk of every point from the
// root to one leaf, on any of the three kinds of point, and the planning of
// scoring work on threads that it and a caller that splits its points alike
// share. Apart from training, so that a scorer pulls in none of the solver.
#ifndef WYRL_SCORING_H
#define WYRL_SCORING_H

#include <functional>

#include "Records.h"

namespace wyrl {

// Scores every point by the hard walk from the root to one leaf, writes
// data.numPoints scores and returns the number of points whose score has
// their label's sign. maxThreads bounds the threads it uses (0: as many as
// the OpenMP settings allow); the scores are the same for any number.
template <typename Point>
int WYRLEvaluate(const TreeView& tree, const DataSet<Point>& data, float* scores,
                 int maxThreads = 0);

// The work, in units of about one multiply-add, of scoring one point that
// stores entriesPerPoint values (dim for a dense point) with the tree: the
// dot products and the gates of its walk.
double ScoringWorkPerPoint(const TreeView& tree, double entriesPerPoint);

// The threads that scoring work is worth: one for every so many units of
// work, at most maxUseful, at most maxThreads when it is positive, and at
// most what the OpenMP settings allow. WYRLEvaluate plans its largest team
// by it; a caller that splits the points among threads of its own plans
// alike.
int ScoringThreads(double work, int maxUseful, int maxThreads);

// Scoring work cut into units 0 .. units - 1 that are independent of each
// other (groups of points, chunks of rows), work(from, to) for each range,
// some ranges on other threads, on teams of at most maxTeam threads
// (ScoringThreads): the calling thread does the first units alone, timed
// with a look at the clock every `step` units, and the rest goes on the
// team that their time and the machine allow. WYRLEvaluate shares its
// points so; a caller that scores pieces of its own shares them alike.
void ShareScoringWork(int maxTeam, int units, int step, const std::function<void(int, int)>& work);

extern template int WYRLEvaluate<DensePoint>(const TreeView&, const DataSet<DensePoint>&, float*,
                                             int);
extern template int WYRLEvaluate<SparsePoint>(const TreeView&, const DataSet<SparsePoint>&,
                                              float*, int);
extern template int WYRLEvaluate<FeaturePoint>(const TreeView&, const DataSet<FeaturePoint>&,
                                               float*, int);

}  // namespace wyrl

#endif  // WYRL_SCORING_H
