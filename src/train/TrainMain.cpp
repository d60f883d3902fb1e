// WYRLTrain: trains NRun models on a text data file and writes one model
// file per run. The runs are independent jobs, side by side on the cores:
// run j draws from a stream that starts where run j - 1 leaves the one
// stream seeded with 1, so the models are those of runs one after another.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "Console.h"
#include "Runs.h"
#include "Utils.h"

using namespace wyrl;

namespace {

const int kMinArguments = 11;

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
            << "TrainingDataFile : File containing training data." << std::endl
            << "ModelFile        : [Optional: default TrainingDataFile.model] Files containing the "
               "models learnt by WYRL. For example, given the command WYRLTrain -N 5 ... "
               "banana.train, WYRL will learn 5 different models and store them in "
               "banana.train.model1, ..., banana.train.model5."
            << std::endl;
}

[[noreturn]] void UsageExit() {
  PrintUsage();
  std::exit(1);
}

// One line naming the problem, then status 1: the options are unusable.
[[noreturn]] void Reject(const std::string& problem) {
  std::cout << problem << std::endl;
  std::exit(1);
}

// File names are held to 1023 characters.
const size_t kMaxName = 1023;

void CheckName(const std::string& name, const char* what) {
  if (name.size() > kMaxName)
    Reject(std::string(what) + " is too long (at most 1023 characters): " + name);
}

struct TrainOptions {
  Settings settings;
  bool depthGiven = false;
  std::string dataFile;
  std::string modelFile;  // the model base name followed by ".model"
};

// Reads the command line; ends the process on a usage error.
TrainOptions ParseCommandLine(int argc, char** argv) {
  if (argc - 1 < kMinArguments) UsageExit();
  TrainOptions options;
  Settings& s = options.settings;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) UsageExit();
    const char* value = argv[i + 1];
    switch (argv[i][1]) {
      case 'D':
        options.depthGiven = true;
        s.depth = std::atoi(value);
        break;
      case 'I': s.MaxIter = std::atoi(value); break;
      case 'N': s.NRun = std::atoi(value); break;
      case 'S': s.Sigma = static_cast<float>(std::atof(value)); break;
      case 'l':
        switch (argv[i][2]) {
          case 'W': s.lW = static_cast<float>(std::atof(value)); break;
          case 'T': s.lTheta = static_cast<float>(std::atof(value)); break;
          case 'P': s.lThetaPrime = static_cast<float>(std::atof(value)); break;
          default:
            std::cout << "Unknown option: -" << std::string(argv[i] + 2, argv[i][2] ? 1 : 0)
                      << std::endl
                      << std::endl;
            UsageExit();
        }
        break;
      default:
        std::cout << "Unknown option: " << std::string(argv[i] + 1, argv[i][1] ? 1 : 0)
                  << std::endl;
        UsageExit();
    }
  }
  if (i >= argc) UsageExit();

  options.dataFile = argv[i];
  CheckName(options.dataFile, "TrainingDataFile");
  std::string base;
  if (i + 1 < argc) {
    base = argv[i + 1];
  } else {
    const char* slash = std::strrchr(argv[i], '/');
    base = slash ? slash + 1 : argv[i];
  }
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
            << "MaxIter : " << s.MaxIter << std::endl
            << "DataFile : " << options.dataFile << std::endl
            << "ModelFile : " << options.modelFile << std::endl
            << "Loading Data" << std::endl;
}

// A model file that could not be written: it ends the run loop.
struct WriteFailure {
  FileStatus status;
};

// Trains the runs side by side. Each run's lines and model file follow in
// run order as soon as it and all runs before it are trained, so a file that
// cannot be written, or memory that runs out, ends the program after the
// same lines and files as runs one after another would leave.
void TrainAndWrite(const TrainOptions& options, const DataSet<DensePoint>& data) {
  const Settings& s = options.settings;
  const std::vector<RandomStream> streams = RunStreams(s, data.numPoints, data.dim, 1);
  std::vector<Model> models(streams.size());
  std::vector<double> runTimes(streams.size());
  std::vector<char> outOfMemory(streams.size(), 0);
  RunJobs(
      s.NRun,
      [&](int j, int threads) {
        RandomStream stream = streams[j];
        try {
          models[j] = TrainRun(data, s, stream, &runTimes[j], threads);
        } catch (const std::bad_alloc&) {
          outOfMemory[j] = 1;  // told after the run's first line
        }
      },
      [&](int j) {
        std::cout << "Run : " << j + 1 << std::endl;
        if (outOfMemory[j]) throw std::bad_alloc();
        std::cout << "Training Time : " << runTimes[j] << std::endl;
        const std::string fileName = options.modelFile + std::to_string(j + 1);
        const FileStatus written = WriteModel(fileName.c_str(), models[j]);
        models[j] = Model();
        if (!written.ok()) throw WriteFailure{written};
      });
  std::cout << "Average Training Time : " << avg(runTimes.data(), s.NRun) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const TrainOptions options = ParseCommandLine(argc, argv);
  if (!options.depthGiven) Reject("Option -D is missing: give the depth of the tree (0 to 30).");
  RejectIfProblem(options, 1, 1);
  float** rows = nullptr;
  float* labels = nullptr;
  int dim = 0, numPoints = 0;
  try {
    PrintParameters(options);
    ExitOnFailure(ReadData(options.dataFile.c_str(), rows, labels, dim, numPoints));
    std::cout << "Data Loading done. " << std::endl;
    RejectIfProblem(options, numPoints, dim);
    DataSet<DensePoint> data;
    data.points = rows;
    data.labels = labels;
    data.numPoints = numPoints;
    data.dim = dim;
    TrainAndWrite(options, data);
  } catch (const WriteFailure& failure) {
    ExitOnFailure(failure.status);
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while training on " << options.dataFile << std::endl;
    return kExitOutOfMemory;
  }
  FreeDenseData(rows, labels, numPoints);
  return 0;
}
