// Several trainings at once: the runs of one setting, independent jobs side
// by side on the cores, the stratified folds of cross-validation and the
// ensemble mean of several models' scores. WYRLTrain and WYRLTune share
// these routines, so that a setting is trained the same way by both.
#ifndef WYRL_RUNS_H
#define WYRL_RUNS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "Random.h"
#include "Records.h"
#include "ThreadPolicy.h"
#include "Training.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace wyrl {

// One run: a fresh model drawn from the stream (InitModel), trained on the
// data (rows that lie in a mapping, DataSet::mapped, through a data source
// that touches their pages ahead: WYRLTrainFrom, the same bits);
// milliseconds receives the time of the training call alone. With
// cancel (not null) it throws Cancelled once cancel says to stop.
template <typename Point>
Model TrainRun(const DataSet<Point>& data, const Settings& settings, RandomStream& stream,
               double* milliseconds, const ThreadPolicy& threads = ThreadPolicy(),
               Cancellation* cancel = nullptr);

extern template Model TrainRun<DensePoint>(const DataSet<DensePoint>&, const Settings&,
                                           RandomStream&, double*, const ThreadPolicy&,
                                           Cancellation*);
extern template Model TrainRun<SparsePoint>(const DataSet<SparsePoint>&, const Settings&,
                                            RandomStream&, double*, const ThreadPolicy&,
                                            Cancellation*);
extern template Model TrainRun<FeaturePoint>(const DataSet<FeaturePoint>&, const Settings&,
                                            RandomStream&, double*, const ThreadPolicy&,
                                            Cancellation*);

// The streams of runs 1 .. settings.NRun on numPoints points of dim values,
// started from one stream seeded with seed: run j's stream stands where run
// j - 1 leaves the stream, so the runs give the models that one after
// another from that one stream would give. The streams are of the given
// kind (the platform's by default, as the programs use).
std::vector<RandomStream> RunStreams(const Settings& settings, int numPoints, int dim,
                                     unsigned int seed, RandomKind kind = kPlatformRandom);

// How count independent jobs share the threads that the policy allows
// (AllowedThreads): parallel jobs at a time, each job's own work on
// threadsPerJob threads. One job per thread when there are enough jobs;
// otherwise the threads left are shared among the jobs. One at a time when
// the random streams are not independent.
struct JobPlan {
  int parallel;
  int threadsPerJob;
};
JobPlan PlanJobs(int count, const ThreadPolicy& threads = ThreadPolicy());

// Lets a job's own parallel work start threads inside the team of jobs
// for as long as it lives, then gives the caller back its own setting
// (OpenMP's max-active-levels): a host process (Python, MATLAB) keeps the
// nesting it chose.
class NestedTeams {
 public:
  explicit NestedTeams(bool allow);
  ~NestedTeams();
  NestedTeams(const NestedTeams&) = delete;
  NestedTeams& operator=(const NestedTeams&) = delete;

 private:
  int saved_ = -1;  // the caller's active levels; below 0: left as it was
};

