// WYRLTune: chooses the depth, the regularisers and Sigma of WYRLTrain by
// stratified k-fold cross-validation over a grid of settings, and with a
// ModelFile trains the final models with the best setting exactly as
// WYRLTrain would.
//
// Every fold of every setting is trained as the trainer trains its runs,
// from a stream seeded with 1, on the fold's training points in file order,
// so a fold's models are those that WYRLTrain writes for a file holding just
// those points. The folds of every setting are independent jobs, run side by
// side on the cores; each setting's line is printed once it and all before
// it are done, so the output is the same for any number of threads.
//
// When the best mean is reached only on an edge of a list, the list is
// lengthened one step past that edge and the new settings are searched in
// turn; a round starts once the one before is done and depends on its
// accuracies alone, so the extensions too are the same for any number of
// threads.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>


#include "Console.h"
#include "DataFiles.h"
#include "Runs.h"
#include "Utils.h"

using namespace wyrl;

namespace {

const char kDefaultDepths[] = "0,1,2,3,4,5";
const char kDefaultRegularizers[] = "1,0.1,0.01";
const char kDefaultSigmas[] = "0.01,0.1,1,10,100";
const int kDefaultFolds = 5;
const int kDefaultExtensions = 3;
// Edge extension lengthens the depth list to this depth at most: each level
// doubles a tree's nodes and its training time.
const int kExtensionDepthCap = 8;
const int kDefaultIterations = 15000;
// File names are held to 1023 characters, as WYRLTrain holds them.
const size_t kMaxName = 1023;

void PrintUsage() {
  std::cout
      << "WYRLTune [Options] TrainingDataFile [ModelFile]" << std::endl
      << std::endl
      << "Chooses the depth, the regularisers and Sigma for WYRLTrain by stratified k-fold "
         "cross-validation over a grid of settings. With a ModelFile it then trains the final "
         "models with the best setting on the whole file and writes them as WYRLTrain does."
      << std::endl
      << std::endl
      << "Options (lists are comma-separated):" << std::endl
      << "-D   : Depths to try [" << kDefaultDepths << "]." << std::endl
      << "-l   : Regulariser values to try for lW, lTheta and lThetaPrime together ["
      << kDefaultRegularizers << "]." << std::endl
      << "-lW  : Values of lW to try on their own; -l then no longer sets lW. -lT (lTheta) and "
         "-lP (lThetaPrime) likewise."
      << std::endl
      << "-S   : Sigma values to try [" << kDefaultSigmas << "]." << std::endl
      << "-F   : Number of folds [" << kDefaultFolds
      << "]. Each class is shuffled with the fixed seed " << kFoldSeed
      << " and dealt to the folds in turn." << std::endl
      << "-I   : Iterations of every training [" << kDefaultIterations << "]." << std::endl
      << "-N   : Ensemble size [1]: models trained per fold, and final models, from different "
         "random initializations; a fold is scored by the mean of their scores."
      << std::endl
      << "-E   : Edge extensions [" << kDefaultExtensions
      << "]: when the best mean is reached only at the largest or smallest value of a list "
         "of several values, that list gets one more value past it (ten times the largest or "
         "a tenth of the smallest regulariser or Sigma, the next depth, at most "
      << kExtensionDepthCap
      << ") and the new settings are searched; at most this many rounds. 0 searches the "
         "given grid only."
      << std::endl
      << "-d   : Number of features of a sparse TrainingDataFile [its largest index], as "
         "WYRLTrain's -d."
      << std::endl
      << "-h   : Print this text." << std::endl
      << "TrainingDataFile : File containing training data, in WYRLTrain's format (dense, or "
         "sparse lines \"label index:value ...\")."
      << std::endl
      << "ModelFile        : [Optional] Base name of the final models: ModelFile.model1, ..., as "
         "WYRLTrain writes them. Without it only the search runs."
      << std::endl;
}

// One line naming the option and the problem, then status 1.
[[noreturn]] void Reject(const std::string& problem) {
  std::cout << problem << std::endl;
  std::exit(1);
}

// A grid value as given on the command line and as WYRLTrain reads it.
struct GridValue {
  std::string text;
  float value;
};

struct Depth {
  std::string text;
  int value;
};

std::vector<std::string> SplitList(const std::string& option, const std::string& list) {
  if (list.empty()) Reject("Option " + option + ": the list is empty.");
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (items.back().empty())
      Reject("Option " + option + ": empty value in the list \"" + list + "\".");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<GridValue> RealList(const std::string& option, const std::string& list) {
  std::vector<GridValue> values;
  for (const std::string& item : SplitList(option, list)) {
    GridValue v{item, 0.0f};
    if (!ParseWholeReal(item, v.value))
      Reject("Option " + option + ": \"" + item + "\" is not a finite single-precision number.");
    values.push_back(v);
  }
  return values;
}

std::vector<Depth> DepthList(const std::string& list) {
  std::vector<Depth> values;
  for (const std::string& item : SplitList("-D", list)) {
    Depth d{item, 0};
    if (!ParseWholeInteger(item, d.value)) Reject("Option -D: \"" + item + "\" is not an integer.");
    values.push_back(d);
  }
  return values;
}

int Count(const std::string& option, const std::string& text) {
  int value = 0;
  if (!ParseWholeInteger(text, value)) Reject("Option " + option + ": \"" + text + "\" is not an integer.");
  return value;
}

struct TuneOptions {
  std::vector<Depth> depths = DepthList(kDefaultDepths);
  std::vector<GridValue> shared = RealList("-l", kDefaultRegularizers);
  std::vector<GridValue> own[3];  // lW, lTheta, lThetaPrime, when given on their own
  std::vector<GridValue> sigmas = RealList("-S", kDefaultSigmas);
  int folds = kDefaultFolds;
  int iterations = kDefaultIterations;
  int ensemble = 1;
  int featureLimit = -1;  // -d: the features of a sparse file
  int extensions = kDefaultExtensions;  // rounds of edge extension at most
  std::string dataFile;
  std::string modelBase;  // the ModelFile argument; empty: no final models
};

const char* const kRegularizerOptions[3] = {"-lW", "-lT", "-lP"};

TuneOptions ParseCommandLine(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    std::exit(1);
  }
  TuneOptions options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      PrintUsage();
      std::exit(0);
    }
    const bool known = word == "-D" || word == "-l" || word == "-lW" || word == "-lT" ||
                       word == "-lP" || word == "-S" || word == "-F" || word == "-I" ||
                       word == "-N" || word == "-E" || word == "-d";
    if (!known) Reject("Unknown option " + word + " (WYRLTune -h lists the options).");
    if (i + 1 >= argc) Reject("Option " + word + " needs a value.");
    const std::string value = argv[i + 1];
    if (word == "-D") options.depths = DepthList(value);
    else if (word == "-l") options.shared = RealList(word, value);
    else if (word == "-S") options.sigmas = RealList(word, value);
    else if (word == "-F") options.folds = Count(word, value);
    else if (word == "-I") options.iterations = Count(word, value);
    else if (word == "-N") options.ensemble = Count(word, value);
    else if (word == "-d") options.featureLimit = FeatureCountOption(value.c_str());
    else if (word == "-E") options.extensions = Count(word, value);
    else
      for (int r = 0; r < 3; ++r)
        if (word == kRegularizerOptions[r]) options.own[r] = RealList(word, value);
  }
  if (i >= argc) Reject("TrainingDataFile is missing (WYRLTune -h shows the usage).");
  options.dataFile = argv[i++];
  if (i < argc) {
    if (argv[i][0] == '-')
      Reject(std::string("Options must come before TrainingDataFile: ") + argv[i]);
    options.modelBase = argv[i++];
  }
  if (i < argc) Reject(std::string("Unexpected argument after ModelFile: ") + argv[i]);
  return options;
}

