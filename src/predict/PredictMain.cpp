// WYRLPredict: scores a text test file, dense or sparse, with the models that
// WYRLTrain wrote, writes a tab-separated result file and one output file
// per model.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "Console.h"
#include "DataFiles.h"
#include "DataText.h"
#include "Mean.h"
#include "ModelFiles.h"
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
            << "-R : [Optional: default Result.txt] Result filename." << std::endl;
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
  std::string testFile;
  std::string modelBase;   // ModelFile + ".model"; model j is modelBase + j
  std::string resultFile;
  std::string outputBase;  // ModelFile + ".output"; output j is outputBase + j
  int numModels = 1;
  bool ensemble = false;          // -E: also score by the mean of the models' scores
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
void RefuseOutputsThatAreInputs(const PredictorOptions& options) {
  std::map<FileIdentity, std::string> inputs;
  FileIdentity identity;
  if (IdentityOf(options.testFile, identity)) inputs[identity] = "the test data file";
  for (int j = 1; j <= options.numModels; ++j)
    if (IdentityOf(options.modelBase + std::to_string(j), identity))
      inputs.emplace(identity, "model file " + options.modelBase + std::to_string(j));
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

// Tests every model; with -E keeps each model's scores in modelScores.
void TestModels(PredictorOptions& options, DataFile& data, ResultFile& result,
                std::vector<std::vector<float>>& modelScores) {
  const int numPoints = data.numPoints();
  std::vector<float> scores(numPoints);
  for (int j = 1; j <= options.numModels; ++j) {
    std::cout << "Testing with Model " << j << std::endl;
    const std::string modelFile = options.modelBase + std::to_string(j);
    Model model;
    EndOnFailure(ReadModel(modelFile.c_str(), model));
    EndOnFailure(FitModel(options, data, model, modelFile));

    PrepareKernels();
    const ClockReading start = ReadClock();
    const int correct = data.Visit(
        [&](const auto& points) { return WYRLEvaluate(ViewOf(model), points, scores.data(), kProgramThreads); });
    const ClockReading end = ReadClock();
    const double time = ElapsedMilliseconds(start, end);
    const float accuracy = static_cast<float>(correct) / static_cast<float>(numPoints);
    options.accuracies.push_back(accuracy);
    options.testTimes.push_back(time);

    std::cout << "Accuracy : " << accuracy << std::endl;
    std::cout << "Prediction Time : " << time << std::endl;
    WarnIfScoresNotFinite(scores, "model file " + modelFile);
    result.Add("%d\t%f\t%f\n", j, static_cast<double>(accuracy), time);
    const Status output =
        WriteOutput(options.outputBase + std::to_string(j), scores.data(), numPoints);
    if (options.ensemble) modelScores.push_back(scores);
    EndOnFailure(output);
  }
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

void Predict(PredictorOptions& options, DataFile& data) {
  ResultFile result(options.resultFile);
  result.Add("Run\tAccuracy\tTime\n");
  std::vector<std::vector<float>> modelScores;
  TestModels(options, data, result, modelScores);
  float ensembleAccuracy = 0.0f;
  if (options.ensemble) ensembleAccuracy = TestEnsemble(options, data, modelScores);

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

}  // namespace

// The program's work; a helper that ends it early throws ProgramEnd.
int Run(int argc, char** argv) {
  RemoveTemporariesOnSignals();
  std::string testFile;
  try {
    PredictorOptions options = ParseCommandLine(argc, argv);
    testFile = options.testFile;
    SetOutOfMemoryLine("Out of memory while testing on " + testFile);
    RefuseOutputsThatAreInputs(options);
    DataFile data;
    data.ReadTest(options.testFile);
    const int numPoints = data.numPoints();
    // No accuracy can be told of no points.
    if (numPoints == 0) Reject("The test data file declares no points: " + options.testFile);
    // Unlabelled data is scored with placeholder labels; the accuracy is
    // then only a count of the points whose score times label is positive.
    const int unlabelled = CountBadLabels(data.labels(), numPoints);
    if (unlabelled > 0)
      std::cerr << "WYRLPredict: " << unlabelled << " of the " << numPoints << " labels in "
                << options.testFile
                << " are not +1 or -1; the accuracy counts the points whose score times label "
                   "is positive."
                << std::endl;
    Predict(options, data);
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while testing on " << testFile << std::endl;
    return ExitStatusOf(StatusKind::OutOfMemory);
  }
  return FinishOutput(0);
}

// The one place where the program ends.
int main(int argc, char** argv) { return StatusOfRun(Run, argc, argv); }
