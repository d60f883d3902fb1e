// The trainer's checks and run loop, shared by WYRLTrain and WYRLTune.
#include <string>
#include <vector>

#include "Runs.h"

std::string TrainOptionsProblem(bool depthGiven, int depth, const WYRLModel& model) {
  if (!depthGiven) return "Option -D is missing: give the depth of the tree (0 to 30).";
  if (depth < 0 || depth > kMaxDepth)
    return "Option -D must be a depth from 0 to 30, not " + std::to_string(depth) + ".";
  const struct {
    const char* option;
    float value;
  } regularizers[] = {{"-lW", model.lW}, {"-lT", model.lTheta}, {"-lP", model.lThetaPrime}};
  for (const auto& r : regularizers)
    if (!(r.value > 0)) return std::string("Option ") + r.option + " must be a positive number.";
  if (model.NRun < 0) return "Option -N must not be negative.";
  if (depth > 0 && model.MaxIter >= 1 && model.MaxIter <= 9)
    return "Option -I must be 0 or at least 10 when the depth is above 0.";
  return std::string();
}

std::string TrainDataProblem(const WYRLModel& model) {
  if (model.numPoints == 0)
    return std::string("The training file declares no points: ") + model.DataFile;
  if (!ModelFitsInt32(model.numLeaves, model.dim))
    return "A tree of depth " + std::to_string(log2(static_cast<unsigned int>(model.numLeaves))) +
           " over " + std::to_string(model.dim) +
           " values per point has more parameters than 32-bit counts hold.";
  return std::string();
}

FileStatus TrainRuns(WYRLModel& model, std::ostream* console, std::vector<WYRLModel>* trained) {
  for (int run = 1; run <= model.NRun; ++run) {
    if (console) *console << "Run : " << run << std::endl;
    InitModel(model);
    const ClockReading start = ReadClock();
    WYRLTrain(model.data, model.labels, model.W, model.Theta, model.ThetaPrime, model.numLeaves,
              model.lW, model.lTheta, model.lThetaPrime, model.Sigma, model.MaxIter,
              model.numPoints, model.dim);
    const ClockReading end = ReadClock();
    model.runTimes[run - 1] = ElapsedMilliseconds(start, end);
    if (console) *console << "Training Time : " << model.runTimes[run - 1] << std::endl;
    if (trained) {
      trained->push_back(model);
      model.W = model.Theta = model.ThetaPrime = nullptr;
      continue;
    }
    const std::string fileName = model.ModelFile + std::to_string(run);
    const FileStatus written = WriteModel(fileName.c_str(), model);
    FreeModel(model);
    if (!written.ok()) return written;
  }
  if (console)
    *console << "Average Training Time : " << avg(model.runTimes, model.NRun) << std::endl;
  return FileStatus{0, std::string()};
}
