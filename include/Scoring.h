// Scoring: the evaluator WYRLEvaluate, the hard walk of every point from the
// root to one leaf, on any of the three kinds of point, and the planning of
// scoring work on threads that it and a caller that splits its points alike
// share. Apart from training, so that a scorer pulls in none of the solver.
#ifndef WYRL_SCORING_H
#define WYRL_SCORING_H

#include <functional>

#include "Records.h"
#include "ThreadPolicy.h"

namespace wyrl {

// Scores every point by the hard walk from the root to one leaf, writes
// data.numPoints scores and returns the number of points whose score has
// their label's sign. The policy bounds the threads it uses and says how
// their team is chosen; the scores are the same for any policy.
template <typename Point>
int WYRLEvaluate(const TreeView& tree, const DataSet<Point>& data, float* scores,
                 const ThreadPolicy& threads = ThreadPolicy());

// The work, in units of about one multiply-add, of scoring one point that
// stores entriesPerPoint values (dim for a dense point) with the tree: the
// dot products and the gates of its walk.
double ScoringWorkPerPoint(const TreeView& tree, double entriesPerPoint);

// The largest team that scoring work is worth: one thread for every so many
// units of work, at most maxUseful, at most what the policy allows.
// WYRLEvaluate plans its largest team by it; a caller that splits the
// points among threads of its own plans alike.
int ScoringTeam(double work, int maxUseful, const ThreadPolicy& threads);

// Rows of a chunk for a caller that scores numRows rows in chunks on a team
// of team threads (ScoringTeam): at most mostRows, few enough that every
// thread gets several chunks (a thread that the system holds back delays
// the team by one chunk at most), and a multiple of the points that the
// evaluator walks side by side.
int ScoringChunkRows(int numRows, int team, int mostRows);

// Scoring work cut into units 0 .. units - 1 that are independent of each
// other (groups of points, chunks of rows), work(from, to) for each range,
// some ranges on other threads, on teams of at most the policy's threads
// (a team planned by ScoringTeam: Within(policy, team)). Adaptive: the
// calling thread does the first units alone, timed with a look at the
// clock every `step` units, and the rest goes on the team that their time
// and the machine allow. Fixed: the whole team takes every unit.
// WYRLEvaluate shares its points so; a caller that scores pieces of its
// own shares them alike.
void ShareScoringWork(const ThreadPolicy& threads, int units, int step,
                      const std::function<void(int, int)>& work);

extern template int WYRLEvaluate<DensePoint>(const TreeView&, const DataSet<DensePoint>&, float*,
                                             const ThreadPolicy&);
extern template int WYRLEvaluate<SparsePoint>(const TreeView&, const DataSet<SparsePoint>&,
                                              float*, const ThreadPolicy&);
extern template int WYRLEvaluate<FeaturePoint>(const TreeView&, const DataSet<FeaturePoint>&,
                                               float*, const ThreadPolicy&);

}  // namespace wyrl

#endif  // WYRL_SCORING_H
