// Training from a data source: rows that a training reads where they lie or
// asks for as it goes, rather than points all held at once. Every random
// draw of a training is fixed by its stream and its settings, so the points
// that the coming iterations read are known before they are needed: a
// second stream, a copy of the run's, walks the draws ahead of the
// iterations, and the rows of a stretch of iterations are touched (rows in
// a mapping) or fetched (rows from elsewhere) in one go, on a thread of
// their own, while the iterations before them run. Each iteration's batch
// is set out once, in the solver's own arrays, before it starts: the passes
// over the points read no source.
//
// The same source, settings and stream train the same bits as WYRLTrain on
// the same rows held as points (a DataSet<FeaturePoint>, or dense rows with
// the 1 stored), for any stretch, any request size and any thread count.
#ifndef WYRL_DATA_SOURCE_H
#define WYRL_DATA_SOURCE_H

#include <cstdint>
#include <functional>
#include <vector>

#include "Random.h"
#include "Records.h"
#include "ThreadPolicy.h"
#include "Training.h"

namespace wyrl {

// Where a source's rows lie.
enum class SourceKind {
  Memory,  // rows at hand, read where they lie
  Mapped,  // rows at hand in a mapping of a file, whose pages are touched ahead
  Remote,  // rows fetched by a callback
};

// Fills rows (count rows of dim - 1 floats, one after another), labels
// (count: +1 or -1) and, for a weighted source, weights (count; null for a
// source without weights) with the rows of points indices[0 .. count-1],
// which are ascending and distinct. It may throw: the training then stops
// and throws the same exception. Called on threads of the training's, not
// necessarily the caller's: on one thread at a time where the source's
// inFlight is 1, on up to inFlight threads at once otherwise (for the rows
// of different stretches), so that a fetch of a source with inFlight > 1
// must be safe to call from several threads at once.
using RowFetch = std::function<void(const int64_t* indices, int count, float* rows,
                                    float* labels, float* weights)>;

// A training's data source: numPoints points of dim values each, dim - 1
// features and the constant 1, with a label each and, when weighted, a
// weight each (checked by the caller as CheckWeights checks them).
struct DataSource {
  SourceKind kind = SourceKind::Memory;
  int numPoints = 0;
  int dim = 0;
  bool weighted = false;
  // Memory and Mapped: the rows one after another, numPoints rows of dim - 1
  // floats from rows; a label per point; a weight per point, or null.
  const float* rows = nullptr;
  const float* labels = nullptr;
  const float* weights = nullptr;
  // Remote: the callback that fetches rows.
  RowFetch fetch;
  // The iterations whose rows are touched or fetched together, one stretch
  // ahead of the iterations that run (1: iteration by iteration; a mapped
  // source's stretches are cut to 128 MB of pages, and no shorter than 2),
  // and the most rows that one call of fetch asks for (0: a stretch's rows
  // at once).
  // A stream of the CLibrary kind cannot be copied: its draws are taken and
  // its rows fetched one iteration at a time, when the iteration before runs.
  int stretch = 16;
  int requestRows = 0;
  // Mapped: the threads that read a stretch's pages side by side (1: the
  // helper thread alone).
  int readers = 4;
  // Remote: the stretches whose rows are fetched at once, each by a helper
  // thread of its own, ahead of the iterations that run (1: one stretch
  // ahead, one call of fetch at a time). The rows of inFlight + 2
  // stretches are held at most; the stretches are drawn in order and read
  // in order, so that any inFlight trains the same bits.
  int inFlight = 1;
};

// A source over rows at hand: numPoints rows of dim - 1 floats one after
// another from rows, with their labels and weights (null: none); mapped
// says whether the rows lie in a mapping of a file (their pages are then
// touched ahead of the iterations that read them).
DataSource RowsSource(const float* rows, const float* labels, const float* weights,
                      int numPoints, int dim, bool mapped);

// A source whose rows fetch gives.
DataSource FetchedSource(RowFetch fetch, int numPoints, int dim, bool weighted);

// WYRLTrain on the rows of the source: the same training, in place, of W,
// ThetaPrime and Theta from stream, which it leaves where WYRLTrain leaves
// it. The settings must pass CheckSettings with the source's counts.
void WYRLTrainFrom(const DataSource& source, const Settings& settings, float* W,
                   float* ThetaPrime, float* Theta, RandomStream& stream,
                   const ThreadPolicy& threads = ThreadPolicy(), Cancellation* cancel = nullptr);

// The settings.NRun runs of WYRLTrain -N on the source, run j from the
// stream that seed starts advanced past runs 1 .. j - 1 (RunStreams), one
// after the other: the models that TrainTasks gives for one task.
std::vector<Model> TrainSourceRuns(const DataSource& source, const Settings& settings,
                                   unsigned seed, const ThreadPolicy& threads = ThreadPolicy(),
                                   Cancellation* cancel = nullptr);

}  // namespace wyrl

#endif  // WYRL_DATA_SOURCE_H
