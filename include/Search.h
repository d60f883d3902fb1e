// The parameter search: stratified k-fold cross-validation of a grid of
// settings (depth, the three regularisers, Sigma), edge extension of the
// grid's lists, and successive halving over the iteration budget. WYRLTune
// and the Python package run this one routine, so a search gives the same
// settings and means from both; the front ends parse, print and write.
//
// Every fold is trained exactly as WYRLTrain trains a file of the fold's
// training points (RunStreams from the plan's seed, TrainRun), so the
// search is reproducible to the byte and the same for any thread count: the
// folds of every setting are independent jobs, and each rung, extension and
// promotion depends on the accuracies of the work before it alone.
#ifndef WYRL_SEARCH_H
#define WYRL_SEARCH_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Records.h"
#include "Runs.h"
#include "ThreadPolicy.h"
#include "Training.h"

namespace wyrl {

// A value of a list, as written (the printed command repeats it) and as the
// trainer reads it.
struct GridReal {
  std::string text;
  float value = 0.0f;
};
struct GridDepth {
  std::string text;
  int value = 0;
};

// The lists a grid is the product of. shared sets each regulariser whose
// own list is empty.
struct GridLists {
  std::vector<GridDepth> depths;
  std::vector<GridReal> shared;
  std::vector<GridReal> own[3];  // lW, lTheta, lThetaPrime
  std::vector<GridReal> sigmas;
};

struct GridSetting {
  GridDepth depth;
  GridReal regularizers[3];  // lW, lTheta, lThetaPrime
  GridReal sigma;
};

// The grid in its order: Sigma outermost, then the shared regulariser list,
// then lW, lTheta and lThetaPrime given on their own, then the depth
// innermost (so that early settings measure every depth's time).
std::vector<GridSetting> ExpandGrid(const GridLists& lists);

// A value that one list of the grid gives more than once: the list's
// option ("-D", "-l", "-lW", "-lT", "-lP", "-S"), the text of its first
// appearance, and how many times the list gives it.
struct DuplicateValue {
  std::string option;
  std::string text;
  int times = 0;
};

// Drops from each list the values that an earlier value of the same list
// equals (the same depth, or the same single-precision value: 0.1 and 0.10,
// 1 and 1.00000001), keeping the first, so that no setting is searched
// twice. Returns the values given more than once, list by list in the
// order above, of the lists the grid uses.
std::vector<DuplicateValue> DropDuplicates(GridLists& lists);

// The options of WYRLTrain that select the setting: "-D d -lW a -lT b -lP c -S s".
std::string TrainArguments(const GridSetting& setting);

// The trainer's settings of a grid setting, with iterations and ensemble.
Settings SettingsOf(const GridSetting& setting, int iterations, int ensemble);

// Successive halving over the iteration budget. Rung r of R trains at
// iterations / eta^(R-1-r) (integer division), the last at the full
// budget; each rung keeps the best ceil(n / eta) of its n settings for the
// next, and at least finalists of them. Rungs below kLeastRungIterations
// are left out, so a small budget has fewer rungs; one rung is no halving.
struct HalvingPlan {
  int rungs = 1;
  int eta = 3;
  int finalists = 1;
};
const int kLeastRungIterations = 10;

// The iterations of each rung that the plan gives a budget.
std::vector<int> RungIterations(int iterations, const HalvingPlan& plan);

// How many of n settings a rung passes on.
size_t KeptOf(size_t n, const HalvingPlan& plan);

struct SearchPlan {
  GridLists lists;
  int folds = 5;
  int iterations = 15000;  // the budget: the last rung's iterations
  int ensemble = 1;        // models per fold, whose mean score is scored
  int extensions = 3;      // rounds of edge extension at most
  HalvingPlan halving;
  unsigned seed = 1;       // the trainings' stream, as WYRLTrain seeds it
};

// Edge extension lengthens the depth list to this depth at most: each level
// doubles a tree's nodes and its training time.
const int kExtensionDepthCap = 8;

// What is wrong with a plan before any data is seen: a count out of range,
// or a list value that WYRLTrain would reject (checked on its own beside
// values the trainer accepts, with the plan's iterations and ensemble).
struct PlanProblem {
  enum class Kind { None, Folds, Ensemble, Extensions, Halving, EmptyList, Value } kind = Kind::None;
  std::string option;  // Value and EmptyList: the list's option (-D, -l, -lW, -lT, -lP, -S)
  std::string value;   // Value: the value as written
  SettingsProblem problem;  // Value: the trainer's verdict
  bool ok() const { return kind == Kind::None; }
};
PlanProblem CheckPlan(const SearchPlan& plan);

// The settings of the plan's deepest tree, with its iterations and ensemble
// and regularisers that any data accepts: CheckSettings on them and the
// data tells whether every tree of the grid fits the data (edge extension
// checks the depths that it adds itself).
Settings DeepestSettings(const SearchPlan& plan);

// The points searched: each of class classes[i] in 0 .. numClasses - 1. Two
// classes are one problem, class 1 trained as +1; more are trained one
// class against the rest, a point taking the class of the largest score.
// Folds are stratified over every class.
template <typename Point>
struct SearchData {
  const Point* points = nullptr;
  int numPoints = 0;
  int dim = 0;
  const int* classes = nullptr;
  int numClasses = 2;
};

// The cross-validated accuracy of one setting at one rung.
struct Outcome {
  std::vector<double> accuracies;  // percent, one per fold
  double mean = 0;  // summed from the smallest accuracy up
  double sd = 0;    // sample standard deviation over the folds
  double milliseconds = 0;  // the time of its fold jobs, added up
};

struct SearchResult {
  std::vector<GridSetting> settings;  // the grid's, then those extensions added
  std::vector<int> iterations;        // of each rung; one rung: no halving
  // outcomes[s][r]: setting s at rung r, for the rungs it reached.
  std::vector<std::vector<Outcome>> outcomes;
  std::vector<std::vector<size_t>> rungs;  // each rung's settings, in the order run
  // Every setting: the later rung reached first, then by falling mean at
  // that rung, equal means the cheaper first (RanksBefore).
  std::vector<size_t> ranking;
  // The result: the finalist and rung whose mean is the highest, equal
  // means the fewer iterations, then the cheaper setting.
  size_t best = 0;
  int bestRung = 0;

