// Runs of one setting and independent jobs side by side.
#include <algorithm>
#include <vector>

#include "Runs.h"
#include "Threads.h"
#include "Timing.h"

namespace wyrl {

template <typename Point>
Model TrainRun(const DataSet<Point>& data, const Settings& settings, RandomStream& stream,
               double* milliseconds, const ThreadPolicy& threads, Cancellation* cancel) {
  Model model = InitModel(settings, data.dim, stream);
  PrepareKernels();
  const ClockReading start = ReadClock();
  WYRLTrain(data, settings, model.W.data(), model.ThetaPrime.data(), model.Theta.data(), stream,
            threads, cancel);
  const ClockReading end = ReadClock();
  *milliseconds = ElapsedMilliseconds(start, end);
  return model;
}

template Model TrainRun<DensePoint>(const DataSet<DensePoint>&, const Settings&, RandomStream&,
                                    double*, const ThreadPolicy&, Cancellation*);
template Model TrainRun<SparsePoint>(const DataSet<SparsePoint>&, const Settings&, RandomStream&,
                                     double*, const ThreadPolicy&, Cancellation*);

std::vector<RandomStream> RunStreams(const Settings& settings, int numPoints, int dim,
                                     unsigned int seed, RandomKind kind) {
  std::vector<RandomStream> streams;
  const int runs = std::max(settings.NRun, 0);
  streams.reserve(runs);
  RandomStream stream(seed, kind);
  const uint64_t draws = DrawsPerRun(settings, numPoints, dim);
  for (int j = 0; j < runs; ++j) {
    if (j > 0) stream.Advance(draws);
    streams.push_back(stream);
  }
  return streams;
}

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