// The trainer's verdict on one value of the list named option (-D, -l, -lW,
// -lT, -lP or -S), set beside values it accepts and the -I and -N of the
// search; a regulariser or Sigma is checked with the first depth of the grid.
SettingsProblem ValueProblem(const TuneOptions& options, const std::string& option, double value,
                             int numPoints, int dim) {
  Settings s;
  s.lW = s.lTheta = s.lThetaPrime = 1.0f;
  s.NRun = options.ensemble;
  s.MaxIter = options.iterations;
  s.depth = options.depths[0].value;
  const float v = static_cast<float>(value);
  if (option == "-D") s.depth = static_cast<int>(value);
  else if (option == "-l") s.lW = s.lTheta = s.lThetaPrime = v;
  else if (option == "-lW") s.lW = v;
  else if (option == "-lT") s.lTheta = v;
  else if (option == "-lP") s.lThetaPrime = v;
  else s.Sigma = v;
  return CheckSettings(s, numPoints, dim);
}

// Every grid value must be one that WYRLTrain accepts, with the -I and -N of
// this search; each is checked on its own beside values the trainer accepts.
void CheckGrid(const TuneOptions& options) {
  if (options.folds < 2)
    Reject("Option -F must be at least 2 folds, not " + std::to_string(options.folds) + ".");
  if (options.ensemble < 1)
    Reject("Option -N must be at least 1 model, not " + std::to_string(options.ensemble) + ".");
  if (options.extensions < 0)
    Reject("Option -E must be 0 or more rounds, not " + std::to_string(options.extensions) + ".");
  auto check = [&](const std::string& option, const std::string& text, double value) {
    const SettingsProblem problem = ValueProblem(options, option, value, 1, 1);
    if (!problem.ok())
      Reject("Grid value " + option + " " + text + " rejected: " + ProblemLine(problem, ""));
  };
  for (const Depth& d : options.depths) check("-D", d.text, d.value);
  for (const GridValue& v : options.shared) check("-l", v.text, v.value);
  for (int r = 0; r < 3; ++r)
    for (const GridValue& v : options.own[r]) check(kRegularizerOptions[r], v.text, v.value);
  for (const GridValue& v : options.sigmas) check("-S", v.text, v.value);
}

