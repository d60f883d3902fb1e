// WYRLPredict: scores a text test file, dense or sparse, with the models that
// WYRLTrain wrote, writes a tab-separated result file and one output file
// per model.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "Calibration.h"
#include "Console.h"
#include "DataFiles.h"
#include "DataText.h"
#include "Mean.h"
#include "ModelFiles.h"
#include "ModelSet.h"
#include "NpyFile.h"
#include "Records.h"
#include "Runs.h"
#include "Scoring.h"
#include "Status.h"
#include "TextOutput.h"
#include "Timing.h"

using namespace wyrl;

#if defined(__GNUC__)
#define WYRL_RESULT_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define WYRL_RESULT_PRINTF_LIKE(f, a)
#endif

namespace {

const int kMinArguments = 2;

void PrintUsage() {
  std::cout << "Usage: WYRLPredict ModelFile TestDataFile [options]" << std::endl
            << std::endl
            << "ModelFile : The base name of the files containing the learnt WYRL models. This "
               "argument should be the same as the ModelFile argument used during training. For "
               "example, if the learnt WYRL models were stored in banana.train.model1, ..., "
               "banana.train.model5 then ModelFile should be set to banana.train."
            << std::endl
            << std::endl
            << "TestDataFile : File containing test data." << std::endl
            << "-N : [Optional: default 1] Number of models over which WYRL's predictions will be "
               "averaged. Note that this cannot be greater than the argument used in -N during "
               "training."
            << std::endl
            << "-R : [Optional: default Result.txt] Result filename." << std::endl
            << "-b : [Optional: default 0] 1: write each class's probability in place of the "
               "scores in the output files; the models must be trained with WYRLTrain -b 1."
            << std::endl;
}

[[noreturn]] void EndWithUsage() {
  PrintUsage();
  throw ProgramEnd{kExitUsage};
}

[[noreturn]] void UnknownOption(const std::string& what) {
  std::cout << "Unknown Option : " << what << std::endl;
  EndWithUsage();
}

// The command line and the per-model results.
struct PredictorOptions {
  std::string base;        // ModelFile as given
  std::string testFile;
  std::string modelBase;   // ModelFile + ".model"; model j is modelBase + j
  std::string resultFile;
  std::string outputBase;  // ModelFile + ".output"; output j is outputBase + j
  int numModels = 1;
  bool ensemble = false;          // -E: also score by the mean of the models' scores
  bool probabilities = false;     // -b 1: the class probabilities in the output files
  std::vector<float> accuracies;  // fraction of the test points, one per model
  std::vector<double> testTimes;  // milliseconds of scoring, one per model
};

// An option's value, read whole.
int ParseCount(const char* option, const char* text) {
  int value = 0;
  if (!ParseWholeInteger(text, value))
    Reject(std::string("Option ") + option + ": \"" + text + "\" is not an integer.");
  return value;
}

// Fills the options from the command line; ends the process on a usage error.
PredictorOptions ParseCommandLine(int argc, char** argv) {
  if (argc - 1 < kMinArguments) EndWithUsage();
  PredictorOptions options;
  options.base = argv[1];
  options.modelBase = std::string(argv[1]) + ".model";
  options.outputBase = std::string(argv[1]) + ".output";
  options.testFile = argv[2];
  options.resultFile = "Result.txt";
  for (int i = 3; i < argc; i += 2) {
    const char* word = argv[i];
    if (word[0] != '-') UnknownOption(word);
    if (i + 1 >= argc) EndWithUsage();
    const char* value = argv[i + 1];
    switch (word[1]) {
      case 'N': options.numModels = ParseCount("-N", value); break;
      case 'R': options.resultFile = value; break;
      case 'E': options.ensemble = ParseCount("-E", value) != 0; break;
      case 'b': {
        const int b = ParseCount("-b", value);
        if (b != 0 && b != 1)
          Reject(std::string("Option -b: \"") + value + "\" is not 0 or 1.");
        options.probabilities = b == 1;
        break;
      }
      default: UnknownOption(std::string(word + 1, word[1] ? 1 : 0));
    }
  }
  if (options.numModels < 0) EndWithUsage();
  if (options.ensemble && options.numModels == 0)
    Reject("Option -E needs at least one model to average; -N 0 gives none.");
  return options;
}

// The result file, from its header to its averages. It is written whole
// or not at all: a run that fails leaves the previous result file as it
// was. Its few lines are held until the end; that it can be created is
// found before the first model is tested.
class ResultFile {
 public:
  explicit ResultFile(const std::string& name) : name_(name) {
    if (const int error = CheckCreatable(name))
      EndOnFailure(Status{StatusKind::FileError, WriteErrorLine(kWords.creating, name, error)});
  }
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // Adds a line, formatted as printf formats it.
  WYRL_RESULT_PRINTF_LIKE(2, 3) void Add(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    if (length > 0) {
      std::vector<char> line(static_cast<size_t>(length) + 1);
      std::vsnprintf(line.data(), line.size(), format, again);
      text_.append(line.data(), static_cast<size_t>(length));
    }
    va_end(again);
    va_end(args);
  }

