// The folds of cross-validation and one task's runs trained and scored on a
// fold.
#include "Folds.h"

#include "Scoring.h"

namespace wyrl {

template <typename Point>
std::vector<Fold<Point>> MakeFolds(const SearchData<Point>& data, int numFolds,
                                   const float* weights) {
  std::vector<int> assignment(data.numPoints);
  StratifiedClassFolds(data.classes, data.numPoints, data.numClasses, numFolds, kFoldSeed,
                       assignment.data());
  const int tasks = TasksOf(data.numClasses);
  std::vector<Fold<Point>> folds(numFolds);
  for (Fold<Point>& fold : folds) {
    fold.trainLabels.resize(tasks);
    fold.testLabels.resize(tasks);
  }
  for (int i = 0; i < data.numPoints; ++i) {
    for (int f = 0; f < numFolds; ++f) {
      const bool held = assignment[i] == f;
      Fold<Point>& fold = folds[f];
      (held ? fold.testRows : fold.trainRows).push_back(data.points[i]);
      for (int t = 0; t < tasks; ++t)
        (held ? fold.testLabels : fold.trainLabels)[t].push_back(
            TaskLabel(data.numClasses, t, data.classes[i]));
      if (held) {
        fold.testClasses.push_back(data.classes[i]);
        fold.testIndices.push_back(i);
      } else if (weights) {
        fold.trainWeights.push_back(weights[i]);
      }
    }
  }
  return folds;
}

template <typename Point>
std::vector<RandomStream> FoldStreams(const Fold<Point>& fold, const Settings& settings, int dim,
                                      unsigned seed) {
  return RunStreams(settings, static_cast<int>(fold.trainRows.size()), dim, seed);
}

template <typename Point>
int ScoreFoldTask(const Fold<Point>& fold, int task, const Settings& settings, int dim,
                  const std::vector<RandomStream>& streams, const ThreadPolicy& threads,
                  Cancellation* cancel,
                  float* means) {
  DataSet<Point> train;
  train.points = fold.trainRows.data();
  train.labels = fold.trainLabels[task].data();
  train.numPoints = static_cast<int>(fold.trainRows.size());
  train.dim = dim;
  if (!fold.trainWeights.empty()) train.weights = fold.trainWeights.data();
  DataSet<Point> test;
  test.points = fold.testRows.data();
  test.labels = fold.testLabels[task].data();
  test.numPoints = static_cast<int>(fold.testRows.size());
  test.dim = dim;
  std::vector<std::vector<float>> scores(streams.size(), std::vector<float>(test.numPoints));
  std::vector<const float*> modelScores;
  for (const std::vector<float>& s : scores) modelScores.push_back(s.data());
  for (size_t m = 0; m < streams.size(); ++m) {
    RandomStream stream = streams[m];
    double milliseconds;
    const Model model = TrainRun(train, settings, stream, &milliseconds, threads, cancel);
    WYRLEvaluate(ViewOf(model), test, scores[m].data(), threads);
  }
  return EnsembleScores(modelScores.data(), static_cast<int>(modelScores.size()), test.labels,
                        test.numPoints, means);
}

template std::vector<Fold<DensePoint>> MakeFolds(const SearchData<DensePoint>&, int,
                                                        const float*);
template std::vector<Fold<SparsePoint>> MakeFolds(const SearchData<SparsePoint>&, int,
                                                         const float*);
template std::vector<Fold<FeaturePoint>> MakeFolds(const SearchData<FeaturePoint>&, int,
                                                         const float*);
template std::vector<RandomStream> FoldStreams(const Fold<DensePoint>&, const Settings&, int,
                                               unsigned);
template std::vector<RandomStream> FoldStreams(const Fold<SparsePoint>&, const Settings&, int,
                                               unsigned);
template std::vector<RandomStream> FoldStreams(const Fold<FeaturePoint>&, const Settings&, int,
                                               unsigned);
template int ScoreFoldTask(const Fold<DensePoint>&, int, const Settings&, int,
                           const std::vector<RandomStream>&, const ThreadPolicy&, Cancellation*,
                           float*);
template int ScoreFoldTask(const Fold<SparsePoint>&, int, const Settings&, int,
                           const std::vector<RandomStream>&, const ThreadPolicy&, Cancellation*,
                           float*);
template int ScoreFoldTask(const Fold<FeaturePoint>&, int, const Settings&, int,
                           const std::vector<RandomStream>&, const ThreadPolicy&, Cancellation*,
                           float*);

}  // namespace wyrl
