// Training: a fresh model drawn from a random stream, the number of draws a
// run takes, the request that stops trainings before their end, and the
// solver WYRLTrain on every kind of point. Apart from scoring and the
// files, so that a caller that only scores or reads pulls in none of it;
// Runs.h builds the runs of a setting and their jobs on these.
#ifndef WYRL_TRAINING_H
#define WYRL_TRAINING_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "Random.h"
#include "Records.h"
#include "ThreadPolicy.h"

namespace wyrl {

// A fresh model of the settings' depth over dim values, its scalars taken
// from the settings and its matrices filled with draws from the stream:
// W and ThetaPrime interleaved element by element, then Theta.
Model InitModel(const Settings& settings, int dim, RandomStream& stream);

// The number of draws one run of the settings takes from its stream on
// numPoints points of dim values: the initialisation, then per iteration
// the batch and, every 100 iterations of a tree of more than one leaf, the
// sharpness samples. Run j of several therefore starts where the stream
// stands after (j - 1) times this many draws.
uint64_t DrawsPerRun(const Settings& settings, int numPoints, int dim);

// A request to stop trainings before their end, for a host whose user may
// interrupt a long call. A training asks Poll() between two iterations every
// kCancelPollSeconds or so of its work (never per point: a training that is
// not stopped takes the time it always took); once the answer is yes it
// leaves its matrices half trained and throws Cancelled, and so does every
// other training that shares the request, at its next poll.
class Cancellation {
 public:
  // host() says whether to stop. It may be asked from any thread that trains;
  // a host that can only tell on one thread (the one that called it) answers
  // false on the others, which learn of the stop through Stopped().
  explicit Cancellation(std::function<bool()> host = nullptr) : host_(std::move(host)) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // True once a stop has been asked for, here or on another thread.
  bool Poll() {
    if (Stopped()) return true;
    if (host_ && host_()) Stop();
    return Stopped();
  }
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
  void Stop() { stopped_.store(true, std::memory_order_relaxed); }

 private:
  std::function<bool()> host_;
  std::atomic<bool> stopped_{false};
};

// About how often a training polls its Cancellation.
const double kCancelPollSeconds = 0.002;

// What a training throws when its Cancellation stopped it.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "the training was stopped"; }
};

// The factor of the step of point i of data when it violates the margin:
// its label times its weight, in single precision, which stands for the
// label in every coefficient of the point's row updates (the margin test
// reads the label alone). The one place where a weight enters a training;
// without weights it is the label itself, and a weight of 1 gives the label
// to the bit.
template <typename Point>
inline float StepFactor(const DataSet<Point>& data, int i) {
  return data.weights ? data.labels[i] * data.weights[i] : data.labels[i];
}

// Mini-batch stochastic sub-gradient training, in place, of W, ThetaPrime
// and Theta (a tree of settings.depth over data.dim values) on the hinge
// loss of the soft tree, with settings.MaxIter iterations, each violating
// point's step scaled by its weight (StepFactor). Every draw comes from
// stream. The policy bounds the threads it uses and says how their teams
// are chosen; the result is the same for any policy. The settings must
// pass CheckSettings and the weights CheckWeights. With cancel (not null)
// it throws Cancelled once cancel says to stop.
template <typename Point>
void WYRLTrain(const DataSet<Point>& data, const Settings& settings, float* W, float* ThetaPrime,
               float* Theta, RandomStream& stream, const ThreadPolicy& threads = ThreadPolicy(),
               Cancellation* cancel = nullptr);

extern template void WYRLTrain<DensePoint>(const DataSet<DensePoint>&, const Settings&, float*,
                                           float*, float*, RandomStream&, const ThreadPolicy&,
                                           Cancellation*);
extern template void WYRLTrain<SparsePoint>(const DataSet<SparsePoint>&, const Settings&, float*,
                                            float*, float*, RandomStream&, const ThreadPolicy&,
                                           Cancellation*);
extern template void WYRLTrain<FeaturePoint>(const DataSet<FeaturePoint>&, const Settings&, float*,
                                            float*, float*, RandomStream&, const ThreadPolicy&,
                                           Cancellation*);

}  // namespace wyrl

#endif  // WYRL_TRAINING_H