  // Puts the complete file in place and reports a failure to write it.
  Status Close() const {
    return WriteFileWhole(
        name_,
        [&](std::FILE* file) {
          return std::fwrite(text_.data(), 1, text_.size(), file) == text_.size();
        },
        kWords, &ProgramTemporaries());
  }

 private:
  static constexpr WriteWords kWords{"Error in creating result file: ",
                                     "Error in writing result file: "};
  std::string name_;
  std::string text_;
};

// Scores that are NaN or infinite (a model file with such parameters, or
// points so large that a score overflows) are written as they are, with
// the label -1 for NaN: how many there are is said on standard error.
void WarnIfScoresNotFinite(const std::vector<float>& scores, const std::string& whose) {
  const long bad = NonFinite(scores.data(), scores.size());
  if (bad > 0)
    std::cerr << "WYRLPredict: " << bad << " of the " << scores.size() << " scores of " << whose
              << " are not finite." << std::endl;
}

Status WriteOutput(const std::string& name, const float* scores, int numPoints) {
  return WriteFileWhole(
      name, [&](std::FILE* file) { return WriteScoreLines(file, scores, numPoints, kProgramThreads); },
      WriteWords{"Error in creating output file: ", "Error in writing output file: "},
      &ProgramTemporaries());
}

// No result or output file may be one of the inputs: writing it would
// destroy the data or a model before it is read.
void RefuseOutputsThatAreInputs(const PredictorOptions& options,
                                const std::vector<std::string>& modelFiles) {
  std::map<FileIdentity, std::string> inputs;
  FileIdentity identity;
  if (IdentityOf(options.testFile, identity)) inputs[identity] = "the test data file";
  if (IsNpyName(options.testFile) && IdentityOf(NpyLabelsName(options.testFile), identity))
    inputs[identity] = "the test labels file";
  for (const std::string& name : modelFiles)
    if (IdentityOf(name, identity)) inputs.emplace(identity, "model file " + name);
  std::vector<std::string> outputs = {options.resultFile};
  for (int j = 1; j <= options.numModels; ++j)
    outputs.push_back(options.outputBase + std::to_string(j));
  if (options.ensemble) outputs.push_back(options.outputBase + "E");
  for (const std::string& output : outputs) {
    const auto found = IdentityOf(output, identity) ? inputs.find(identity) : inputs.end();
    if (found != inputs.end())
      Reject("Refusing to write " + output + ": it is " + found->second + ".");
  }
}

// Makes the test points fit the model: a dense file must have the model's
// dim; a sparse file takes the model's features, and an index beyond them
// is an error of its line.
Status FitModel(const PredictorOptions& options, DataFile& data, const Model& model,
                const std::string& modelFile) {
  if (data.sparse())
    return data.FitSparse(model.dim - 1, options.testFile, "of model file " + modelFile);
  if (model.dim == data.dim()) return Status();
  // A model whose dim differs from the test data's cannot score its points.
  return Status{StatusKind::BadInput, "Dimension mismatch: model file " + modelFile +
                                          " has dim " + std::to_string(model.dim) +
                                          " but test data file " + options.testFile +
                                          " has dim " + std::to_string(data.dim())};
}

// The description of the model set at ModelFile, when there is one.
struct Described {
  std::string name;  // ModelFile.json
  ModelSetDescription description;
};

// Reads model file number index of the set (in the order of its classes
// and runs), checked against the description when there is one, and makes
// the test points fit it; ends the program on a failure.
Model ReadTestModel(const PredictorOptions& options, DataFile& data, const std::string& modelFile,
                    const Described* described, size_t index) {
  if (described) EndOnFailure(CheckModelFile(described->description, described->name, index, modelFile));
  Model model;
  EndOnFailure(ReadModel(modelFile.c_str(), model));
  if (described && described->description.featuresIn != model.dim - 1)
    EndOnFailure(Status{StatusKind::BadInput,
                        described->name + " is for " +
                            std::to_string(described->description.featuresIn) +
                            " features, but model file " + modelFile + " is for " +
                            std::to_string(model.dim - 1) + "."});
  EndOnFailure(FitModel(options, data, model, modelFile));
  return model;
}

// Scores the points with the model, in milliseconds of the scoring alone.
double ScoreWith(const Model& model, const DataFile& data, float* scores, int* correct) {
  PrepareKernels();
  const ClockReading start = ReadClock();
  *correct =
      data.Visit([&](const auto& points) {
        return WYRLEvaluate(ViewOf(model), points, scores, kProgramThreads);
      });
  const ClockReading end = ReadClock();
  return ElapsedMilliseconds(start, end);
}

// One model's, or the ensemble's, accuracy and time: printed, kept and
// added to the result file.
void Tell(PredictorOptions& options, ResultFile& result, int j, float accuracy, double time) {
  options.accuracies.push_back(accuracy);
  options.testTimes.push_back(time);
  std::cout << "Accuracy : " << accuracy << std::endl;
  std::cout << "Prediction Time : " << time << std::endl;
  result.Add("%d\t%f\t%f\n", j, static_cast<double>(accuracy), time);
}

// Tests every model; with -E keeps each model's scores in modelScores.
void TestModels(PredictorOptions& options, DataFile& data, ResultFile& result,
                std::vector<std::vector<float>>& modelScores, const Described* described) {
  const int numPoints = data.numPoints();
  std::vector<float> scores(numPoints);
  for (int j = 1; j <= options.numModels; ++j) {
    std::cout << "Testing with Model " << j << std::endl;
    const std::string modelFile = options.modelBase + std::to_string(j);
    const Model model = ReadTestModel(options, data, modelFile, described, j - 1);
    int correct = 0;
    const double time = ScoreWith(model, data, scores.data(), &correct);
    Tell(options, result, j,
         static_cast<float>(correct) / static_cast<float>(numPoints), time);
    WarnIfScoresNotFinite(scores, "model file " + modelFile);
    const Status output =
        WriteOutput(options.outputBase + std::to_string(j), scores.data(), numPoints);
    if (options.ensemble) modelScores.push_back(scores);
    EndOnFailure(output);
  }
}

// The output file of a model set: a line a point, its predicted class as
// the description writes it, then its columns values, value(i, k) for
// column k ("%f" each, one space apart).
template <typename Value>
Status WriteClassOutput(const std::string& name, const ModelSetDescription& set,
                        const std::vector<int>& predicted, int columns, const Value& value) {
  const FormatItems lines = [&](int64_t first, int64_t last, std::string& out) {
    char text[kFormattedSize];
    for (int64_t i = first; i < last; ++i) {
      out += set.classTexts[predicted[i]];
      for (int k = 0; k < columns; ++k) {
        out += ' ';
        out.append(text, FormatFixed(text, value(i, k)));
      }
      out += '\n';
    }
  };
  return WriteFileWhole(
      name,
      [&](std::FILE* file) {
        return WriteItems(file, static_cast<int64_t>(predicted.size()), 4096, lines);
      },
      WriteWords{"Error in creating output file: ", "Error in writing output file: "},
      &ProgramTemporaries());
}

// Classifies the points by the task scores, writes the output file and
// returns the accuracy. The output's columns are the scores of the tasks,
// or with -b 1 the probabilities of the classes (ClassProbabilities), in
// the order of the classes.
float ClassifyAndWrite(const PredictorOptions& options, const Described& described,
                       const DataFile& data, const std::vector<const float*>& taskScores,
                       const std::string& output) {
  const ModelSetDescription& set = described.description;
  const int numPoints = data.numPoints();
  std::vector<int> predicted;
  const int correct = ClassifyPoints(set.classes, taskScores, data.labels(), numPoints, predicted);
  if (options.probabilities) {
    const int numClasses = static_cast<int>(set.classes.size());
    std::vector<float> scores;
    for (const float* task : taskScores) scores.insert(scores.end(), task, task + numPoints);
    std::vector<double> probabilities(static_cast<size_t>(numPoints) * numClasses);
    ClassProbabilities(scores.data(), numPoints, SigmoidsOf(set).data(), numClasses,
                       probabilities.data());
    EndOnFailure(WriteClassOutput(output, set, predicted, numClasses, [&](int64_t i, int k) {
      return probabilities[static_cast<size_t>(i) * numClasses + k];
    }));
  } else {
    EndOnFailure(WriteClassOutput(output, set, predicted, static_cast<int>(taskScores.size()),
                                  [&](int64_t i, int k) { return taskScores[k][i]; }));
  }
  return static_cast<float>(correct) / static_cast<float>(numPoints);
}

// Tests the model set: model j is the j-th model of every class, its time
// that of all their scorings. With -E keeps the scores, [j][task].
void TestSet(PredictorOptions& options, DataFile& data, ResultFile& result,
             const Described& described, std::vector<std::vector<std::vector<float>>>& setScores) {
  const ModelSetDescription& set = described.description;
  const int numPoints = data.numPoints();
  const int tasks = set.Tasks();
  for (int j = 1; j <= options.numModels; ++j) {
    std::cout << "Testing with Model " << j << std::endl;
    std::vector<std::vector<float>> scores(tasks, std::vector<float>(numPoints));
    std::vector<const float*> rows;
    double time = 0;
    for (int t = 0; t < tasks; ++t) {
      const std::string modelFile =
          ModelFileName(options.base, static_cast<int>(set.classes.size()), t, j);
      const Model model = ReadTestModel(options, data, modelFile, &described,
                                        static_cast<size_t>(t) * set.numModels + j - 1);
      int ignored = 0;
      time += ScoreWith(model, data, scores[t].data(), &ignored);
      WarnIfScoresNotFinite(scores[t], "model file " + modelFile);
      rows.push_back(scores[t].data());
    }
    const std::string output = options.outputBase + std::to_string(j);
    Tell(options, result, j, ClassifyAndWrite(options, described, data, rows, output), time);
    if (options.ensemble) setScores.push_back(std::move(scores));
  }
}

// The ensemble of the set: each class's mean score over its models.
float TestSetEnsemble(const PredictorOptions& options, const DataFile& data,
                      const Described& described,
                      const std::vector<std::vector<std::vector<float>>>& setScores) {
  const int numPoints = data.numPoints();
  const int tasks = described.description.Tasks();
  std::vector<std::vector<float>> means(tasks, std::vector<float>(numPoints));
  std::vector<const float*> rows;
  for (int t = 0; t < tasks; ++t) {
    std::vector<const float*> models;
    for (const auto& scores : setScores) models.push_back(scores[t].data());
    EnsembleScores(models.data(), static_cast<int>(models.size()), data.labels(), numPoints,
                   means[t].data());
    rows.push_back(means[t].data());
  }
  const float accuracy = ClassifyAndWrite(options, described, data, rows, options.outputBase + "E");
  std::cout << "Ensemble Accuracy : " << accuracy << std::endl;
  return accuracy;
}

// Scores the test points by the mean of the models' scores, prints the
// ensemble's accuracy and writes its output file; returns the accuracy.
float TestEnsemble(const PredictorOptions& options, const DataFile& data,
                   const std::vector<std::vector<float>>& modelScores) {
  std::vector<const float*> scoreRows;
  for (const std::vector<float>& scores : modelScores) scoreRows.push_back(scores.data());
  const int numPoints = data.numPoints();
  std::vector<float> scores(numPoints);
  const int correct = EnsembleScores(scoreRows.data(), static_cast<int>(scoreRows.size()),
                                     data.labels(), numPoints, scores.data());
  const float accuracy = static_cast<float>(correct) / static_cast<float>(numPoints);
  std::cout << "Ensemble Accuracy : " << accuracy << std::endl;
  WarnIfScoresNotFinite(scores, "the ensemble");
  EndOnFailure(WriteOutput(options.outputBase + "E", scores.data(), numPoints));
  return accuracy;
}

// A model set scored class by class: of classes other than -1 and +1, or
// any set with -b 1 (otherwise a description of -1 and +1 is WYRLTrain's
// files, their digests checked).
bool OfClasses(const PredictorOptions& options, const Described* described) {
  if (!described) return false;
  const std::vector<double>& c = described->description.classes;
  return options.probabilities || !(c.size() == 2 && c[0] == -1.0 && c[1] == 1.0);
}

void Predict(PredictorOptions& options, DataFile& data, const Described* described) {
  ResultFile result(options.resultFile);
  result.Add("Run\tAccuracy\tTime\n");
  std::vector<std::vector<float>> modelScores;
  std::vector<std::vector<std::vector<float>>> setScores;
  float ensembleAccuracy = 0.0f;
  if (OfClasses(options, described)) {
    TestSet(options, data, result, *described, setScores);
    if (options.ensemble) ensembleAccuracy = TestSetEnsemble(options, data, *described, setScores);
  } else {
    TestModels(options, data, result, modelScores, described);
    if (options.ensemble) ensembleAccuracy = TestEnsemble(options, data, modelScores);
  }

  const int count = static_cast<int>(options.accuracies.size());
  const float meanAccuracy = avg(options.accuracies.data(), count) * 100.0f;
  const double meanTime = avg(options.testTimes.data(), count);
  std::cout << "Average Test Accuracy :" << meanAccuracy << std::endl;
  std::cout << "Average Test Time (Milliseconds) :" << meanTime << std::endl;
  result.Add("Average Test Accuracy : %f\n", static_cast<double>(meanAccuracy));
  result.Add("Average Test Time (Milliseconds): %f\n", meanTime);
  if (options.ensemble)
    result.Add("Ensemble Test Accuracy : %f\n", static_cast<double>(ensembleAccuracy * 100.0f));
  EndOnFailure(result.Close());
}

// The description at ModelFile.json, when there is one, read and checked;
// -N may not ask for more models than it records.
std::unique_ptr<Described> ReadDescription(const PredictorOptions& options) {
  const std::string name = options.base + ".json";
  FileIdentity identity;
  if (!IdentityOf(name, identity)) {
    if (options.probabilities)
      Reject("Option -b 1 needs the sigmoids of WYRLTrain -b 1 in " + name +
             ", and there is no such file.");
    return nullptr;
  }
  std::unique_ptr<Described> described(new Described{name, ModelSetDescription()});
  EndOnFailure(ReadModelSetDescription(name, described->description));
  if (options.probabilities && described->description.probA.empty())
    Reject("Option -b 1 needs the sigmoids of WYRLTrain -b 1, and " + name + " records none.");
  if (options.numModels > described->description.numModels)
    Reject("Option -N asks for " + std::to_string(options.numModels) + " models but " + name +
           " records " + std::to_string(described->description.numModels) + " per class.");
  return described;
}

// The model files that the run reads.
std::vector<std::string> ModelFilesRead(const PredictorOptions& options,
                                        const Described* described) {
  std::vector<std::string> names;
  if (OfClasses(options, described)) {
    const int numClasses = static_cast<int>(described->description.classes.size());
    for (int t = 0; t < described->description.Tasks(); ++t)
      for (int j = 1; j <= options.numModels; ++j)
        names.push_back(ModelFileName(options.base, numClasses, t, j));
  } else {
    for (int j = 1; j <= options.numModels; ++j)
      names.push_back(options.modelBase + std::to_string(j));
  }
  return names;
}

// How many test labels no model can give: not +1 or -1, or not a class of
// the set.
int CountUnknownLabels(const PredictorOptions& options, const float* labels, int numPoints,
                       const Described* described) {
  if (!OfClasses(options, described)) return CountBadLabels(labels, numPoints);
  int count = 0;
  for (int i = 0; i < numPoints; ++i) {
    bool known = false;
    for (double c : described->description.classes) known = known || static_cast<float>(c) == labels[i];
    count += !known;
  }
  return count;
}

}  // namespace

