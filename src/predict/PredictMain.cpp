// WYRLPredict: scores a text test file, dense or sparse, with the models that
// WYRLTrain wrote, writes a tab-separated result file and one output file
// per model.
#include <cerrno>
#include <climits>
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
#include "Runs.h"
#include "TextOutput.h"
#include "Utils.h"

using namespace wyrl;

namespace {

const int kMinArguments = 2;
// A model whose dim differs from the test data's cannot score its points.
const int kExitDimMismatch = 1;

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

[[noreturn]] void UsageExit() {
  PrintUsage();
  std::exit(1);
}

[[noreturn]] void UnknownOption(const std::string& what) {
  std::cout << "Unknown Option : " << what << std::endl;
  UsageExit();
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
  if (argc - 1 < kMinArguments) UsageExit();
  PredictorOptions options;
  options.modelBase = std::string(argv[1]) + ".model";
  options.outputBase = std::string(argv[1]) + ".output";
  options.testFile = argv[2];
  options.resultFile = "Result.txt";
  for (int i = 3; i < argc; i += 2) {
    const char* word = argv[i];
    if (word[0] != '-') UnknownOption(word);
    if (i + 1 >= argc) UsageExit();
    const char* value = argv[i + 1];
    switch (word[1]) {
      case 'N': options.numModels = ParseCount("-N", value); break;
      case 'R': options.resultFile = value; break;
      case 'E': options.ensemble = ParseCount("-E", value) != 0; break;
      default: UnknownOption(std::string(word + 1, word[1] ? 1 : 0));
    }
  }
  if (options.numModels < 0) UsageExit();
  if (options.ensemble && options.numModels == 0)
    Reject("Option -E needs at least one model to average; -N 0 gives none.");
  return options;
}

// The result file, from its header to its averages. It is written whole
// or not at all: a run that fails leaves the previous result file as it
// was.
class ResultFile {
 public:
  explicit ResultFile(const std::string& name) : name_(name), file_(&ProgramTemporaries()) {
    if (const int error = file_.Open(name))
      ExitOnFailure(FileStatus{kExitFileError, WriteErrorLine("Error in creating result file: ", name, error)});
  }
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  std::FILE* get() const { return file_.file(); }

  // Takes the result of an fprintf to the file; ends the process when it
  // failed.
  void Written(int printed) {
    if (printed < 0) ExitIfFailed(WriteFailure(errno ? errno : EIO));
  }

  // Puts the complete file in place and reports a failure to write it.
  FileStatus Close() {
    int error = file_.Finish();
    if (!error) error = file_.Commit();
    if (error) return WriteFailure(error);
    return FileStatus{0, std::string()};
  }

  // Ends the process on a failure; the file being written is removed.
  void ExitIfFailed(const FileStatus& status) {
    if (status.ok()) return;
    file_.Abandon();
    ExitOnFailure(status);
  }

 private:
  FileStatus WriteFailure(int error) const {
    return FileStatus{kExitFileError, WriteErrorLine("Error in writing result file: ", name_, error)};
  }