struct Setting {
  Depth depth;
  GridValue regularizers[3];  // lW, lTheta, lThetaPrime
  GridValue sigma;
};

// The options of WYRLTrain that select the setting.
std::string TrainArguments(const Setting& s) {
  return "-D " + s.depth.text + " -lW " + s.regularizers[0].text + " -lT " +
         s.regularizers[1].text + " -lP " + s.regularizers[2].text + " -S " + s.sigma.text;
}

// Grid order: Sigma outermost, then the shared regulariser list, then lW,
// lTheta and lThetaPrime given on their own, then the depth innermost (so
// that early settings measure every depth's time).
std::vector<Setting> ExpandGrid(const TuneOptions& options) {
  const bool usesShared = options.own[0].empty() || options.own[1].empty() || options.own[2].empty();
  const std::vector<GridValue> none = {GridValue{"", 0.0f}};
  const std::vector<GridValue>& shared = usesShared ? options.shared : none;
  std::vector<Setting> grid;
  for (const GridValue& sigma : options.sigmas)
    for (const GridValue& common : shared)
      for (const GridValue& w : options.own[0].empty() ? none : options.own[0])
        for (const GridValue& t : options.own[1].empty() ? none : options.own[1])
          for (const GridValue& p : options.own[2].empty() ? none : options.own[2])
            for (const Depth& depth : options.depths) {
              Setting s;
              s.depth = depth;
              s.regularizers[0] = options.own[0].empty() ? common : w;
              s.regularizers[1] = options.own[1].empty() ? common : t;
              s.regularizers[2] = options.own[2].empty() ? common : p;
              s.sigma = sigma;
              grid.push_back(s);
            }
  return grid;
}

// The trainer's settings of a grid setting, with the search's -I and -N.
Settings SettingsOf(const Setting& s, const TuneOptions& options) {
  Settings settings;
  settings.depth = s.depth.value;
  settings.lW = s.regularizers[0].value;
  settings.lTheta = s.regularizers[1].value;
  settings.lThetaPrime = s.regularizers[2].value;
  settings.Sigma = s.sigma.value;
  settings.MaxIter = options.iterations;
  settings.NRun = options.ensemble;
  return settings;
}

// The points of one fold held out, and the rest to train on, in file order.
template <typename Point>
struct Fold {
  std::vector<Point> trainRows, testRows;
  std::vector<float> trainLabels, testLabels;
};

template <typename Point>
std::vector<Fold<Point>> MakeFolds(const DataSet<Point>& data, int numFolds) {
  std::vector<int> assignment(data.numPoints);
  StratifiedFolds(data.labels, data.numPoints, numFolds, kFoldSeed, assignment.data());
  std::vector<Fold<Point>> folds(numFolds);
  for (int f = 0; f < numFolds; ++f) {
    for (int i = 0; i < data.numPoints; ++i) {
      const bool held = assignment[i] == f;
      (held ? folds[f].testRows : folds[f].trainRows).push_back(data.points[i]);
      (held ? folds[f].testLabels : folds[f].trainLabels).push_back(data.labels[i]);
    }
  }
  return folds;
}

