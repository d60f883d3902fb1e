// The shared core of the WYRL tree classifier: records, data sets, model
// files, the training solver and the evaluator. Plain records and free
// functions in namespace wyrl; arrays are raw buffers or vectors with 32-bit
// counts. Nothing here keeps state between calls or ends the process.
//
// Two kinds of point serve the same solver and evaluator: a dense point is
// a row of dim floats (DensePoint), a sparse point holds only its non-zero
// entries (SparseRow). Parameters, labels and scores are dense in both. The
// evaluator takes a third, a dense row of its dim - 1 features with the
// constant 1 implied (FeatureRow), for rows that are scored where they lie.
#ifndef WYRL_UTILS_H
#define WYRL_UTILS_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Kernels.h"
#include "Random.h"
#include "Status.h"
#include "Timing.h"
#include "TreeShape.h"

namespace wyrl {

using DensePoint = float*;
using SparsePoint = SparseRow;
using FeaturePoint = FeatureRow;

// A data set where its points are held: numPoints points of dim values and
// one label (+1 or -1) per point.
template <typename Point>
struct DataSet {
  const Point* points = nullptr;
  const float* labels = nullptr;
  int numPoints = 0;
  int dim = 0;
};

// The real settings of a training, which the model it trains records too:
// the regularisers of W, Theta and ThetaPrime and the embedding sharpness.
// Held once, by the settings, the model and the solver's problem alike, so
// that one assignment carries all four from one to the other.
struct TrainingScalars {
  float lW = 0.0f;
  float lTheta = 0.0f;
  float lThetaPrime = 0.0f;
  float Sigma = 0.0f;
};

// The settings of a training: the tree depth, the scalars, the iterations
// and the number of runs.
struct Settings : TrainingScalars {
  int depth = 0;
  int MaxIter = 15000;
  int NRun = 1;
};

// A trained tree: its size, the scalars of its training, which its model
// file records, and its three matrices, one row of dim floats per node in
// heap order (W and ThetaPrime numNodes rows, Theta numLeaves - 1 rows).
struct Model : TrainingScalars {
  int numLeaves = 1;
  int dim = 0;
  std::vector<float> W;
  std::vector<float> ThetaPrime;
  std::vector<float> Theta;
};

// A tree's parameters where they are held: a Model's matrices, or arrays of
// a host such as MATLAB, laid out as a Model's.
struct TreeView {
  int numLeaves;
  int dim;
  float Sigma;
  const float* W;
  const float* ThetaPrime;
  const float* Theta;
};

TreeView ViewOf(const Model& model);

// The shape of a model's or a view's tree, whose leaf count is already a
// checked one.
inline TreeShape ShapeOf(const Model& model) {
  return TreeShape::OfLeaves(model.numLeaves, model.dim);
}
inline TreeShape ShapeOf(const TreeView& tree) {
  return TreeShape::OfLeaves(tree.numLeaves, tree.dim);
}

// What a settings check found wrong, or nothing (text empty). field names
// the setting (or the data, for Points, Values and Size); text completes a
// sentence that begins with the setting's name in the caller's words, for
// instance "must be a positive number.". For Points, Values and Size the
// text stands alone.
enum class Field { None, Depth, lW, lTheta, lThetaPrime, Sigma, MaxIter, NRun, Points, Values, Size };
struct SettingsProblem {
  Field field = Field::None;
  std::string text;
  bool ok() const { return text.empty(); }
};

// The one check of a training's settings against its data: a depth from 0
// to 30, positive regularisers, NRun not negative, MaxIter 0 or at least 10
// when the depth is above 0, at least one point of at least one value, and
// parameter matrices
// that fit 32-bit counts. Without data at hand, pass one point of one value:
// the size check then refuses only trees too large for any data.
SettingsProblem CheckSettings(const Settings& settings, int numPoints, int dim);

// Settings that pass CheckSettings with any data that can be trained on at
// all (every regulariser 1, the rest as a fresh Settings has them): the
// base for checking the data, or one setting's value, alone.
inline Settings NeutralSettings() {
  Settings settings;
  settings.lW = settings.lTheta = settings.lThetaPrime = 1.0f;
  return settings;
}

// The reason line of a Status: the file's name and the system's text of
// the error number.
std::string ReasonLine(const std::string& fileName, int error);

// Reads the whole of [begin, end) as a decimal number, as the C library's
// string-to-double conversion reads one (one optional sign, decimal digits,
// fraction and exponent, or inf and nan as it spells them), correctly
// rounded. False for anything else: a token that is not a number, or a
// number with more after it (a decimal comma, a hexadecimal prefix, a unit)
// would otherwise be read as 0 or as its prefix and silently change the
// data. Every reader of numbers in data files reads them through this.
bool ParseNumber(const char* begin, const char* end, double& value);

// A dense data set read from a text data file: one row of dim floats per
// point, the features followed by the constant 1, and one label per point.
// The rows are held in blocks of consecutive rows that the record owns, so
// that a large file costs a few allocations rather than one per point.
struct DenseData {
  DenseData() = default;
  DenseData(DenseData&&) = default;
  DenseData& operator=(DenseData&&) = default;
  // The rows point into the storage below: copies would share it.
  DenseData(const DenseData&) = delete;
  DenseData& operator=(const DenseData&) = delete;