// The program's work; a helper that ends it early throws ProgramEnd.
int Run(int argc, char** argv) {
  RemoveTemporariesOnSignals();
  std::string testFile;
  try {
    PredictorOptions options = ParseCommandLine(argc, argv);
    testFile = options.testFile;
    SetOutOfMemoryLine("Out of memory while testing on " + testFile);
    const std::unique_ptr<Described> described = ReadDescription(options);
    RefuseOutputsThatAreInputs(options, ModelFilesRead(options, described.get()));
    DataFile data;
    data.ReadTest(options.testFile);
    const int numPoints = data.numPoints();
    // No accuracy can be told of no points.
    if (numPoints == 0) Reject("The test data file declares no points: " + options.testFile);
    // Unlabelled data is scored with placeholder labels; the accuracy is
    // then only a count of the points whose score times label is positive.
    const int unlabelled = CountUnknownLabels(options, data.labels(), numPoints, described.get());
    if (unlabelled > 0 && !OfClasses(options, described.get()))
      std::cerr << "WYRLPredict: " << unlabelled << " of the " << numPoints << " labels in "
                << options.testFile
                << " are not +1 or -1; the accuracy counts the points whose score times label "
                   "is positive."
                << std::endl;
    if (unlabelled > 0 && OfClasses(options, described.get()))
      std::cerr << "WYRLPredict: " << unlabelled << " of the " << numPoints << " labels in "
                << options.testFile << " are not classes of " << described->name
                << "; the accuracy counts the points whose predicted class is their label."
                << std::endl;
    Predict(options, data, described.get());
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while testing on " << testFile << std::endl;
    return ExitStatusOf(StatusKind::OutOfMemory);
  }
  return FinishOutput(0);
}

// The one place where the program ends.
int main(int argc, char** argv) { return StatusOfRun(Run, argc, argv); }
