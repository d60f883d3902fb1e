// The folds of cross-validation as the search and the calibration train
// them: each fold's held-out points and the rest, with the labels of every
// task, and one task's runs trained on a fold's rest and scored on its
// held-out points as WYRLTrain and WYRLPredict -E 1 would.
#ifndef WYRL_FOLDS_H
#define WYRL_FOLDS_H

#include <vector>

#include "Runs.h"
#include "Search.h"
#include "Records.h"
#include "Training.h"

namespace wyrl {

// The points of one fold: those held out, to test, and the rest, to train
// on, in file order, with the labels of each task and, for a weighted
// training, the weights of the rest (empty: every point weighs 1; the
// held-out points are scored, and need none).
template <typename Point>
struct Fold {
  std::vector<Point> trainRows, testRows;
  std::vector<std::vector<float>> trainLabels, testLabels;  // [task][point]
  std::vector<float> trainWeights;
  std::vector<int> testClasses;
  std::vector<int> testIndices;  // each held-out point's place in the data
};

// The numFolds folds of the data, stratified over its classes
// (StratifiedClassFolds with kFoldSeed); with weights (one per point, not
// null) each fold's rest keeps the weights of its points.
template <typename Point>
std::vector<Fold<Point>> MakeFolds(const SearchData<Point>& data, int numFolds,
                                   const float* weights = nullptr);

// The streams of the settings' runs on the fold's rest (RunStreams).
template <typename Point>
std::vector<RandomStream> FoldStreams(const Fold<Point>& fold, const Settings& settings, int dim,
                                      unsigned seed);

// Trains the runs of task on the fold's rest of dim values, weighted by its
// weights when it has them, run j from streams[j], on the threads of the policy, scores the held-out points by each
// model and writes their ensemble mean (EnsembleScores) to means. Returns
// the number of held-out points whose mean has the sign of their label.
template <typename Point>
int ScoreFoldTask(const Fold<Point>& fold, int task, const Settings& settings, int dim,
                  const std::vector<RandomStream>& streams, const ThreadPolicy& threads,
                  Cancellation* cancel,
                  float* means);

extern template std::vector<Fold<DensePoint>> MakeFolds(const SearchData<DensePoint>&, int,
                                                               const float*);
extern template std::vector<Fold<SparsePoint>> MakeFolds(const SearchData<SparsePoint>&, int,
                                                                const float*);
extern template std::vector<Fold<FeaturePoint>> MakeFolds(const SearchData<FeaturePoint>&, int,
                                                                const float*);
extern template std::vector<RandomStream> FoldStreams(const Fold<DensePoint>&, const Settings&,
                                                      int, unsigned);
extern template std::vector<RandomStream> FoldStreams(const Fold<SparsePoint>&, const Settings&,
                                                      int, unsigned);
extern template std::vector<RandomStream> FoldStreams(const Fold<FeaturePoint>&, const Settings&,
                                                      int, unsigned);
extern template int ScoreFoldTask(const Fold<DensePoint>&, int, const Settings&, int,
                                  const std::vector<RandomStream>&, const ThreadPolicy&, Cancellation*,
                                  float*);
extern template int ScoreFoldTask(const Fold<SparsePoint>&, int, const Settings&, int,
                                  const std::vector<RandomStream>&, const ThreadPolicy&, Cancellation*,
                                  float*);
extern template int ScoreFoldTask(const Fold<FeaturePoint>&, int, const Settings&, int,
                                  const std::vector<RandomStream>&, const ThreadPolicy&, Cancellation*,
                                  float*);

}  // namespace wyrl

#endif  // WYRL_FOLDS_H