// Trains the fold's models as WYRLTrain would on the fold's training points,
// one after another on threads threads, and returns the number of held-out
// points that their ensemble classifies correctly.
template <typename Point>
int ScoreFold(const Fold<Point>& fold, const Settings& settings, int dim, int threads) {
  DataSet<Point> train;
  train.points = fold.trainRows.data();
  train.labels = fold.trainLabels.data();
  train.numPoints = static_cast<int>(fold.trainRows.size());
  train.dim = dim;
  DataSet<Point> test;
  test.points = fold.testRows.data();
  test.labels = fold.testLabels.data();
  test.numPoints = static_cast<int>(fold.testRows.size());
  test.dim = dim;

  std::vector<RandomStream> streams = RunStreams(settings, train.numPoints, dim, 1);
  std::vector<std::vector<float>> scores(streams.size(), std::vector<float>(test.numPoints));
  std::vector<const float*> modelScores;
  for (size_t m = 0; m < streams.size(); ++m) {
    double milliseconds;
    const Model model = TrainRun(train, settings, streams[m], &milliseconds, threads);
    WYRLEvaluate(ViewOf(model), test, scores[m].data(), threads);
    modelScores.push_back(scores[m].data());
  }
  std::vector<float> mean(test.numPoints);
  return EnsembleScores(modelScores.data(), static_cast<int>(modelScores.size()),
                        fold.testLabels.data(), test.numPoints, mean.data());
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Duration(double milliseconds) {
  const double seconds = milliseconds / 1000.0;
  if (seconds < 1.0) return Fixed(milliseconds, 0) + " ms";
  if (seconds < 60.0) return Fixed(seconds, 1) + " s";
  const long whole = std::lround(seconds);
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

// The cross-validated accuracy of one setting.
struct Outcome {
  std::vector<double> accuracies;  // percent, one per fold
  double mean;
  double sd;  // sample standard deviation over the folds
};

// The mean and spread are summed over the accuracies from the smallest up,
// so that settings whose folds score the same accuracies in another order
// get the very same mean and tie.
Outcome Summarise(const std::vector<double>& accuracies) {
  std::vector<double> sorted = accuracies;
  std::sort(sorted.begin(), sorted.end());
  Outcome outcome{accuracies, 0.0, 0.0};
  for (double a : sorted) outcome.mean += a;
  outcome.mean /= static_cast<double>(sorted.size());
  for (double a : sorted) outcome.sd += (a - outcome.mean) * (a - outcome.mean);
  outcome.sd = std::sqrt(outcome.sd / static_cast<double>(sorted.size() - 1));
  return outcome;
}

// Estimated time of the settings not yet run: a depth already measured takes
// its mean time; another depth takes the mean time per tree node of all the
// settings run so far, times its node count.
double TimeLeft(const std::vector<Setting>& grid, size_t done, const std::vector<double>& times) {
  std::map<int, std::pair<double, int>> byDepth;
  double total = 0, nodes = 0;
  for (size_t i = 0; i < done; ++i) {
    auto& entry = byDepth[grid[i].depth.value];
    entry.first += times[i];
    ++entry.second;
    total += times[i];
    nodes += 2.0 * wyrl::NumLeaves(grid[i].depth.value) - 1;
  }
  double left = 0;
  for (size_t i = done; i < grid.size(); ++i) {
    const auto found = byDepth.find(grid[i].depth.value);
    if (found != byDepth.end())
      left += found->second.first / found->second.second;
    else
      left += total / nodes * (2.0 * wyrl::NumLeaves(grid[i].depth.value) - 1);
  }
  return left;
}

std::string ShellWord(const std::string& word) {
  const char safe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+=,:@%";
  if (!word.empty() && word.find_first_not_of(safe) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Final model files are all put in place, or none: every model is written
// to its own temporary file first, and only then are they renamed.
class ModelFiles {
 public:
  ModelFiles(const std::string& base, int count) {
    for (int j = 1; j <= count; ++j) targets_.push_back(base + ".model" + std::to_string(j));
  }

  // An unwritable destination is reported before the search.
  void CheckWritable() {
    for (const std::string& target : targets_)
      if (const int error = CheckCreatable(target))
        ExitOnFailure(
            FileStatus{kExitFileError, WriteErrorLine("Error in creating model file: ", target, error)});
  }

  // Writes every trained model, then renames them all into place. On a
  // failure the temporary files are removed.
  FileStatus Write(const std::vector<Model>& models) {
    std::vector<std::unique_ptr<AtomicFile>> files;
    for (size_t j = 0; j < models.size(); ++j) {
      files.emplace_back(new AtomicFile(&ProgramTemporaries()));
      if (const int error = files[j]->Open(targets_[j]))
        return FileStatus{kExitFileError,
                          WriteErrorLine("Error in creating model file: ", targets_[j], error)};
      const int error =
          WriteModelText(files[j]->file(), models[j]) ? files[j]->Finish() : (errno ? errno : EIO);
      if (error)
        return FileStatus{kExitFileError, WriteErrorLine("Error in writing model file: ", targets_[j], error)};
    }
    for (size_t j = 0; j < files.size(); ++j)
      if (const int error = files[j]->Commit())
        return FileStatus{kExitFileError, WriteErrorLine("Error in writing model file: ", targets_[j], error)};
    return FileStatus{0, std::string()};
  }

  const std::vector<std::string>& targets() const { return targets_; }

 private:
  std::vector<std::string> targets_;
};

// The line of a setting once all its folds are done: their accuracies, the
// time their jobs took, and the estimated time still left.
std::string SettingLine(const std::vector<Setting>& grid, size_t g, const Outcome& outcome,
                        const std::vector<double>& times, int parallel) {
  const std::string width = std::to_string(grid.size());
  std::string line = "[" + std::string(width.size() - std::to_string(g + 1).size(), ' ') +
                     std::to_string(g + 1) + "/" + width + "] " + TrainArguments(grid[g]) +
                     " : folds";
  for (double a : outcome.accuracies) line += " " + Fixed(a, 2);
  line += " : mean " + Fixed(outcome.mean, 2) + " sd " + Fixed(outcome.sd, 2) + " : " +
          Duration(times[g]);
  if (g + 1 < grid.size())
    line += ", about " + Duration(TimeLeft(grid, g + 1, times) / parallel) + " left";
  return line;
}

// Cross-validates settings[first ..], every fold of every setting a job,
// appends their outcomes and the time of their jobs, and prints each
// setting's line once it and all before it are done.
template <typename Point>
void CrossValidate(const std::vector<Setting>& settings, size_t first,
                   const std::vector<Fold<Point>>& folds,
                   const TuneOptions& options, int dim, std::vector<Outcome>& outcomes,
                   std::vector<double>& times) {
  const int numFolds = static_cast<int>(folds.size());
  const int numJobs = static_cast<int>(settings.size() - first) * numFolds;
  std::vector<int> correct(numJobs);
  std::vector<double> jobTimes(numJobs);
  const int parallel = PlanJobs(numJobs).parallel;
  RunJobs(
      numJobs,
      [&](int j, int threads) {
        const ClockReading start = ReadClock();
        correct[j] = ScoreFold(folds[j % numFolds],
                               SettingsOf(settings[first + j / numFolds], options), dim, threads);
        jobTimes[j] = ElapsedMilliseconds(start, ReadClock());
      },
      [&](int j) {
        if (j % numFolds != numFolds - 1) return;
        const int base = j - (numFolds - 1);
        std::vector<double> accuracies;
        double time = 0;
        for (int f = 0; f < numFolds; ++f) {
          accuracies.push_back(100.0 * correct[base + f] /
                               static_cast<double>(folds[f].testRows.size()));
          time += jobTimes[base + f];
        }
        outcomes.push_back(Summarise(accuracies));
        times.push_back(time);
        const size_t g = outcomes.size() - 1;
        std::cout << SettingLine(settings, g, outcomes[g], times, parallel) << std::endl;
      });
}

// Settings by falling mean; equal means rank the cheaper setting first: the
// smaller depth, then the larger regularisers (lW, then lTheta, then
// lThetaPrime), then the order of the search (the grid's, then the settings
// that extensions added). The order depends on the accuracies and the
// settings alone, never on the order in which jobs finish.
std::vector<size_t> Ranking(const std::vector<Setting>& settings,
                            const std::vector<Outcome>& outcomes) {
  std::vector<size_t> order(outcomes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (outcomes[a].mean != outcomes[b].mean) return outcomes[a].mean > outcomes[b].mean;
    const Setting& x = settings[a];
    const Setting& y = settings[b];
    if (x.depth.value != y.depth.value) return x.depth.value < y.depth.value;
    for (int r = 0; r < 3; ++r)
      if (x.regularizers[r].value != y.regularizers[r].value)
        return x.regularizers[r].value > y.regularizers[r].value;
    return a < b;
  });
  return order;
}

// The value ten times the one text writes, or a tenth of it, written as
// the shortest plain decimal that reads back as the same single-precision
// number (or, past ten characters, in the fewest significant digits); false
// when that number is not finite.
bool PowerOfTenPast(const std::string& text, bool up, GridValue& next) {
  const double edge = std::strtod(text.c_str(), nullptr);
  const double value = up ? edge * 10.0 : edge / 10.0;
  const float target = static_cast<float>(value);
  if (!std::isfinite(target)) return false;
  auto reads = [&](const char* format, int digits) {
    char written[128];
    std::snprintf(written, sizeof written, format, digits, value);
    float read = 0.0f;
    if (!ParseWholeReal(written, read) || read != target) return false;
    next = GridValue{written, read};
    return true;
  };
  for (int decimals = 0; decimals <= 8; ++decimals)
    if (reads("%.*f", decimals)) {
      if (next.text.size() <= 10) return true;
      break;
    }
  // Nine significant digits read back as any single-precision number.
  for (int digits = 1; digits <= 9; ++digits)
    if (reads("%.*g", digits)) return true;
  return false;
}

// One list whose edge value every setting of the best mean has: the value
// to add past it, or why none is added.
struct EdgeStep {
  std::string option;  // -D, -l, -lW, -lT, -lP or -S
  std::string edge;    // the edge value as the list writes it
  bool up;             // the largest value (else the smallest)
  std::string next;    // the value to add; empty when none is
  std::string stop;    // why none is added
};

// Whether every setting of the best mean has the largest (up) or the
// smallest value of a list of more than one value; value(s) reads a
// setting's value of the list. The edge's position in the list goes to
// edgeAt.
template <typename Item, typename Value>
bool OnEdge(const std::vector<Item>& list, const std::vector<Setting>& settings,
            const std::vector<Outcome>& outcomes, double bestMean, Value value, bool& up,
            size_t& edgeAt) {
  size_t low = 0, high = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].value < list[low].value) low = i;
    if (list[i].value > list[high].value) high = i;
  }
  if (!(list[low].value < list[high].value)) return false;
  bool allLow = true, allHigh = true;
  for (size_t i = 0; i < settings.size(); ++i) {
    if (outcomes[i].mean != bestMean) continue;
    allLow = allLow && value(settings[i]) == list[low].value;
    allHigh = allHigh && value(settings[i]) == list[high].value;
  }
  if (!allLow && !allHigh) return false;
  up = allHigh;
  edgeAt = up ? high : low;
  return true;
}

