// WYRLTrain: trains NRun models on a text data file and writes one model
// file per run.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "Runs.h"
#include "Utils.h"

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

// Copies name into a 1024-character field, or rejects a longer one.
void SetName(char (&field)[1024], const std::string& name, const char* what) {
  if (name.size() >= sizeof field)
    Reject(std::string(what) + " is too long (at most 1023 characters): " + name);
  std::memcpy(field, name.c_str(), name.size() + 1);
}

struct TrainOptions {
  bool depthGiven = false;
  int depth = 0;
};

// Fills the record from the command line; ends the process on a usage error.
TrainOptions ParseCommandLine(int argc, char** argv, WYRLModel& model) {
  if (argc - 1 < kMinArguments) UsageExit();
  model.numLeaves = 0;
  model.lW = model.lTheta = model.lThetaPrime = model.Sigma = 0.0f;
  model.NRun = 1;
  model.MaxIter = 15000;
  TrainOptions options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) UsageExit();
    const char* value = argv[i + 1];
    switch (argv[i][1]) {
      case 'D':
        options.depthGiven = true;
        options.depth = std::atoi(value);
        model.numLeaves = static_cast<int>(
            std::pow(2.0, std::min(std::max(options.depth, -1), kMaxDepth)));
        break;
      case 'I': model.MaxIter = std::atoi(value); break;
      case 'N': model.NRun = std::atoi(value); break;
      case 'S': model.Sigma = static_cast<float>(std::atof(value)); break;
      case 'l':
        switch (argv[i][2]) {
          case 'W': model.lW = static_cast<float>(std::atof(value)); break;
          case 'T': model.lTheta = static_cast<float>(std::atof(value)); break;
          case 'P': model.lThetaPrime = static_cast<float>(std::atof(value)); break;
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

  SetName(model.DataFile, argv[i], "TrainingDataFile");
  std::string base;
  if (i + 1 < argc) {
    base = argv[i + 1];
  } else {
    const char* slash = std::strrchr(argv[i], '/');
    base = slash ? slash + 1 : argv[i];
  }
  SetName(model.ModelFile, base + ".model", "ModelFile");
  return options;
}

void PrintParameters(const WYRLModel& model) {
  std::cout << "Running WYRL with following parameters on " << model.DataFile << std::endl
            << "D : " << log2(static_cast<unsigned int>(model.numLeaves)) << std::endl
            << "Sigma : " << model.Sigma << std::endl
            << "lW : " << model.lW << std::endl
            << "lThetaPrime : " << model.lThetaPrime << std::endl
            << "lTheta : " << model.lTheta << std::endl
            << "NRun : " << model.NRun << std::endl
            << "MaxIter : " << model.MaxIter << std::endl
            << "DataFile : " << model.DataFile << std::endl
            << "ModelFile : " << model.ModelFile << std::endl
            << "Loading Data" << std::endl;
}

void RejectIfProblem(const std::string& problem) {
  if (!problem.empty()) Reject(problem);
}

}  // namespace

int main(int argc, char** argv) {
  std::srand(1);
  WYRLModel model = WYRLModel();
  try {
    const TrainOptions options = ParseCommandLine(argc, argv, model);
    RejectIfProblem(TrainOptionsProblem(options.depthGiven, options.depth, model));
    model.runTimes = new double[model.NRun];
    PrintParameters(model);
    ExitOnFailure(ReadData(model.DataFile, model.data, model.labels, model.dim, model.numPoints));
    std::cout << "Data Loading done. " << std::endl;
    RejectIfProblem(TrainDataProblem(model));
    ExitOnFailure(TrainRuns(model, &std::cout, nullptr));
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while training on " << model.DataFile << std::endl;
    return kExitOutOfMemory;
  }
  FreeDenseData(model.data, model.labels, model.numPoints);
  delete[] model.runTimes;
  return 0;
}
