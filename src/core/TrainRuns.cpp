// Runs of one setting and independent jobs side by side.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "DataSource.h"
#include "Runs.h"
#include "Threads.h"
#include "Timing.h"

namespace wyrl {

namespace {

// WYRLTrain on the points of data into model; rows that lie in a mapping
// (DataSet::mapped) through the source that touches their pages ahead.
template <typename Point>
void TrainPoints(const DataSet<Point>& data, const Settings& settings, Model& model,
                 RandomStream& stream, const ThreadPolicy& threads, Cancellation* cancel) {
  if constexpr (std::is_same_v<Point, FeaturePoint>) {
    if (data.mapped && data.numPoints > 0) {
      const DataSource source = RowsSource(data.points[0].features, data.labels, data.weights,
                                           data.numPoints, data.dim, true);
      WYRLTrainFrom(source, settings, model.W.data(), model.ThetaPrime.data(),
                    model.Theta.data(), stream, threads, cancel);
      return;
    }
  }
  WYRLTrain(data, settings, model.W.data(), model.ThetaPrime.data(), model.Theta.data(), stream,
            threads, cancel);
}

}  // namespace

template <typename Point>
Model TrainRun(const DataSet<Point>& data, const Settings& settings, RandomStream& stream,
               double* milliseconds, const ThreadPolicy& threads, Cancellation* cancel) {
  Model model = InitModel(settings, data.dim, stream);
  PrepareKernels();
  const ClockReading start = ReadClock();
  TrainPoints(data, settings, model, stream, threads, cancel);
  const ClockReading end = ReadClock();
  *milliseconds = ElapsedMilliseconds(start, end);
  return model;
}

template Model TrainRun<DensePoint>(const DataSet<DensePoint>&, const Settings&, RandomStream&,
                                    double*, const ThreadPolicy&, Cancellation*);
template Model TrainRun<SparsePoint>(const DataSet<SparsePoint>&, const Settings&, RandomStream&,
                                     double*, const ThreadPolicy&, Cancellation*);
template Model TrainRun<FeaturePoint>(const DataSet<FeaturePoint>&, const Settings&, RandomStream&,
                                     double*, const ThreadPolicy&, Cancellation*);

std::vector<float> TaskTargets(const int* classes, int numPoints, int numClasses) {
  const int tasks = TasksOf(numClasses);
  std::vector<float> targets;
  targets.reserve(static_cast<size_t>(tasks) * numPoints);
  for (int t = 0; t < tasks; ++t)
    for (int i = 0; i < numPoints; ++i) targets.push_back(TaskLabel(numClasses, t, classes[i]));
  return targets;
}

std::vector<RandomStream> RunStreams(const Settings& settings, int numPoints, int dim,
                                     unsigned int seed, RandomKind kind) {
  std::vector<RandomStream> streams;
  const int runs = std::max(settings.NRun, 0);
  streams.reserve(runs);
  RandomStream stream(seed, kind);
  const uint64_t draws = DrawsPerRun(settings, numPoints, dim);
  for (int j = 0; j < runs; ++j) {
    // Run j starts j * draws into the stream, where the runs before it would end if taken in
    // sequence.
    if (j > 0) stream.Advance(draws);
    streams.push_back(stream);
  }
  return streams;
}

template <typename Point>
std::vector<std::vector<Model>> TrainTasks(const DataSet<Point>& data, const float* targets,
                                           int numTasks, const Settings& settings, unsigned seed,
                                           const JobReport& report, double* milliseconds,
                                           Cancellation* cancel, const ThreadPolicy& policy) {
  const std::vector<RandomStream> streams = RunStreams(settings, data.numPoints, data.dim, seed);
  const int runs = settings.NRun;
  std::vector<std::vector<Model>> models(numTasks, std::vector<Model>(runs));
  RunJobs(
      numTasks * runs,
      [&](int job, int threads) {
        const int task = job / runs, run = job % runs;
        DataSet<Point> taskData = data;
        taskData.labels = targets + static_cast<int64_t>(task) * data.numPoints;
        RandomStream stream = streams[run];
        double time = 0;
        models[task][run] =
            TrainRun(taskData, settings, stream, &time, Within(policy, threads), cancel);
        if (milliseconds) milliseconds[job] = time;
      },
      [&](int job) {
        if (report) report(job);
      },
      cancel, policy);
  return models;
}

template std::vector<std::vector<Model>> TrainTasks<DensePoint>(const DataSet<DensePoint>&,
                                                                const float*, int, const Settings&,
                                                                unsigned, const JobReport&,
                                                                double*, Cancellation*,
                                                                const ThreadPolicy&);
template std::vector<std::vector<Model>> TrainTasks<SparsePoint>(
    const DataSet<SparsePoint>&, const float*, int, const Settings&, unsigned, const JobReport&,
    double*, Cancellation*, const ThreadPolicy&);
template std::vector<std::vector<Model>> TrainTasks<FeaturePoint>(
    const DataSet<FeaturePoint>&, const float*, int, const Settings&, unsigned, const JobReport&,
    double*, Cancellation*, const ThreadPolicy&);

JobPlan PlanJobs(int count, const ThreadPolicy& policy) {
  const int threads = std::max(1, AllowedThreads(policy));
  if (!RandomStream::kIndependent || count <= 1) return JobPlan{1, threads};
  if (count >= threads) return JobPlan{threads, 1};
  return JobPlan{count, threads / count};
}

NestedTeams::NestedTeams(bool allow) {
#ifdef _OPENMP
  if (allow && omp_get_max_active_levels() < 2) {
    saved_ = omp_get_max_active_levels();
    omp_set_max_active_levels(2);
  }
#else
  (void)allow;
#endif
}

NestedTeams::~NestedTeams() {
#ifdef _OPENMP
  if (saved_ >= 0) omp_set_max_active_levels(saved_);
#endif
}

}  // namespace wyrl
