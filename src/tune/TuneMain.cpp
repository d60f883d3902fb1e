// WYRLTune: chooses the depth, the regularisers and Sigma of WYRLTrain by
// stratified k-fold cross-validation over a grid of settings, and with a
// ModelFile trains the final models with the best setting exactly as
// WYRLTrain would.
//
// The search itself is the core's (Search.h): this program reads the
// command line and the data, prints what the search reports as it goes, the
// ranking and the best setting, and writes the final models.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Console.h"
#include "DataFiles.h"
#include "ModelFiles.h"
#include "ModelSetRuns.h"
#include "Random.h"
#include "Records.h"
#include "Runs.h"
#include "Search.h"
#include "Status.h"

using namespace wyrl;

namespace {

const char kDefaultDepths[] = "0,1,2,3,4,5";
const char kDefaultRegularizers[] = "1,0.1,0.01";
const char kDefaultSigmas[] = "0.01,0.1,1,10,100";
const int kDefaultFolds = 5;
const int kDefaultExtensions = 3;
const int kDefaultIterations = 15000;
// Successive halving: the rungs, and the share 1/kEta of a rung's settings
// that goes on at kEta times its iterations. Of the plans measured, three
// rungs of a fifth each (-I 600, 3000, 15000) kept the 5-model ensemble's
// test accuracy of the exhaustive search best, mostly at a tenth to a
// quarter of its time; quarters lost 4.7 points on the checkerboard, thirds
// 9.8 (bench/README-tune.md).
const int kDefaultRungs = 3;
const int kEta = 5;
const int kFinalists = 1;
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
      << "-I   : Iterations of the last rung's trainings [" << kDefaultIterations << "]." << std::endl
      << "-N   : Ensemble size [1]: models trained per fold, and final models, from different "
         "random initializations; a fold is scored by the mean of their scores."
      << std::endl
      << "-E   : Edge extensions [" << kDefaultExtensions
      << "]: when the first rung's best mean is reached only at the largest or smallest value of a list "
         "of several values, that list gets one more value past it (ten times the largest or "
         "a tenth of the smallest regulariser or Sigma, the next depth, at most "
      << kExtensionDepthCap
      << ") and the new settings are searched; at most this many rounds. 0 searches the "
         "given grid only."
      << std::endl
      << "-H   : Rungs of successive halving [" << kDefaultRungs
      << "]: the first rung cross-validates every setting at -I / " << kEta
      << "^(rungs - 1) iterations, each next rung the best 1/" << kEta << " of the one before at "
      << kEta
      << " times the iterations, the last at -I; the result is the best setting and rung of "
         "the last rung's settings, so it may train fewer than -I iterations. 0 or 1: every "
         "setting at -I only."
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

std::vector<GridReal> RealList(const std::string& option, const std::string& list) {
  std::vector<GridReal> values;
  for (const std::string& item : SplitList(option, list)) {
    GridReal v{item, 0.0f};
    if (!ParseWholeReal(item, v.value))
      Reject("Option " + option + ": \"" + item + "\" is not a finite single-precision number.");
    values.push_back(v);
  }
  return values;
}

std::vector<GridDepth> DepthList(const std::string& list) {
  std::vector<GridDepth> values;
  for (const std::string& item : SplitList("-D", list)) {
    GridDepth d{item, 0};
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
  SearchPlan plan;
  int featureLimit = -1;  // -d: the features of a sparse file
  std::string dataFile;
  std::string modelBase;  // the ModelFile argument; empty: no final models
};

TuneOptions DefaultOptions() {
  TuneOptions options;
  GridLists& lists = options.plan.lists;
  lists.depths = DepthList(kDefaultDepths);
  lists.shared = RealList("-l", kDefaultRegularizers);
  lists.sigmas = RealList("-S", kDefaultSigmas);
  options.plan.folds = kDefaultFolds;
  options.plan.iterations = kDefaultIterations;
  options.plan.extensions = kDefaultExtensions;
  options.plan.halving = HalvingPlan{kDefaultRungs, kEta, kFinalists};
  options.plan.seed = 1;
  return options;
}

const char* const kRegularizerOptions[3] = {"-lW", "-lT", "-lP"};

TuneOptions ParseCommandLine(int argc, char** argv) {
  TuneOptions options = DefaultOptions();
  SearchPlan& plan = options.plan;
  const std::initializer_list<const char*> known = {"-D", "-l", "-lW", "-lT", "-lP", "-S",
                                                    "-F", "-I", "-N", "-E", "-H", "-d"};
  int i = WalkOptions(argc, argv, "WYRLTune", PrintUsage, known,
                      [&](const std::string& word, const std::string& value) {
    if (word == "-D") plan.lists.depths = DepthList(value);
    else if (word == "-l") plan.lists.shared = RealList(word, value);
    else if (word == "-S") plan.lists.sigmas = RealList(word, value);
    else if (word == "-F") plan.folds = Count(word, value);
    else if (word == "-I") plan.iterations = Count(word, value);
    else if (word == "-N") plan.ensemble = Count(word, value);
    else if (word == "-d") options.featureLimit = FeatureCountOption(value.c_str());
    else if (word == "-E") plan.extensions = Count(word, value);
    else if (word == "-H") {
      plan.halving.rungs = Count(word, value);
      if (plan.halving.rungs < 0)
        Reject("Option -H must be 0 or more rungs, not " + value + ".");
      plan.halving.rungs = std::max(plan.halving.rungs, 1);
    } else
      for (int r = 0; r < 3; ++r)
        if (word == kRegularizerOptions[r]) plan.lists.own[r] = RealList(word, value);
  });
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

// Every count must be in range and every grid value one that WYRLTrain
// accepts, with the -I and -N of this search.
void CheckGrid(const SearchPlan& plan) {
  const PlanProblem problem = CheckPlan(plan);
  switch (problem.kind) {
    case PlanProblem::Kind::None: return;
    case PlanProblem::Kind::Folds:
      Reject("Option -F must be at least 2 folds, not " + std::to_string(plan.folds) + ".");
    case PlanProblem::Kind::Ensemble:
      Reject("Option -N must be at least 1 model, not " + std::to_string(plan.ensemble) + ".");
    case PlanProblem::Kind::Extensions:
      Reject("Option -E must be 0 or more rounds, not " + std::to_string(plan.extensions) + ".");
    case PlanProblem::Kind::Halving:
      Reject("Option -H must be 0 or more rungs, not " + std::to_string(plan.halving.rungs) + ".");
    case PlanProblem::Kind::EmptyList:
      Reject("Option " + problem.option + ": the list is empty.");
    case PlanProblem::Kind::Value:
      Reject("Grid value " + problem.option + " " + problem.value +
             " rejected: " + ProblemLine(problem.problem, ""));
  }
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
  static constexpr WriteWords kWords{"Error in creating model file: ",
                                     "Error in writing model file: "};

  ModelFiles(const std::string& base, int count) {
    for (int j = 1; j <= count; ++j) targets_.push_back(base + ".model" + std::to_string(j));
  }

  // An unwritable destination is reported before the search.
  void CheckWritable() {
    for (const std::string& target : targets_)
      if (const int error = CheckCreatable(target))
        EndOnFailure(Status{StatusKind::FileError, WriteErrorLine(kWords.creating, target, error)});
  }

  // Writes every trained model, then renames them all into place. On a
  // failure the temporary files are removed.
  Status Write(const std::vector<Model>& models) const {
    std::vector<FileToWrite> files;
    for (size_t j = 0; j < models.size(); ++j)
      files.push_back(FileToWrite{
          targets_[j], [&models, j](std::FILE* file) { return WriteModelText(file, models[j]); }});
    return WriteFilesWhole(files, kWords, &ProgramTemporaries());
  }

  const std::vector<std::string>& targets() const { return targets_; }

 private:
  std::vector<std::string> targets_;
};

std::string Plural(size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

bool Halving(const SearchResult& result) { return result.iterations.size() > 1; }

// The line of a setting once all its folds are done: their accuracies, the
// time their jobs took, and the estimated time still left.
std::string SettingLine(const SearchEvent& event, const SearchResult& result) {
  const Outcome& outcome = result.outcomes[event.setting][event.rung];
  const std::string width = std::to_string(event.count);
  const std::string number = std::to_string(event.position + 1);
  std::string line = "[" + std::string(width.size() - number.size(), ' ') + number + "/" + width +
                     "] " + TrainArguments(result.settings[event.setting]) + " : folds";
  for (double a : outcome.accuracies) line += " " + Fixed(a, 2);
  line += " : mean " + Fixed(outcome.mean, 2) + " sd " + Fixed(outcome.sd, 2) + " : " +
          Duration(outcome.milliseconds);
  if (event.millisecondsLeft >= 0) line += ", about " + Duration(event.millisecondsLeft) + " left";
  return line;
}

// Prints what the search reports, one line each.
void PrintEvent(const SearchEvent& event, const SearchResult& result) {
  const std::string why = "(the best mean is reached only at " + event.option + " " + event.edge + ")";
  switch (event.kind) {
    case SearchEvent::Kind::RungStarts: {
      if (!Halving(result)) return;
      std::cout << (event.rung > 0 ? "\n" : "") << "Rung " << event.rung + 1 << " of "
                << result.iterations.size() << " : -I " << result.iterations[event.rung] << ", ";
      if (event.rung == 0) {
        // Edge extension may still add settings to the first rung.
        std::cout << Plural(event.count, "setting") << ", the best 1/" << kEta << " go on";
      } else {
        std::cout << "the best " << event.count << " of "
                  << Plural(result.rungs[event.rung - 1].size(), "setting");
        if (event.kept > 0) std::cout << ", the best " << event.kept << " go on";
      }
      std::cout << std::endl;
      return;
    }
    case SearchEvent::Kind::SettingDone:
      std::cout << SettingLine(event, result) << std::endl;
      return;
    case SearchEvent::Kind::Extension:
      std::cout << "Extension " << event.round << " : " << event.option << " " << event.next << " "
                << why << std::endl;
      return;
    case SearchEvent::Kind::ExtensionStops: {
      const std::string stop =
          event.rejected.ok() ? event.stop
                              : event.option + " " + event.rejectedValue +
                                    " rejected: " + ProblemLine(event.rejected, "");
      std::cout << "Extension stops : " << stop << " " << why << std::endl;
      return;
    }
  }
}

// The setting as WYRLTrain options, with -I where halving chose it.
std::string SettingArguments(const SearchResult& result, size_t setting, int rung) {
  std::string arguments = TrainArguments(result.settings[setting]);
  if (Halving(result)) arguments += " -I " + std::to_string(result.iterations[rung]);
  return arguments;
}

void PrintRanking(const SearchResult& result) {
  const bool halving = Halving(result);
  std::cout << std::endl
            << (halving ? "Rank    Mean      SD  Rung  Setting" : "Rank    Mean      SD  Setting")
            << std::endl;
  for (size_t r = 0; r < result.ranking.size(); ++r) {
    const size_t s = result.ranking[r];
    const int rung = result.LastRung(s);
    const Outcome& o = result.outcomes[s][rung];
    char row[64];
    std::snprintf(row, sizeof row, "%4zu  %6.2f  %6.2f  ", r + 1, o.mean, o.sd);
    std::cout << row;
    if (halving) {
      std::snprintf(row, sizeof row, "%4d  ", rung + 1);
      std::cout << row;
    }
    std::cout << SettingArguments(result, s, rung) << std::endl;
  }
}

template <typename Point>
void Tune(const TuneOptions& options, const DataSet<Point>& data, const LabelClasses& labelClasses,
          ModelFiles* modelFiles) {
  const SearchPlan& plan = options.plan;
  const std::vector<int> rungs = RungIterations(plan.iterations, plan.halving);
  std::cout << "Tuning WYRL on " << options.dataFile << std::endl
            << "Points : " << data.numPoints << std::endl
            << "Features : " << data.dim - 1 << std::endl
            << "Settings : " << ExpandGrid(plan.lists).size() << std::endl
            << "Folds : " << plan.folds << " (stratified, seed " << kFoldSeed << ")" << std::endl
            << "MaxIter : " << plan.iterations << std::endl
            << "Ensemble : " << plan.ensemble << std::endl;
  if (rungs.size() > 1) {
    std::cout << "Halving : " << rungs.size() << " rungs, eta " << plan.halving.eta << ", -I";
    for (size_t r = 0; r < rungs.size(); ++r) std::cout << (r ? ", " : " ") << rungs[r];
    std::cout << std::endl;
  }

  // Labels of -1 and +1 are the classes "not > 0" and "> 0", as ever;
  // other labels are their classes in ascending order.
  const bool plusMinusOne = PlusMinusOne(labelClasses.values);
  const std::vector<int> classes =
      plusMinusOne ? BinaryClasses(data.labels, data.numPoints) : labelClasses.ofPoint;
  SearchData<Point> points;
  points.points = data.points;
  points.numPoints = data.numPoints;
  points.dim = data.dim;
  points.classes = classes.data();
  points.numClasses = plusMinusOne ? 2 : static_cast<int>(labelClasses.values.size());
  const SearchResult result = Search(plan, points, PrintEvent, nullptr, kProgramThreads);
  PrintRanking(result);

  const int iterations = result.iterations[result.bestRung];
  const Outcome& top = result.outcomes[result.best][result.bestRung];
  std::cout << std::endl
            << "Best setting : " << SettingArguments(result, result.best, result.bestRung)
            << " (mean " << Fixed(top.mean, 2) << ", sd " << Fixed(top.sd, 2) << ")" << std::endl;
  std::string command = "WYRLTrain " + TrainArguments(result.settings[result.best]) + " -N " +
                        std::to_string(plan.ensemble) + " -I " + std::to_string(iterations) +
                        (options.featureLimit >= 0 ? " -d " + std::to_string(options.featureLimit)
                                                   : std::string()) +
                        " " + ShellWord(options.dataFile);
  if (modelFiles) command += " " + ShellWord(options.modelBase);
  std::cout << "WYRLTrain command : " << command << std::endl;
  if (!modelFiles) return;

  // The final models: WYRLTrain's runs on the whole file.
  std::cout << "Training the final models on " << options.dataFile << std::endl;
  const Settings settings = SettingsOf(result.settings[result.best], iterations, plan.ensemble);
  if (!plusMinusOne) {
    const ModelSetDescription description =
        DescribeTraining(labelClasses.values, settings, plan.seed, data.dim - 1);
    WriteClasses("WYRLTune", options.modelBase, description,
                 TrainClasses(data, labelClasses, description, settings, plan.seed),
                 ModelFiles::kWords);
    return;
  }
  std::vector<Model> models(settings.NRun);
  TrainRunsInOrder(data, settings, plan.seed,
                   [&](int j, Model& model) { models[j] = std::move(model); });
  for (size_t j = 0; j < models.size(); ++j)
    WarnIfNotFinite("WYRLTune", models[j], modelFiles->targets()[j]);
  EndOnFailure(modelFiles->Write(models));
  const std::vector<std::string>& names = modelFiles->targets();
  std::cout << "Model files : " << names.front();
  if (names.size() > 1) std::cout << " ... " << names.back();
  std::cout << std::endl;
}

}  // namespace

// The program's work; a helper that ends it early throws ProgramEnd.
int Run(int argc, char** argv) {
  RemoveTemporariesOnSignals();
  TuneOptions options = ParseCommandLine(argc, argv);
  SetOutOfMemoryLine("Out of memory while tuning on " + options.dataFile);
  SearchPlan& plan = options.plan;
  // A value given twice would search the same settings twice, for the
  // same accuracies: each is searched once, and the command line told so.
  for (const DuplicateValue& d : DropDuplicates(plan.lists))
    std::cerr << "WYRLTune: " << d.option << " gives " << d.text << " " << d.times
              << " times; it is searched once." << std::endl;
  CheckGrid(plan);
  for (const GridReal& sigma : plan.lists.sigmas)
    WarnIfSigmaZero("WYRLTune", sigma.value, sigma.text, "its settings");
  try {
    std::unique_ptr<ModelFiles> modelFiles;
    if (!options.modelBase.empty()) {
      // WYRLTrain holds the name ModelFile.model to 1023 characters.
      if (options.modelBase.size() + 6 > kMaxName)
        Reject("ModelFile is too long (at most 1023 characters): " + options.modelBase + ".model");
      modelFiles.reset(new ModelFiles(options.modelBase, plan.ensemble));
      modelFiles->CheckWritable();
    }
    if (options.dataFile.size() > kMaxName)
      Reject("TrainingDataFile is too long (at most 1023 characters): " + options.dataFile);
    DataFile data;
    data.ReadTraining(options.dataFile, options.featureLimit);
    const int numPoints = data.numPoints();
    // The deepest tree of the grid must fit the data.
    const SettingsProblem problem = CheckSettings(DeepestSettings(plan), numPoints, data.dim());
    if (!problem.ok()) Reject(ProblemLine(problem, options.dataFile));
    const std::string labelProblem = data.TrainingLabelProblem(options.dataFile);
    if (!labelProblem.empty()) Reject(labelProblem);
    if (plan.folds > numPoints)
      Reject("Option -F asks for " + std::to_string(plan.folds) + " folds but " +
             options.dataFile + " holds " + std::to_string(numPoints) + " points.");
    const LabelClasses classes = ClassesOfLabels(data.labels(), numPoints);
    if (modelFiles && !PlusMinusOne(classes.values))
      CheckSetFiles(ModelSetFileNames(options.modelBase, static_cast<int>(classes.values.size()),
                                      plan.ensemble),
                    options.dataFile, ModelFiles::kWords.creating);
    data.Visit([&](const auto& points) { Tune(options, points, classes, modelFiles.get()); });
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while tuning on " << options.dataFile << std::endl;
    return ExitStatusOf(StatusKind::OutOfMemory);
  }
  return FinishOutput(0);
}

// The one place where the program ends.
int main(int argc, char** argv) { return StatusOfRun(Run, argc, argv); }