  int LastRung(size_t setting) const { return static_cast<int>(outcomes[setting].size()) - 1; }
};

// Something the search has done, reported as it happens, in an order that
// is the same for any thread count.
struct SearchEvent {
  enum class Kind { RungStarts, SettingDone, Extension, ExtensionStops };
  Kind kind = Kind::SettingDone;
  int rung = 0;       // 0-based
  int round = 0;      // Extension: the round of extension, from 1
  size_t count = 0;   // RungStarts, SettingDone: the rung's settings so far
  size_t kept = 0;    // RungStarts: the settings that go on (0 at the last rung)
  size_t position = 0;  // SettingDone: the setting's place in its rung, from 0
  size_t setting = 0;   // SettingDone: its index in SearchResult::settings
  // SettingDone: the estimated time of the work still to come (all rungs),
  // divided among the jobs that run at once; below 0 when none is left.
  double millisecondsLeft = -1;
  // Extension, ExtensionStops: the list, its edge value as written, the
  // value added (Extension) or why none is (ExtensionStops): the text stop,
  // or the trainer's verdict rejected on the value rejectedValue.
  std::string option, edge, next, stop;
  SettingsProblem rejected;
  std::string rejectedValue;
};
using SearchReport = std::function<void(const SearchEvent&, const SearchResult&)>;

// Runs the search. The plan must pass CheckPlan, every fold must hold
// points to train on and to test, and the data must fit the grid's trees.
// An exception of the report ends the search once running jobs are done;
// with cancel (not null) the trainings poll it, and the search throws
// Cancelled once it says to stop. The jobs share the policy's threads
// (RunJobs); the result is the same for any policy.
template <typename Point>
SearchResult Search(const SearchPlan& plan, const SearchData<Point>& data,
                    const SearchReport& report, Cancellation* cancel = nullptr,
                    const ThreadPolicy& threads = ThreadPolicy());

extern template SearchResult Search<DensePoint>(const SearchPlan&, const SearchData<DensePoint>&,
                                                const SearchReport&, Cancellation*,
                                                const ThreadPolicy&);
extern template SearchResult Search<SparsePoint>(const SearchPlan&,
                                                 const SearchData<SparsePoint>&,
                                                 const SearchReport&, Cancellation*,
                                                 const ThreadPolicy&);
extern template SearchResult Search<FeaturePoint>(const SearchPlan&,
                                                 const SearchData<FeaturePoint>&,
                                                 const SearchReport&, Cancellation*,
                                                 const ThreadPolicy&);

}  // namespace wyrl

#endif  // WYRL_SEARCH_H
