// The shared core of the WYRL tree classifier: records, data sets, model
// files, the training solver and the evaluator. Plain records and free
// functions; every array is a raw buffer with a separate 32-bit count.
//
// SPARSE selects the point type at compile time: 0 (the default) makes a
// point a row of dim floats, 1 makes it a SparseRow. Only the points change;
// parameters, labels, scores and work vectors are dense floats in both.
#ifndef WYRL_UTILS_H
#define WYRL_UTILS_H

#ifndef SPARSE
#define SPARSE 0
#endif

#include <string>

#include "Kernels.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/time.h>
#endif

#if SPARSE
typedef SparseRow Point;
#else
typedef float* Point;
#endif

// Dot product and scaled add of a point with a dense parameter row: the two
// ways the shared code reaches a point, in either build.
inline float PointDot(Point x, const float* w, int dim) {
#if SPARSE
  return SparseDotProduct(x, w, dim);
#else
  return DotProduct(x, w, dim);
#endif
}

inline void PointAddScaled(Point x, float* y, int dim, float alpha) {
#if SPARSE
  SparseAddScaled(x, y, dim, alpha);
#else
  AddScaled(x, y, dim, alpha);
#endif
}

// For c = 0 .. count - 1 in turn, PointAddScaled(xs[k], y, dim, alphas[k])
// with k = picks[c].
inline void PointAddScaledPoints(const Point* xs, const float* alphas, const int* picks, int count,
                                 float* y, int dim) {
#if SPARSE
  for (int c = 0; c < count; ++c) SparseAddScaled(xs[picks[c]], y, dim, alphas[picks[c]]);
#else
  AddScaledPoints(xs, alphas, picks, count, y, dim);
#endif
}

// Asks for the point's entries to be brought into the cache ahead of use.
inline void PointPrefetch(Point x, int dim) {
#if SPARSE
  (void)dim;
  CachePrefetch(x.values);
  CachePrefetch(x.indices);
#else
  const char* first = reinterpret_cast<const char*>(x);
  const char* last = reinterpret_cast<const char*>(x + dim) - 1;
  for (const char* line = first; line < last; line += 64) CachePrefetch(line);
  CachePrefetch(last);
#endif
}

inline void PointDotRows(Point x, const float* const* rows, int count, int dim, float* out) {
#if SPARSE
  SparseDotProductRows(x, rows, count, dim, out);
#else
  DotProductRows(x, rows, count, dim, out);
#endif
}

// G dot products of one point with G parameter rows in one pass.
template <int G>
inline void PointDots(Point x, const float* const* rows, int dim, float* out) {
#if SPARSE
  (void)dim;
  wyrl_detail::SparseDots<G>(x, rows, out);
#else
  wyrl_detail::DenseDots<G>(x, rows, dim, out);
#endif
}

// Largest tree depth whose leaf count fits a 32-bit signed integer.
const int kMaxDepth = 30;

// The record that carries a model, its options and its data set. It owns
// nothing: each array belongs to whoever allocated it.
struct WYRLModel {
  int numLeaves;
  int numNodes;
  int dim;
  int numPoints;
  int NRun;
  int MaxIter;
  float lW;
  float lTheta;
  float lThetaPrime;
  float Sigma;
  Point* data;
  float* labels;
  float* W;
  float* ThetaPrime;
  float* Theta;
  double* runTimes;
  float* scores;
  char DataFile[1024];
  char ModelFile[1024];
};

// Outcome of reading or writing a file. An empty message means success;
// otherwise message is the one line to show and exitCode the status with
// which a console program ends.
struct FileStatus {
  int exitCode;
  std::string message;
  bool ok() const { return message.empty(); }
};

// Exit statuses of the console programs beyond the usage status 1.
const int kExitCountMismatch = 2;
const int kExitFileError = 3;
const int kExitOutOfMemory = 4;

// Prints status.message on standard output and ends the process with its
// exit code, when status is a failure; returns otherwise.
void ExitOnFailure(const FileStatus& status);

// Reads a text data file into a dense data set: numPoints rows of dim floats,
// the features followed by the constant 1, and one label per row. On failure
// nothing is left allocated and the outputs are untouched.
FileStatus ReadData(const char* fileName, float**& data, float*& labels, int& dim,
                    int& numPoints);

// Releases a dense data set made by ReadData or by a gateway.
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

// Millisecond timing around a call: read the clock right before and right
// after it.
#ifdef _WIN32
typedef LARGE_INTEGER ClockReading;
#else
typedef struct timeval ClockReading;
#endif
ClockReading ReadClock();
double ElapsedMilliseconds(ClockReading start, ClockReading end);

// Sizes of the parameter matrices for a tree of numLeaves leaves over rows of
// dim floats, as 64-bit counts so that callers can check them against the
// 32-bit limit before allocating.
int64_t NodeMatrixSize(int numLeaves, int dim);     // W, ThetaPrime
int64_t RoutingMatrixSize(int numLeaves, int dim);  // Theta
// True when the three matrices together fit a 32-bit element count.
bool ModelFitsInt32(int numLeaves, int dim);

// Sets numNodes, allocates W, Theta and ThetaPrime and fills them with draws
// from rand(): W and ThetaPrime interleaved element by element, then Theta.
void InitModel(WYRLModel& model);

// Writes dim, numLeaves, the scalars and the three matrices as text.
FileStatus WriteModel(const char* fileName, const WYRLModel& model);

// Reads a model file into the record and allocates scores with numPoints
// entries. Rejects a file the evaluator could not use; on failure nothing is
// left allocated.
FileStatus ReadModel(const char* fileName, WYRLModel& model);

// Releases W, ThetaPrime and Theta (and scores) and clears the pointers.
void FreeModel(WYRLModel& model);

// Soft path weights of every node from the routing tanh values t[k] of the
// internal nodes: pathWeights[0] = 1 and the children of k receive
// (1 + t[k]) / 2 and (1 - t[k]) / 2 of its weight.
void PathWeight(const float* routingTanh, float* pathWeights, int numNodes);

// Routing gradient of every internal node: the sum over the nodes n below it
// of nodeScores[n] * pathWeights[n] * embeddings[n] * (+-1 - t[k]), in double.
void GradTheta(const float* routingTanh, double* routingGradient, const float* pathWeights,
               const float* embeddings, const float* nodeScores, int numLeaves);

// Mini-batch stochastic sub-gradient training of W, Theta and ThetaPrime in
// place on the hinge loss of the soft tree. Draws from rand() only.
void WYRLTrain(const Point* rows, const float* labels, float* W, float* Theta, float* ThetaPrime,
               int numLeaves, float lW, float lTheta, float lThetaPrime, float Sigma, int MaxIter,
               int numPoints, int dim);

// Scores every point by the hard walk from the root to one leaf, writes the
// scores and returns the number of points whose score has their label's sign.
int WYRLEvaluate(WYRLModel& model);

#endif  // WYRL_UTILS_H