// A value added past an edge goes beside it: before the list when the edge
// is its first value, otherwise after it.
template <typename Item>
void AddPast(std::vector<Item>& list, size_t edgeAt, const Item& item) {
  list.insert(edgeAt == 0 ? list.begin() : list.end(), item);
}

// Finds the lists of the grid whose edge every setting of the best mean has
// and, unless apply is false, adds the value past each edge that may be
// added. Depths go up to kExtensionDepthCap and down to 0; each new value
// must be one that WYRLTrain accepts on the data.
std::vector<EdgeStep> ExtendEdges(TuneOptions& lists, const std::vector<Setting>& settings,
                                  const std::vector<Outcome>& outcomes, int numPoints, int dim,
                                  bool apply) {
  double bestMean = outcomes[0].mean;
  for (const Outcome& o : outcomes) bestMean = std::max(bestMean, o.mean);
  std::vector<EdgeStep> steps;
  bool up = false;
  size_t at = 0;
  auto accepted = [&](EdgeStep& step, double value) {
    const SettingsProblem problem = ValueProblem(lists, step.option, value, numPoints, dim);
    if (!problem.ok()) step.stop = step.option + " " + step.next + " rejected: " + ProblemLine(problem, "");
    return problem.ok();
  };

  if (OnEdge(lists.depths, settings, outcomes, bestMean,
             [](const Setting& s) { return s.depth.value; }, up, at) &&
      (up || lists.depths[at].value > 0)) {
    const int depth = lists.depths[at].value + (up ? 1 : -1);
    EdgeStep step{"-D", lists.depths[at].text, up, std::to_string(depth), ""};
    if (up && depth > kExtensionDepthCap)
      step.stop = "no depth above " + std::to_string(kExtensionDepthCap) + " is added";
    else if (accepted(step, depth) && apply)
      AddPast(lists.depths, at, Depth{step.next, depth});
    if (!step.stop.empty()) step.next.clear();
    steps.push_back(step);
  }

  // The real-valued lists in use, each with the setting's value it holds.
  struct RealList {
    const char* option;
    std::vector<GridValue>* values;
    int regularizer;  // the setting's regulariser of the list; -1 for Sigma
  };
  std::vector<RealList> reals;
  const bool usesShared = lists.own[0].empty() || lists.own[1].empty() || lists.own[2].empty();
  if (usesShared)
    for (int r = 0; r < 3; ++r)
      if (lists.own[r].empty()) {
        reals.push_back(RealList{"-l", &lists.shared, r});
        break;
      }
  for (int r = 0; r < 3; ++r)
    if (!lists.own[r].empty()) reals.push_back(RealList{kRegularizerOptions[r], &lists.own[r], r});
  reals.push_back(RealList{"-S", &lists.sigmas, -1});
  for (const RealList& list : reals) {
    const int r = list.regularizer;
    auto value = [r](const Setting& s) { return r < 0 ? s.sigma.value : s.regularizers[r].value; };
    if (!OnEdge(*list.values, settings, outcomes, bestMean, value, up, at)) continue;
    EdgeStep step{list.option, (*list.values)[at].text, up, "", ""};
    GridValue next;
    if (!PowerOfTenPast(step.edge, up, next)) {
      step.stop = step.option + " " + step.edge + (up ? " times 10" : " divided by 10") +
                  " is not a finite single-precision number";
    } else {
      step.next = next.text;
      if (accepted(step, next.value) && apply) AddPast(*list.values, at, next);
    }
    if (!step.stop.empty()) step.next.clear();
    steps.push_back(step);
  }
  return steps;
}