  std::vector<float*> rows;
  std::vector<float> labels;
  int dim = 0;
  std::vector<std::unique_ptr<float[]>> storage;

  int numPoints() const { return static_cast<int>(rows.size()); }
  DataSet<DensePoint> set() const;
};

// Reads a text data file. On failure data is untouched. The file is read
// in blocks of bounded size and parsed on the cores; the points, the
// messages and their line numbers are those of a reading line by line.
Status ReadData(const char* fileName, DenseData& data);

// Training needs labels of +1 and -1: FirstBadLabel gives the index of the
// first label that is neither (NaN included), or -1 when there is none;
// CountBadLabels how many there are. Scoring takes any label.
int FirstBadLabel(const float* labels, int numPoints);
int CountBadLabels(const float* labels, int numPoints);

// The two formats of a data file: the dense format that ReadData reads (a
// header line "numPoints numFeatures", then one line per point) and the
// sparse text format "label index:value ..." (SparseText.h).
enum class DataFormat { Dense, Sparse };

// The format that a data file's first lines show, [begin, end) being its
// first kFormatBytes bytes (all of them when it is shorter). Blank lines and
// '#' comment lines are passed over, and so is a line of one field and no
// colon (a sparse point whose features are all 0, "-1"); the first other
// line decides: the two counts of a dense header make the file dense, a
// field with a colon sparse, anything else dense. Lines of one field alone
// make a sparse file; no line with content, a dense one, so that ReadData
// tells what is wrong.
DataFormat DataFormatOfText(const char* begin, const char* end);
const size_t kFormatBytes = size_t(4) << 20;

// The format of a data file by its content (DataFormatOfText on its first
// bytes); dense when the file cannot be read.
DataFormat DataFormatOf(const char* fileName);

// Releases a dense data set of rows allocated one by one, as a gateway makes
// them.
void FreeDenseData(float** data, float* labels, int numPoints);

// Builds sparse points from a compressed-column matrix of numPoints columns:
// column i holds the entries columnStarts[i] .. columnStarts[i+1]-1 of
// rowIndices and values. The caller checks that the counts fit 32 bits.
SparseRow* BuildSparseData(const int64_t* columnStarts, const int64_t* rowIndices,
                           const double* values, int numPoints);
void FreeSparseData(SparseRow* rows, int numPoints);

// Integer base-2 logarithm: how often a can be halved before reaching 0 or 1.
unsigned int log2(unsigned int a);

// Mean of count values summed in index order, in the precision of the values.
float avg(const float* values, int count);
double avg(const double* values, int count);


// The kernels are chosen on their first use in a process, after a check of
// a few milliseconds; a caller that times a training or a scoring calls this
// before reading the clock, so that the reported time leaves the check out.
void PrepareKernels();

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

struct TemporaryFiles;

// Writes dim, numLeaves, the scalars and the three matrices as text, whole
// or not at all (through a temporary file beside it, registered in
// temporaries when given; see AtomicFile.h).
Status WriteModel(const char* fileName, const Model& model,
                  TemporaryFiles* temporaries = nullptr);
// The same text appended to an open file; false when a write failed.
bool WriteModelText(std::FILE* file, const Model& model);

// Reads a model file. Rejects a file the evaluator could not use; on
// failure the model is untouched.
Status ReadModel(const char* fileName, Model& model);

// Soft path weights of every node from the routing tanh values t[k] of the
// internal nodes: pathWeights[0] = 1 and the children of k receive
// (1 + t[k]) / 2 and (1 - t[k]) / 2 of its weight.
void PathWeight(const float* routingTanh, float* pathWeights, const TreeShape& shape);

// Routing gradient of every internal node: the sum over the nodes n below it
// of nodeScores[n] * pathWeights[n] * embeddings[n] * (+-1 - t[k]), in double.
void GradTheta(const float* routingTanh, double* routingGradient, const float* pathWeights,
               const float* embeddings, const float* nodeScores, const TreeShape& shape);

// Whether this process is a child that fork() made. The OpenMP runtime's
// threads of the parent do not exist in the child, yet the runtime would
// hand a team's work to them and wait forever (GNU libgomp does): so in a
// child every team of this library is one thread, its caller's. The fork
// is seen by a handler registered when the library is loaded.
bool ForkedChild();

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

// Mini-batch stochastic sub-gradient training, in place, of W, ThetaPrime
// and Theta (a tree of settings.depth over data.dim values) on the hinge
// loss of the soft tree, with settings.MaxIter iterations. Every draw comes
// from stream. maxThreads bounds the threads it uses (0: as many as the
// OpenMP settings allow); the result is the same for any number. The
// settings must pass CheckSettings. With cancel (not null) it throws
// Cancelled once cancel says to stop.
template <typename Point>
void WYRLTrain(const DataSet<Point>& data, const Settings& settings, float* W, float* ThetaPrime,
               float* Theta, RandomStream& stream, int maxThreads = 0,
               Cancellation* cancel = nullptr);

// Scores every point by the hard walk from the root to one leaf, writes
// data.numPoints scores and returns the number of points whose score has
// their label's sign. maxThreads as for WYRLTrain.
template <typename Point>
int WYRLEvaluate(const TreeView& tree, const DataSet<Point>& data, float* scores,
                 int maxThreads = 0);

// The work, in units of about one multiply-add, of scoring one point that
// stores entriesPerPoint values (dim for a dense point) with the tree: the
// dot products and the gates of its walk.
double ScoringWorkPerPoint(const TreeView& tree, double entriesPerPoint);

// The threads that scoring work is worth: one for every so many units of
// work, at most maxUseful, at most maxThreads when it is positive, and at
// most what the OpenMP settings allow. WYRLEvaluate plans its largest team
// by it; a caller that splits the points among threads of its own plans
// alike.
int ScoringThreads(double work, int maxUseful, int maxThreads);

// Scoring work cut into units 0 .. units - 1 that are independent of each
// other (groups of points, chunks of rows), work(from, to) for each range,
// some ranges on other threads, on teams of at most maxTeam threads
// (ScoringThreads): the calling thread does the first units alone, timed
// with a look at the clock every `step` units, and the rest goes on the
// team that their time and the machine allow. WYRLEvaluate shares its
// points so; a caller that scores pieces of its own shares them alike.
void ShareScoringWork(int maxTeam, int units, int step, const std::function<void(int, int)>& work);

extern template void WYRLTrain<DensePoint>(const DataSet<DensePoint>&, const Settings&, float*,
                                           float*, float*, RandomStream&, int, Cancellation*);
extern template void WYRLTrain<SparsePoint>(const DataSet<SparsePoint>&, const Settings&, float*,
                                            float*, float*, RandomStream&, int, Cancellation*);
extern template int WYRLEvaluate<DensePoint>(const TreeView&, const DataSet<DensePoint>&, float*,
                                             int);
extern template int WYRLEvaluate<SparsePoint>(const TreeView&, const DataSet<SparsePoint>&,
                                              float*, int);
extern template int WYRLEvaluate<FeaturePoint>(const TreeView&, const DataSet<FeaturePoint>&,
                                               float*, int);

}  // namespace wyrl

#endif  // WYRL_UTILS_H
