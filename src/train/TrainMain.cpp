// WYRLTrain: trains NRun models on a text data file, dense or sparse, and
// writes one model file per run. The runs are independent jobs, side by side on the cores:
// run j draws from a stream that starts where run j - 1 leaves the one
// stream seeded with 1, so the models are those of runs one after another.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "Console.h"
#include "Calibration.h"
#include "DataFiles.h"
#include "ModelFiles.h"
#include "ModelSetRuns.h"
#include "Random.h"
#include "Records.h"
#include "Runs.h"
#include "Status.h"

using namespace wyrl;

namespace {

void PrintUsage() {
  std::cout << "WYRLTrain [Options] TrainingDataFile [ModelFile]" << std::endl
            << std::endl
            << "Options:" << std::endl
            << "-D   : Depth of the WYRL tree." << std::endl
            << "-lW  : \\lambdaW = regularizer for classifier parameter W  (try : 0.1, 0.01 or 0.001)."
            << std::endl
            << "-lT  : \\lambdatheta = regularizer for kernel parameter \\theta  (try : 0.1, 0.01 or "
               "0.001)."
            << std::endl
            << "-lP  : \\lambdatheta' = regularizer for kernel parameters \\theta'  (try : 0.1, 0.01 "
               "or 0.001)."
            << std::endl
            << "-S   : \\sigma = parameter for sigmoid sharpness  (try : 1.0, 0.1 or 0.01)."
            << std::endl
            << "-N   : [Optional: default 1] Number of times to train WYRL with different random "
               "initializations."
            << std::endl
            << "-I   : [Optional: default 15000] Number of passes through the dataset." << std::endl
            << "-d   : [Optional: default the largest index] Number of features of a sparse "
               "TrainingDataFile (lines \"label index:value ...\"); a larger index is an error."
            << std::endl
            << "-w   : [Optional: default 1] -wlabel weight: every point of that label weighs "
               "weight (0 to 1e6) in training, for instance -w1 5 -w-1 0.5; several allowed."
            << std::endl
            << "-b   : [Optional: default 0] 1: also fit the sigmoids of probability estimates "
               "(Platt scaling on 5 internal folds) and store them in ModelFile.json, for "
               "WYRLPredict -b 1."
            << std::endl
            << "TrainingDataFile : File containing training data." << std::endl
            << "ModelFile        : [Optional: default TrainingDataFile.model] Files containing the "
               "models learnt by WYRL. For example, given the command WYRLTrain -N 5 ... "
               "banana.train, WYRL will learn 5 different models and store them in "
               "banana.train.model1, ..., banana.train.model5."
            << std::endl;
}

[[noreturn]] void EndWithUsage() {
  PrintUsage();
  throw ProgramEnd{kExitUsage};
}


// File names are held to 1023 characters.
const size_t kMaxName = 1023;

void CheckName(const std::string& name, const char* what) {
  if (name.size() > kMaxName)
    Reject(std::string(what) + " is too long (at most 1023 characters): " + name);
}

// A -w option: the points of the label weigh weight.
struct LabelWeight {
  float label;
  float weight;
  std::string option;  // -w and the label as given
};

struct TrainOptions {
  Settings settings;
  std::vector<LabelWeight> weights;  // -w, in the order given
  int featureLimit = -1;  // -d: the features of a sparse file
  std::string dataFile;
  std::string modelBase;  // the model base name
  std::string modelFile;  // the model base name followed by ".model"
  std::string sigmaText;  // -S as given
  bool probabilities = false;  // -b 1: the sigmoids fitted and described
};

// A line naming what the command line lacks, then the usage text.
[[noreturn]] void Incomplete(const std::string& problem) {
  std::cout << problem << std::endl;
  EndWithUsage();
}

int IntegerValue(const char* option, const char* value) {
  int read = 0;
  if (!ParseWholeInteger(value, read))
    Reject(std::string("Option ") + option + ": \"" + value + "\" is not an integer.");
  return read;
}

// An option that is 0 (off) or 1 (on).
bool SwitchValue(const char* option, const char* value) {
  const int read = IntegerValue(option, value);
  if (read != 0 && read != 1)
    Reject(std::string("Option ") + option + ": \"" + value + "\" is not 0 or 1.");
  return read == 1;
}

float RealValue(const char* option, const char* value) {
  float read = 0.0f;
  if (!ParseWholeReal(value, read))
    Reject(std::string("Option ") + option + ": \"" + value +
           "\" is not a finite single-precision number.");
  return read;
}

// The option -w<label> of word with its value: the label and the weight
// read whole, a weight from 0 to kMaxWeight, a label not given before.
LabelWeight WeightOption(const char* word, const char* value,
                         const std::vector<LabelWeight>& given) {
  LabelWeight w{0.0f, 0.0f, word};
  if (!ParseWholeReal(word + 2, w.label))
    Reject("Option " + w.option + ": \"" + std::string(word + 2) +
           "\" is not a label (-wlabel weight, for instance -w1 5).");
  w.weight = RealValue(word, value);
  if (!(w.weight >= 0.0f && w.weight <= kMaxWeight))
    Reject("Option " + w.option + ": the weight must be a number from 0 to 1e6, not " + value +
           ".");
  for (const LabelWeight& g : given)
    if (g.label == w.label) Reject("Option " + w.option + ": the label " + std::string(word + 2) +
                                   " is already weighted by " + g.option + ".");
  return w;
}

// The weight of every point of data by its label (1 where -w names none);
// refuses a -w of a label that no point has, and weights that CheckWeights
// refuses. Empty without -w.
std::vector<float> PointWeights(const TrainOptions& options, const float* labels, int numPoints) {
  if (options.weights.empty()) return {};
  std::vector<float> weights(numPoints, 1.0f);
  for (const LabelWeight& w : options.weights) {
    bool found = false;
    for (int i = 0; i < numPoints; ++i)
      if (labels[i] == w.label) {
        weights[i] = w.weight;
        found = true;
      }
    if (!found)
      Reject("Option " + w.option + ": no point of " + options.dataFile + " has the label " +
             w.option.substr(2) + ".");
  }
  const SettingsProblem problem = CheckWeights(weights.data(), numPoints);
  if (!problem.ok()) Reject(ProblemLine(problem, options.dataFile));
  return weights;
}

// The options that every training must be given, in the usage's order.
struct Required {
  const char* option;
  const char* what;
};
const Required kRequired[] = {
    {"-D", "give the depth of the tree (0 to 30)."},
    {"-lW", "give the regularizer for W (try 0.1, 0.01 or 0.001)."},
    {"-lT", "give the regularizer for Theta (try 0.1, 0.01 or 0.001)."},
    {"-lP", "give the regularizer for ThetaPrime (try 0.1, 0.01 or 0.001)."},
    {"-S", "give Sigma, the sharpness of the embeddings (try 1.0, 0.1 or 0.01)."},
};

// Reads the command line; ends the process on a usage error. An option is
// known by its letter (and a regulariser by the letter after 'l'), so that
// -Depth is -D; every value is read whole.
TrainOptions ParseCommandLine(int argc, char** argv) {
  if (argc == 1) EndWithUsage();
  TrainOptions options;
  Settings& s = options.settings;
  bool given[5] = {false, false, false, false, false};
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const char* word = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char* option) {
      if (!value) Incomplete(std::string("Option ") + option + " needs a value.");
    };
    switch (word[1]) {
      case 'D': need("-D"); s.depth = IntegerValue("-D", value); given[0] = true; break;
      case 'I': need("-I"); s.MaxIter = IntegerValue("-I", value); break;
      case 'd': need("-d"); options.featureLimit = FeatureCountOption(value); break;
      case 'N': need("-N"); s.NRun = IntegerValue("-N", value); break;
      case 'b': need("-b"); options.probabilities = SwitchValue("-b", value); break;
      case 'w':
        need(word);
        options.weights.push_back(WeightOption(word, value, options.weights));
        break;
      case 'S':
        need("-S");
        s.Sigma = RealValue("-S", value);
        options.sigmaText = value;
        given[4] = true;
        break;
      case 'l':
        switch (word[2]) {
          case 'W': need("-lW"); s.lW = RealValue("-lW", value); given[1] = true; break;
          case 'T': need("-lT"); s.lTheta = RealValue("-lT", value); given[2] = true; break;
          case 'P': need("-lP"); s.lThetaPrime = RealValue("-lP", value); given[3] = true; break;
          default:
            std::cout << "Unknown option: -" << std::string(word + 2, word[2] ? 1 : 0) << std::endl
                      << std::endl;
            EndWithUsage();
        }
        break;
      default:
        std::cout << "Unknown option: " << std::string(word + 1, word[1] ? 1 : 0) << std::endl;
        EndWithUsage();
    }
  }
  for (int r = 0; r < 5; ++r)
    if (!given[r])
      Incomplete(std::string("Option ") + kRequired[r].option + " is missing: " + kRequired[r].what);
  if (i >= argc) Incomplete("TrainingDataFile is missing.");

  options.dataFile = argv[i];
  CheckName(options.dataFile, "TrainingDataFile");
  std::string base;
  if (i + 1 < argc) {
    base = argv[i + 1];
  } else {
    const char* slash = std::strrchr(argv[i], '/');
    base = slash ? slash + 1 : argv[i];
  }
  options.modelBase = base;
  options.modelFile = base + ".model";
  CheckName(options.modelFile, "ModelFile");
  return options;
}