  std::string name_;
  AtomicFile file_;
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

FileStatus WriteOutput(const std::string& name, const float* scores, int numPoints) {
  AtomicFile file(&ProgramTemporaries());
  if (const int error = file.Open(name))
    return FileStatus{kExitFileError, WriteErrorLine("Error in creating output file: ", name, error)};
  const bool written = WriteScoreLines(file.file(), scores, numPoints);
  int error = written ? file.Finish() : (errno ? errno : EIO);
  if (!error) error = file.Commit();
  if (error)
    return FileStatus{kExitFileError, WriteErrorLine("Error in writing output file: ", name, error)};
  return FileStatus{0, std::string()};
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
FileStatus FitModel(const PredictorOptions& options, DataFile& data, const Model& model,
                    const std::string& modelFile) {
  if (data.sparse())
    return data.FitSparse(model.dim - 1, options.testFile, "of model file " + modelFile);
  if (model.dim == data.dim()) return FileStatus{0, std::string()};
  return FileStatus{kExitDimMismatch, "Dimension mismatch: model file " + modelFile + " has dim " +
                                          std::to_string(model.dim) + " but test data file " +
                                          options.testFile + " has dim " +
                                          std::to_string(data.dim())};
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
    result.ExitIfFailed(ReadModel(modelFile.c_str(), model));
    result.ExitIfFailed(FitModel(options, data, model, modelFile));

    PrepareKernels();
    const ClockReading start = ReadClock();
    const int correct = data.Visit(
        [&](const auto& points) { return WYRLEvaluate(ViewOf(model), points, scores.data()); });
    const ClockReading end = ReadClock();
    const double time = ElapsedMilliseconds(start, end);
    const float accuracy = static_cast<float>(correct) / static_cast<float>(numPoints);
    options.accuracies.push_back(accuracy);
    options.testTimes.push_back(time);

    std::cout << "Accuracy : " << accuracy << std::endl;
    std::cout << "Prediction Time : " << time << std::endl;
    WarnIfScoresNotFinite(scores, "model file " + modelFile);
    result.Written(
        std::fprintf(result.get(), "%d\t%f\t%f\n", j, static_cast<double>(accuracy), time));
    const FileStatus output =
        WriteOutput(options.outputBase + std::to_string(j), scores.data(), numPoints);
    if (options.ensemble) modelScores.push_back(scores);
    result.ExitIfFailed(output);
  }
}

// Scores the test points by the mean of the models' scores, prints the
// ensemble's accuracy and writes its output file; returns the accuracy.
float TestEnsemble(const PredictorOptions& options, const DataFile& data,
                   const std::vector<std::vector<float>>& modelScores, ResultFile& result) {
  std::vector<const float*> scoreRows;
  for (const std::vector<float>& scores : modelScores) scoreRows.push_back(scores.data());
  const int numPoints = data.numPoints();
  std::vector<float> scores(numPoints);
  const int correct = EnsembleScores(scoreRows.data(), static_cast<int>(scoreRows.size()),
                                     data.labels(), numPoints, scores.data());
  const float accuracy = static_cast<float>(correct) / static_cast<float>(numPoints);
  std::cout << "Ensemble Accuracy : " << accuracy << std::endl;
  WarnIfScoresNotFinite(scores, "the ensemble");
  result.ExitIfFailed(WriteOutput(options.outputBase + "E", scores.data(), numPoints));
  return accuracy;
}

void Predict(PredictorOptions& options, DataFile& data) {
  ResultFile result(options.resultFile);
  result.Written(std::fprintf(result.get(), "Run\tAccuracy\tTime\n"));
  std::vector<std::vector<float>> modelScores;
  TestModels(options, data, result, modelScores);
  float ensembleAccuracy = 0.0f;
  if (options.ensemble) ensembleAccuracy = TestEnsemble(options, data, modelScores, result);

  const int count = static_cast<int>(options.accuracies.size());
  const float meanAccuracy = avg(options.accuracies.data(), count) * 100.0f;
  const double meanTime = avg(options.testTimes.data(), count);
  std::cout << "Average Test Accuracy :" << meanAccuracy << std::endl;
  std::cout << "Average Test Time (Milliseconds) :" << meanTime << std::endl;
  result.Written(
      std::fprintf(result.get(), "Average Test Accuracy : %f\n", static_cast<double>(meanAccuracy)));
  result.Written(std::fprintf(result.get(), "Average Test Time (Milliseconds): %f\n", meanTime));
  if (options.ensemble)
    result.Written(std::fprintf(result.get(), "Ensemble Test Accuracy : %f\n",
                                static_cast<double>(ensembleAccuracy * 100.0f)));
  ExitOnFailure(result.Close());
}

}  // namespace

int main(int argc, char** argv) {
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
    return kExitOutOfMemory;
  }
  return FinishOutput(0);
}