// The search: the grid, then rounds of edge extension while the best mean
// is reached only on an edge of a list, at most options.extensions rounds.
// Each extension and each reason to stop extending is printed on its own
// line before the settings it adds.
template <typename Point>
void Search(const TuneOptions& options, const DataSet<Point>& data,
            const std::vector<Fold<Point>>& folds, std::vector<Setting>& settings,
            std::vector<Outcome>& outcomes) {
  TuneOptions lists = options;
  settings = ExpandGrid(lists);
  std::vector<double> times;
  CrossValidate(settings, 0, folds, options, data.dim, outcomes, times);
  std::set<std::string> seen;
  for (const Setting& s : settings) seen.insert(TrainArguments(s));
  std::set<std::string> stopsPrinted;
  for (int round = 1; options.extensions > 0; ++round) {
    const bool more = round <= options.extensions;
    const std::vector<EdgeStep> steps =
        ExtendEdges(lists, settings, outcomes, data.numPoints, data.dim, more);
    bool extended = false;
    for (const EdgeStep& step : steps) {
      const std::string why = "(the best mean is reached only at " + step.option + " " + step.edge + ")";
      if (more && !step.next.empty()) {
        std::cout << "Extension " << round << " : " << step.option << " " << step.next << " " << why
                  << std::endl;
        extended = true;
        continue;
      }
      const std::string stop =
          "Extension stops : " +
          (more ? step.stop : "-E " + std::to_string(options.extensions) + " rounds done") + " " + why;
      if (stopsPrinted.insert(stop).second) std::cout << stop << std::endl;
    }
    if (!extended) break;
    const size_t first = settings.size();
    for (const Setting& s : ExpandGrid(lists))
      if (seen.insert(TrainArguments(s)).second) settings.push_back(s);
    CrossValidate(settings, first, folds, options, data.dim, outcomes, times);
  }
}