// Rejects settings that the core cannot train, in the trainer's words.
void RejectIfProblem(const TrainOptions& options, int numPoints, int dim) {
  const SettingsProblem problem = CheckSettings(options.settings, numPoints, dim);
  if (!problem.ok()) Reject(ProblemLine(problem, options.dataFile));
}

void PrintParameters(const TrainOptions& options) {
  const Settings& s = options.settings;
  std::cout << "Running WYRL with following parameters on " << options.dataFile << std::endl
            << "D : " << s.depth << std::endl
            << "Sigma : " << s.Sigma << std::endl
            << "lW : " << s.lW << std::endl
            << "lThetaPrime : " << s.lThetaPrime << std::endl
            << "lTheta : " << s.lTheta << std::endl
            << "NRun : " << s.NRun << std::endl
            << "MaxIter : " << s.MaxIter << std::endl;
  for (const LabelWeight& w : options.weights)
    std::cout << "w" << w.label << " : " << w.weight << std::endl;
  std::cout
            << "DataFile : " << options.dataFile << std::endl
            << "ModelFile : " << options.modelFile << std::endl
            << "Loading Data" << std::endl;
}

// The seed of the one stream that the runs continue.
const unsigned kSeed = 1;

// A model file that could not be written: it ends the run loop.
struct WriteFailure {
  Status status;
};