// Runs job(j, threadsPerJob) for j = 0 .. count - 1 side by side as
// PlanJobs says for the policy (a job's own work then takes
// Within(threads, threadsPerJob)), and report(j) in the order of j, each as soon as job j and
// all before it are done, one report at a time. The first exception of a
// job or a report, in the order of j, stops the jobs not yet started and
// the later reports, and is thrown again once the running jobs are done.
// With cancel (not null), a stop that it asks for leaves the jobs not yet
// started undone, and the caller's thread, once no job is left for it,
// goes on polling it while the others finish theirs: a host that can only
// tell on that thread is heard until the end.
template <typename Job, typename Report>
void RunJobs(int count, Job job, Report report, Cancellation* cancel = nullptr,
             const ThreadPolicy& threads = ThreadPolicy()) {
  if (count <= 0) return;
  const JobPlan plan = PlanJobs(count, threads);
  const NestedTeams nesting(plan.parallel > 1 && plan.threadsPerJob > 1);
  std::vector<char> done(count, 0);
  std::vector<std::exception_ptr> failures(count);
  int nextReport = 0;
  std::atomic<bool> stopped{false};
  std::atomic<int> nextJob{0}, finished{0};
  auto runJobs = [&] {
    // The jobs go to the threads as they come for them, in the order of j.
    for (int j; (j = nextJob.fetch_add(1)) < count;) {
      if (!stopped.load() && !(cancel && cancel->Stopped())) {
        try {
          job(j, plan.threadsPerJob);
        } catch (...) {
          failures[j] = std::current_exception();
        }
      }
#pragma omp critical(wyrl_run_jobs)
      {
        done[j] = 1;
        while (!stopped && nextReport < count && done[nextReport]) {
          if (!failures[nextReport]) {
            try {
              report(nextReport);
            } catch (...) {
              failures[nextReport] = std::current_exception();
            }
          }
          if (failures[nextReport]) stopped.store(true);
          ++nextReport;
        }
      }
      finished.fetch_add(1);
    }
#ifdef _OPENMP
    const bool callers = plan.parallel == 1 || omp_get_thread_num() == 0;
#else
    const bool callers = true;
#endif
    if (cancel && callers)
      while (finished.load() < count && !cancel->Poll())
        std::this_thread::sleep_for(std::chrono::duration<double>(kCancelPollSeconds));
  };
  // One job at a time runs on the caller's thread, in no region of its own:
  // the job's teams then start where the caller's would, at the outermost
  // level if the caller is there, where the runtime keeps its threads from
  // one region to the next. Inside a team, even a team of one, every region
  // of a job would be nested: its threads started anew for each one and,
  // since the runtime then counts more threads than processors, put to
  // sleep at every barrier instead of spinning for a moment. A training
  // side by side with others takes one thread each where the jobs are as
  // many as the threads; otherwise it starts its share as threads of its
  // own, once for the whole training, with barriers of its own (RunTeam,
  // TeamBarrier in the solver), not nested regions.
  if (plan.parallel > 1) {
#pragma omp parallel num_threads(plan.parallel)
    runJobs();
  } else {
    runJobs();
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// Trains settings.NRun runs for each of numTasks tasks on the points of
// data: task t's labels are targets[t * data.numPoints ...] (+1 or -1 a
// point; data.labels is not read). The runs of a task are those of
// WYRLTrain -N on a file of its labels: run j draws from the stream that
// seed starts, advanced past runs 1 .. j - 1 (RunStreams). All tasks and
// runs are independent jobs side by side (RunJobs), job task * NRun + run;
// report(job), when given, follows in the order of the jobs, and
// milliseconds[job] (when not null, of numTasks * NRun) receives the time
// of its training. Returns the models, [task][run].
using JobReport = std::function<void(int job)>;

template <typename Point>
std::vector<std::vector<Model>> TrainTasks(const DataSet<Point>& data, const float* targets,
                                           int numTasks, const Settings& settings, unsigned seed,
                                           const JobReport& report = nullptr,
                                           double* milliseconds = nullptr,
                                           Cancellation* cancel = nullptr,
                                           const ThreadPolicy& policy = ThreadPolicy());

extern template std::vector<std::vector<Model>> TrainTasks<DensePoint>(
    const DataSet<DensePoint>&, const float*, int, const Settings&, unsigned, const JobReport&,
    double*, Cancellation*, const ThreadPolicy&);
extern template std::vector<std::vector<Model>> TrainTasks<SparsePoint>(
    const DataSet<SparsePoint>&, const float*, int, const Settings&, unsigned, const JobReport&,
    double*, Cancellation*, const ThreadPolicy&);
extern template std::vector<std::vector<Model>> TrainTasks<FeaturePoint>(
    const DataSet<FeaturePoint>&, const float*, int, const Settings&, unsigned, const JobReport&,
    double*, Cancellation*, const ThreadPolicy&);

// Seed of the fold assignment of StratifiedFolds.
const uint64_t kFoldSeed = 1;

// Assigns each of numPoints points to one of numFolds folds (fold[i] in
// 0 .. numFolds-1), stratified by class (label > 0 or not): the points of the
// class "not > 0", then those of the class "> 0", each in file order shuffled
// by a Fisher-Yates pass driven by the SplitMix64 generator started from seed,
// are dealt to the folds in turn, the second class continuing where the first
// stopped. Fold sizes, and each class's count in every fold, differ by at most
// one. The assignment depends on the labels' classes, numFolds and seed only,
// and is the same on every platform. Needs numFolds >= 1.
void StratifiedFolds(const float* labels, int numPoints, int numFolds, uint64_t seed, int* fold);

// The same dealing over numClasses classes: the points of class 0, then of
// class 1, and so on, each class in file order shuffled by the one
// generator, dealt on where the class before stopped. For the classes of
// BinaryClasses it is StratifiedFolds.
void StratifiedClassFolds(const int* classes, int numPoints, int numClasses, int numFolds,
                          uint64_t seed, int* fold);

// The classes of labels of +1 and -1 as the folds see them: 1 for a label
// above 0, else 0.
std::vector<int> BinaryClasses(const float* labels, int numPoints);

// The tasks of numClasses classes: one for two classes (class 1 as +1),
// else one per class against the rest.
inline int TasksOf(int numClasses) { return numClasses == 2 ? 1 : numClasses; }

// Task t's label of a point of class c: +1 for class 1 of two, or for class
// t of more; -1 otherwise.
inline float TaskLabel(int numClasses, int task, int c) {
  return (numClasses == 2 ? c == 1 : c == task) ? 1.0f : -1.0f;
}

// The labels of each task (TaskLabel) of numPoints points of the classes,
// task after task: TasksOf(numClasses) rows of numPoints.
std::vector<float> TaskTargets(const int* classes, int numPoints, int numClasses);

// The ensemble mean of numModels models' scores: for every point i, the sum
// of modelScores[0][i] .. modelScores[numModels-1][i] in model order in double
// precision, divided by numModels, rounded to single precision into scores[i]
// (one model's scores come back unchanged).
// Returns the number of points whose mean score times label (in single
// precision, as WYRLEvaluate counts) is positive. numModels of 0 gives
// not-a-number scores and a count of 0.
int EnsembleScores(const float* const* modelScores, int numModels, const float* labels,
                   int numPoints, float* scores);

}  // namespace wyrl

#endif  // WYRL_RUNS_H
