// The model sets of WYRLTrain and WYRLTune: a training file whose labels
// are not -1 and +1 is trained class by class (ModelSet.h), its lines
// printed as the runs of one class are, and its files written as one set.
#ifndef WYRL_MODEL_SET_RUNS_H
#define WYRL_MODEL_SET_RUNS_H

#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "Console.h"
#include "Mean.h"
#include "ModelSet.h"
#include "Random.h"
#include "Runs.h"

// Every file of the set can be created, and none is the training file:
// found before the training.
inline void CheckSetFiles(const std::vector<std::string>& names, const std::string& dataFile,
                          const std::string& creating) {
  for (const std::string& name : names) {
    if (wyrl::SameFile(name, dataFile))
      Reject("ModelFile " + name + " would overwrite TrainingDataFile " + dataFile + ".");
    if (const int error = wyrl::CheckCreatable(name))
      EndOnFailure(wyrl::Status{wyrl::StatusKind::FileError, WriteErrorLine(creating, name, error)});
  }
}

// The settings.NRun runs of a file of labels -1 and +1, trained side by side
// from the stream that seed starts (RunStreams): each run's "Run : j" and
// "Training Time : t" lines in run order, as soon as it and all runs before
// it are trained, then trained(j, model) for it, which may take the model
// or throw to end the runs; then the average training time. A run that
// runs out of memory is told after its "Run : j" line, by std::bad_alloc,
// so the lines and files before it are those that runs one after another
// would leave.
template <typename Point>
void TrainRunsInOrder(const wyrl::DataSet<Point>& data, const wyrl::Settings& settings,
                      unsigned seed, const std::function<void(int, wyrl::Model&)>& trained) {
  const std::vector<wyrl::RandomStream> streams =
      wyrl::RunStreams(settings, data.numPoints, data.dim, seed);
  std::vector<wyrl::Model> models(streams.size());
  std::vector<double> runTimes(streams.size());
  std::vector<char> outOfMemory(streams.size(), 0);
  wyrl::RunJobs(
      settings.NRun,
      [&](int j, int threads) {
        wyrl::RandomStream stream = streams[j];
        try {
          models[j] = wyrl::TrainRun(data, settings, stream, &runTimes[j],
                                     wyrl::Within(kProgramThreads, threads));
        } catch (const std::bad_alloc&) {
          outOfMemory[j] = 1;  // told after the run's first line
        }
      },
      [&](int j) {
        std::cout << "Run : " << j + 1 << std::endl;
        if (outOfMemory[j]) throw std::bad_alloc();
        std::cout << "Training Time : " << runTimes[j] << std::endl;
        trained(j, models[j]);
      },
      nullptr, kProgramThreads);
  std::cout << "Average Training Time : " << wyrl::avg(runTimes.data(), settings.NRun)
            << std::endl;
}

// Trains the set that description tells of on data, whose points are of
// the classes classes: "Classes : ..." (the labels, the one trained as +1
// last when there are two), then for each class of more than two
// "Class : LABEL" before its runs, and each run's "Run : j" and
// "Training Time : t" lines in order as it and all before it are done;
// then the average training time.
template <typename Point>
std::vector<std::vector<wyrl::Model>> TrainClasses(const wyrl::DataSet<Point>& data,
                                                   const wyrl::LabelClasses& classes,
                                                   const wyrl::ModelSetDescription& description,
                                                   const wyrl::Settings& settings, unsigned seed) {
  const int numClasses = static_cast<int>(classes.values.size());
  const int tasks = wyrl::TasksOf(numClasses);
  std::cout << "Classes :";
  for (const std::string& text : description.classTexts) std::cout << " " << text;
  std::cout << (tasks == 1 ? " (" + description.classTexts[1] + " as +1)" : std::string(" (one against the rest)"))
            << std::endl;
  const std::vector<float> targets =
      wyrl::TaskTargets(classes.ofPoint.data(), data.numPoints, numClasses);
  std::vector<double> times(static_cast<size_t>(tasks) * settings.NRun);
  std::vector<std::vector<wyrl::Model>> models = wyrl::TrainTasks(
      data, targets.data(), tasks, settings, seed,
      [&](int job) {
        const int run = job % settings.NRun;
        if (tasks > 1 && run == 0)
          std::cout << "Class : " << description.classTexts[job / settings.NRun] << std::endl;
        std::cout << "Run : " << run + 1 << std::endl
                  << "Training Time : " << times[job] << std::endl;
      },
      times.data(), nullptr, kProgramThreads);
  std::cout << "Average Training Time : "
            << wyrl::avg(times.data(), static_cast<int>(times.size())) << std::endl;
  return models;
}

// Writes the set at base, its models warned of where not finite, and names
// the description written.
inline void WriteClasses(const char* program, const std::string& base,
                         const wyrl::ModelSetDescription& description,
                         const std::vector<std::vector<wyrl::Model>>& models,
                         const wyrl::WriteWords& words) {
  const std::vector<std::string> names = wyrl::ModelSetFileNames(
      base, static_cast<int>(description.classes.size()), description.numModels);
  size_t k = 0;
  for (const std::vector<wyrl::Model>& task : models)
    for (const wyrl::Model& model : task) WarnIfNotFinite(program, model, names[k++]);
  EndOnFailure(wyrl::WriteModelSet(base, description, models, words, &ProgramTemporaries()));
  std::cout << "Model set : " << names.back() << " (" << names.size() - 1 << " model files)"
            << std::endl;
}

#endif  // WYRL_MODEL_SET_RUNS_H