// Trains the runs side by side, each run's model file written as soon as it
// and all runs before it are trained, so a file that cannot be written, or
// memory that runs out, ends the program after the same lines and files as
// runs one after another would leave.
template <typename Point>
void TrainAndWrite(const TrainOptions& options, DataSet<Point> data,
                   const std::vector<float>& weights) {
  if (!weights.empty()) data.weights = weights.data();
  TrainRunsInOrder(data, options.settings, kSeed, [&](int j, Model& model) {
    const std::string fileName = options.modelFile + std::to_string(j + 1);
    WarnIfNotFinite("WYRLTrain", model, fileName);
    const Status written = WriteModel(fileName.c_str(), model, &ProgramTemporaries());
    model = Model();
    if (!written.ok()) throw WriteFailure{written};
  });
}

// With -b 1: the sigmoids of the classes fitted to the scores of the
// calibration's folds (CalibrateSigmoids, as WYRLClassifier(probability=True)
// fits them from the same seed) and recorded in the description;
// "Calibrating : K folds", then the sigmoid of each class trained as +1.
template <typename Point>
void CalibrateClasses(const TrainOptions& options, const DataSet<Point>& data,
                      const LabelClasses& classes, ModelSetDescription& description) {
  const int numClasses = static_cast<int>(classes.values.size());
  std::cout << "Calibrating : " << std::min(kCalibrationFolds, data.numPoints) << " folds"
            << std::endl;
  const std::vector<Sigmoid> sigmoids = CalibrateSigmoids(
      data, classes.ofPoint.data(), numClasses, options.settings, kSeed, kProgramThreads);
  for (size_t t = 0; t < sigmoids.size(); ++t)
    std::cout << "Sigmoid : " << description.classTexts[numClasses == 2 ? 1 : t]
              << " probA " << sigmoids[t].A << " probB " << sigmoids[t].B << std::endl;
  RecordSigmoids(sigmoids, description);
}