template <typename Point>
void Tune(const TuneOptions& options, const DataSet<Point>& data, ModelFiles* modelFiles) {
  std::cout << "Tuning WYRL on " << options.dataFile << std::endl
            << "Points : " << data.numPoints << std::endl
            << "Features : " << data.dim - 1 << std::endl
            << "Settings : " << ExpandGrid(options).size() << std::endl
            << "Folds : " << options.folds << " (stratified, seed " << kFoldSeed << ")"
            << std::endl
            << "MaxIter : " << options.iterations << std::endl
            << "Ensemble : " << options.ensemble << std::endl;

  std::vector<Setting> searched;
  std::vector<Outcome> outcomes;
  Search(options, data, MakeFolds(data, options.folds), searched, outcomes);

  const std::vector<size_t> ranking = Ranking(searched, outcomes);
  std::cout << std::endl << "Rank    Mean      SD  Setting" << std::endl;
  for (size_t r = 0; r < ranking.size(); ++r) {
    const Outcome& o = outcomes[ranking[r]];
    char row[64];
    std::snprintf(row, sizeof row, "%4zu  %6.2f  %6.2f  ", r + 1, o.mean, o.sd);
    std::cout << row << TrainArguments(searched[ranking[r]]) << std::endl;
  }
  const Setting& best = searched[ranking[0]];
  const Outcome& top = outcomes[ranking[0]];
  std::cout << std::endl
            << "Best setting : " << TrainArguments(best) << " (mean " << Fixed(top.mean, 2)
            << ", sd " << Fixed(top.sd, 2) << ")" << std::endl;
  std::string command = "WYRLTrain " + TrainArguments(best) + " -N " +
                        std::to_string(options.ensemble) + " -I " +
                        std::to_string(options.iterations) +
                        (options.featureLimit >= 0 ? " -d " + std::to_string(options.featureLimit)
                                                   : std::string()) +
                        " " + ShellWord(options.dataFile);
  if (modelFiles) command += " " + ShellWord(options.modelBase);
  std::cout << "WYRLTrain command : " << command << std::endl;
  if (!modelFiles) return;

  // The final models: WYRLTrain's runs on the whole file.
  std::cout << "Training the final models on " << options.dataFile << std::endl;
  const Settings settings = SettingsOf(best, options);
  std::vector<RandomStream> streams = RunStreams(settings, data.numPoints, data.dim, 1);
  std::vector<Model> models(streams.size());
  std::vector<double> runTimes(streams.size());
  RunJobs(
      settings.NRun,
      [&](int j, int threads) {
        models[j] = TrainRun(data, settings, streams[j], &runTimes[j], threads);
      },
      [&](int j) {
        std::cout << "Run : " << j + 1 << std::endl
                  << "Training Time : " << runTimes[j] << std::endl;
      });
  std::cout << "Average Training Time : " << avg(runTimes.data(), settings.NRun) << std::endl;
  ExitOnFailure(modelFiles->Write(models));
  const std::vector<std::string>& names = modelFiles->targets();
  std::cout << "Model files : " << names.front();
  if (names.size() > 1) std::cout << " ... " << names.back();
  std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  RemoveTemporariesOnSignals();
  const TuneOptions options = ParseCommandLine(argc, argv);
  CheckGrid(options);
  try {
    std::unique_ptr<ModelFiles> modelFiles;
    if (!options.modelBase.empty()) {
      // WYRLTrain holds the name ModelFile.model to 1023 characters.
      if (options.modelBase.size() + 6 > kMaxName)
        Reject("ModelFile is too long (at most 1023 characters): " + options.modelBase + ".model");
      modelFiles.reset(new ModelFiles(options.modelBase, options.ensemble));
      modelFiles->CheckWritable();
    }
    if (options.dataFile.size() > kMaxName)
      Reject("TrainingDataFile is too long (at most 1023 characters): " + options.dataFile);
    DataFile data;
    data.ReadTraining(options.dataFile, options.featureLimit);
    const int numPoints = data.numPoints();
    // The deepest tree of the grid must fit the data.
    Settings deepest;
    deepest.lW = deepest.lTheta = deepest.lThetaPrime = 1.0f;
    deepest.MaxIter = options.iterations;
    deepest.NRun = options.ensemble;
    for (const Depth& d : options.depths) deepest.depth = std::max(deepest.depth, d.value);
    const SettingsProblem problem = CheckSettings(deepest, numPoints, data.dim());
    if (!problem.ok()) Reject(ProblemLine(problem, options.dataFile));
    const std::string labelProblem = data.TrainingLabelProblem(options.dataFile);
    if (!labelProblem.empty()) Reject(labelProblem);
    if (options.folds > numPoints)
      Reject("Option -F asks for " + std::to_string(options.folds) + " folds but " +
             options.dataFile + " holds " + std::to_string(numPoints) + " points.");
    data.Visit([&](const auto& points) { Tune(options, points, modelFiles.get()); });
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while tuning on " << options.dataFile << std::endl;
    return kExitOutOfMemory;
  }
  return 0;
}
