// WYRLTrain: trains NRun models on a text data file and writes one model
// file per run.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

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
            std::pow(2.0, std::min(std::max(options.depth, -1), kMaxDepth + 1)));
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

// Rejects settings the solver has no defined result for.
void CheckOptions(const TrainOptions& options, const WYRLModel& model) {
  if (!options.depthGiven) Reject("Option -D is missing: give the depth of the tree (0 to 30).");
  if (options.depth < 0 || options.depth > kMaxDepth)
    Reject("Option -D must be a depth from 0 to 30, not " + std::to_string(options.depth) + ".");
  const struct {
    const char* option;
    float value;
  } regularizers[] = {{"-lW", model.lW}, {"-lT", model.lTheta}, {"-lP", model.lThetaPrime}};
  for (const auto& r : regularizers)
    if (!(r.value > 0))
      Reject(std::string("Option ") + r.option + " must be a positive number.");
  if (model.NRun < 0) Reject("Option -N must not be negative.");
  if (options.depth > 0 && model.MaxIter >= 1 && model.MaxIter <= 9)
    Reject("Option -I must be 0 or at least 10 when the depth is above 0.");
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

void CheckData(const WYRLModel& model) {
  if (model.numPoints == 0)
    Reject(std::string("The training file declares no points: ") + model.DataFile);
  if (!ModelFitsInt32(model.numLeaves, model.dim))
    Reject("A tree of depth " + std::to_string(log2(static_cast<unsigned int>(model.numLeaves))) +
           " over " + std::to_string(model.dim) +
           " values per point has more parameters than 32-bit counts hold.");
}

void RunAll(WYRLModel& model) {
  for (int run = 1; run <= model.NRun; ++run) {
    std::cout << "Run : " << run << std::endl;
    InitModel(model);
    const ClockReading start = ReadClock();
    WYRLTrain(model.data, model.labels, model.W, model.Theta, model.ThetaPrime, model.numLeaves,
              model.lW, model.lTheta, model.lThetaPrime, model.Sigma, model.MaxIter,
              model.numPoints, model.dim);
    const ClockReading end = ReadClock();
    model.runTimes[run - 1] = ElapsedMilliseconds(start, end);
    std::cout << "Training Time : " << model.runTimes[run - 1] << std::endl;
    const std::string fileName = model.ModelFile + std::to_string(run);
    const FileStatus written = WriteModel(fileName.c_str(), model);
    FreeModel(model);
    ExitOnFailure(written);
  }
  std::cout << "Average Training Time : " << avg(model.runTimes, model.NRun) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::srand(1);
  WYRLModel model = WYRLModel();
  try {
    const TrainOptions options = ParseCommandLine(argc, argv, model);
    CheckOptions(options, model);
    model.runTimes = new double[model.NRun];
    PrintParameters(model);
    ExitOnFailure(ReadData(model.DataFile, model.data, model.labels, model.dim, model.numPoints));
    std::cout << "Data Loading done. " << std::endl;
    CheckData(model);
    RunAll(model);
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while training on " << model.DataFile << std::endl;
    return kExitOutOfMemory;
  }
  FreeDenseData(model.data, model.labels, model.numPoints);
  delete[] model.runTimes;
  return 0;
}