// Labels other than -1 and +1, or any labels with -b 1: the model set of
// their classes, all its files written at once, the -w weights in the
// description as the parameter class_weight.
template <typename Point>
void TrainSetAndWrite(const TrainOptions& options, DataSet<Point> data,
                      const LabelClasses& classes, const std::vector<float>& weights) {
  if (!weights.empty()) data.weights = weights.data();
  const Settings& s = options.settings;
  ModelSetDescription description = DescribeTraining(classes.values, s, kSeed, data.dim - 1);
  if (!options.weights.empty()) {
    std::vector<ClassWeight> classWeights;
    for (const LabelWeight& w : options.weights) classWeights.push_back({w.label, w.weight});
    RecordClassWeights(classWeights, description);
  }
  CheckSetFiles(ModelSetFileNames(options.modelBase, static_cast<int>(classes.values.size()), s.NRun),
                options.dataFile, "Error in opening file: ");
  const std::vector<std::vector<Model>> models =
      TrainClasses(data, classes, description, s, kSeed);
  if (options.probabilities) CalibrateClasses(options, data, classes, description);
  WriteClasses("WYRLTrain", options.modelBase, description, models,
               WriteWords{"Error in opening file: ", "Error in opening file: "});
}

}  // namespace

// Every model file can be created, and none is the training file: found
// before the training, not after the first run.
void CheckModelFiles(const TrainOptions& options) {
  std::vector<std::string> names;
  for (int j = 1; j <= options.settings.NRun; ++j)
    names.push_back(options.modelFile + std::to_string(j));
  CheckSetFiles(names, options.dataFile, "Error in opening file: ");
}

// The program's work; a helper that ends it early throws ProgramEnd.
int Run(int argc, char** argv) {
  RemoveTemporariesOnSignals();
  const TrainOptions options = ParseCommandLine(argc, argv);
  SetOutOfMemoryLine("Out of memory while training on " + options.dataFile);
  RejectIfProblem(options, 1, 1);
  WarnIfSigmaZero("WYRLTrain", options.settings.Sigma, options.sigmaText, "the models");
  CheckModelFiles(options);
  try {
    PrintParameters(options);
    DataFile data;
    data.ReadTraining(options.dataFile, options.featureLimit);
    std::cout << "Data Loading done. " << std::endl;
    RejectIfProblem(options, data.numPoints(), data.dim());
    const std::string labelProblem = data.TrainingLabelProblem(options.dataFile);
    if (!labelProblem.empty()) Reject(labelProblem);
    LabelClasses classes = ClassesOfLabels(data.labels(), data.numPoints());
    if (options.probabilities && classes.values.size() < 2)
      Reject("Option -b 1 needs points of two classes or more; " + options.dataFile +
             " has one.");
    if (options.probabilities &&
        static_cast<int64_t>(TasksOf(static_cast<int>(classes.values.size()))) *
                kCalibrationFolds > INT_MAX)
      Reject("Option -b 1: " + options.dataFile + " has too many classes to calibrate.");
    const std::vector<float> weights = PointWeights(options, data.labels(), data.numPoints());
    if (PlusMinusOne(classes.values) && !options.probabilities) {
      // The runs want no point's class: its 4 bytes a point are given back
      // before they start.
      std::vector<int>().swap(classes.ofPoint);
      data.Visit([&](const auto& points) { TrainAndWrite(options, points, weights); });
    } else {
      data.Visit([&](const auto& points) { TrainSetAndWrite(options, points, classes, weights); });
    }
  } catch (const WriteFailure& failure) {
    EndOnFailure(failure.status);
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while training on " << options.dataFile << std::endl;
    return ExitStatusOf(StatusKind::OutOfMemory);
  }
  return FinishOutput(0);
}

// The one place where the program ends.
int main(int argc, char** argv) { return StatusOfRun(Run, argc, argv); }
