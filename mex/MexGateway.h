// What the two plug-ins share: the argument checks, the conversion of the
// data matrix into the build's points, and the delivery of results.
//
// SPARSE, a definition of the gateway's own build, picks the kind of data
// matrix the plug-in reads: 0 (the default) a full single matrix read as
// dense points, 1 a sparse double matrix read as sparse points. The core
// serves both kinds.
//
// Every check runs before the gateway allocates anything, because raising an
// error leaves the call for good (the host unwinds or jumps out of it) and
// whatever was allocated by then would stay allocated. Messages are built in
// a buffer on the stack for the same reason.
#ifndef WYRL_MEX_GATEWAY_H
#define WYRL_MEX_GATEWAY_H

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DataText.h"
#include "MexCompat.h"
#include "Records.h"
#include "Status.h"
#include "ThreadPolicy.h"
#include "TreeShape.h"

#ifndef SPARSE
#define SPARSE 0
#endif

namespace wyrl_mex {

// The kind of point of this build.
#if SPARSE
using Point = wyrl::SparsePoint;
#else
using Point = wyrl::DensePoint;
#endif

// The plug-ins' thread policy: as many threads as OpenMP allows in the
// host, the teams measured as the work goes, as the console programs'.
inline constexpr wyrl::ThreadPolicy kPluginThreads{0, wyrl::TeamMode::Adaptive};

#if defined(__GNUC__)
#define WYRL_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define WYRL_PRINTF_LIKE(f, a)
#endif

// Raises the error "WYRL:<gateway>:<what>" with a formatted message.
[[noreturn]] inline void Raise(const char* gateway, const char* what, const char* format, ...)
    WYRL_PRINTF_LIKE(3, 4);

inline void Raise(const char* gateway, const char* what, const char* format, ...) {
  char id[128];
  char text[512];
  std::snprintf(id, sizeof id, "WYRL:%s:%s", gateway, what);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  mexErrMsgIdAndTxt(id, "%s", text);
  std::abort();  // not reached: the host does not return from an error
}

// The last part of the error identifier of a failure of the core's kind,
// "WYRL:<gateway>:<what>": the one place where the gateways name the
// core's kinds of failure.
inline const char* ErrorIdOf(wyrl::StatusKind kind) {
  switch (kind) {
    case wyrl::StatusKind::OutOfMemory: return "outOfMemory";
    case wyrl::StatusKind::FileError: return "file";
    case wyrl::StatusKind::BadInput:
    case wyrl::StatusKind::CountMismatch: return "data";
    case wyrl::StatusKind::Ok: break;
  }
  return "internal";
}

// Keeps the plug-in loaded from its first call on, where the OpenMP runtime
// lives and dies with it: on Windows the runtime is linked into the plug-in
// (or, built otherwise, is a DLL that only the plug-in loads), and its
// worker threads stay parked in that code between calls. If the host
// unloaded the plug-in (MATLAB's clear mex), they would wake into code that
// is gone. On Linux the runtime is a shared library that the host keeps
// (Octave links it itself), and clear must go on replacing the plug-ins.
inline void KeepLoaded() {
#if defined(_WIN32) && defined(_OPENMP)
  if (!mexIsLocked()) mexLock();
#endif
}

// Elements of an array, whatever its number of dimensions (the column count
// of the host is the product of all dimensions after the first).
inline uint64_t ElementCount(const mxArray* a) {
  return static_cast<uint64_t>(mxGetM(a)) * static_cast<uint64_t>(mxGetN(a));
}

// The storage kind check: a real two-dimensional data matrix of the other
// storage kind than this build reads. It comes before every other check of
// the data matrix, with its message unchanged between releases.
inline void CheckStorageKind(const char* gateway, const mxArray* data) {
  if (mxIsComplex(data) || mxGetNumberOfDimensions_730(data) != 2) return;
#if SPARSE
  if (!mxIsSparse(data))
    Raise(gateway, "storageKind",
          "Compiled with SPARSE = 1 in include\\Utils but the input data is dense.");
#else
  if (mxIsSparse(data))
    Raise(gateway, "storageKind",
          "Compiled with SPARSE = 0 in include\\Utils but the input data is sparse.");
#endif
}

inline void CheckArgumentCount(const char* gateway, int nrhs, int expected, const char* names) {
  if (nrhs != expected)
    Raise(gateway, "argumentCount", "Expected %d arguments (%s), got %d.", expected, names, nrhs);
}

inline void CheckResultCount(const char* gateway, int nlhs, int most, const char* names) {
  if (nlhs > most)
    Raise(gateway, "resultCount", "At most %d results (%s) can be requested, not %d.", most, names,
          nlhs);
}

struct DataShape {
  int dim;        // rows of the data matrix
  int numPoints;  // columns of the data matrix
};

// Argument 1: class, storage, realness, dimensions and 32-bit sizes.
inline DataShape CheckData(const char* gateway, const mxArray* data) {
#if SPARSE
  if (!mxIsSparse(data) || !mxIsDouble(data))
    Raise(gateway, "data",
          "Argument 1 (data) must be a sparse matrix of class double (dim x numPoints, one "
          "column per point).");
#else
  if (mxIsSparse(data) || !mxIsSingle(data))
    Raise(gateway, "data",
          "Argument 1 (data) must be a full matrix of class single (dim x numPoints, one "
          "column per point).");
#endif
  if (mxIsComplex(data))
    Raise(gateway, "data", "Argument 1 (data) must be real, not complex.");
  const uint64_t dims = static_cast<uint64_t>(mxGetNumberOfDimensions_730(data));
  if (dims != 2)
    Raise(gateway, "data",
          "Argument 1 (data) must be a two-dimensional matrix (dim x numPoints), not an array "
          "of %llu dimensions.",
          static_cast<unsigned long long>(dims));
  const uint64_t rows = static_cast<uint64_t>(mxGetM(data));
  const uint64_t columns = static_cast<uint64_t>(mxGetN(data));
  if (rows > static_cast<uint64_t>(INT_MAX))
    Raise(gateway, "tooLarge", "Argument 1 (data) has %llu rows; at most %d are supported.",
          static_cast<unsigned long long>(rows), INT_MAX);
  if (columns > static_cast<uint64_t>(INT_MAX))
    Raise(gateway, "tooLarge", "Argument 1 (data) has %llu columns; at most %d are supported.",
          static_cast<unsigned long long>(columns), INT_MAX);
#if SPARSE
  // The column starts run from 0 to the number of stored entries; every
  // count and index of a point is a 32-bit integer.
  const uint64_t stored = static_cast<uint64_t>(mxGetJc_730(data)[columns]);
  if (stored > static_cast<uint64_t>(INT_MAX))
    Raise(gateway, "tooLarge",
          "Argument 1 (data) stores %llu entries; at most %d are supported.",
          static_cast<unsigned long long>(stored), INT_MAX);
#endif
  return DataShape{static_cast<int>(rows), static_cast<int>(columns)};
}

// Inputs 2 to 5 are read as single-precision floats where the host keeps them.
inline void CheckSingle(const char* gateway, const char* what, const mxArray* a, int position,
                        const char* name) {
  if (!mxIsSingle(a) || mxIsComplex(a) || mxIsSparse(a))
    Raise(gateway, what, "Argument %d (%s) must be a real array of class single.", position, name);
}

inline void CheckLabels(const char* gateway, const mxArray* labels, int numPoints) {
  CheckSingle(gateway, "labels", labels, 2, "labels");
  const uint64_t count = ElementCount(labels);
  if (count != static_cast<uint64_t>(numPoints))
    Raise(gateway, "labels",
          "Argument 2 (labels) must hold one label per column of the data matrix: %d expected, "
          "%llu given.",
          numPoints, static_cast<unsigned long long>(count));
}


inline float* SingleData(const mxArray* a) { return reinterpret_cast<float*>(mxGetPr(a)); }

// Training needs labels of +1 and -1 (checked after CheckLabels).
inline void CheckTrainingLabels(const char* gateway, const mxArray* labels, int numPoints) {
  const float* values = SingleData(labels);
  const int bad = wyrl::FirstBadLabel(values, numPoints);
  if (bad >= 0)
    Raise(gateway, "labels",
          "Argument 2 (labels) must hold +1 or -1 for training; element %d is %g.", bad + 1,
          static_cast<double>(values[bad]));
}

// Scoring takes any label; one warning says how many are not +1 or -1 and
// what the count of correct points then means.
inline void WarnOfUnlabelledPoints(const char* gateway, const mxArray* labels, int numPoints) {
  const int bad = wyrl::CountBadLabels(SingleData(labels), numPoints);
  if (bad == 0) return;
  char id[128];
  std::snprintf(id, sizeof id, "WYRL:%s:labels", gateway);
  mexWarnMsgIdAndTxt(id,
                     "%d of the %d labels are not +1 or -1; the count of correct points counts "
                     "the points whose score times label is positive.",
                     bad, numPoints);
}

// Inputs 3, 4 and 5 (Theta, W, ThetaPrime): the tree size comes from the
// columns of Theta; only the numbers of values of the three are used, not
// their row counts.
inline wyrl::TreeShape CheckModel(const char* gateway, const mxArray* Theta, const mxArray* W,
                                  const mxArray* ThetaPrime, int dim) {
  CheckSingle(gateway, "parameter", Theta, 3, "Theta");
  CheckSingle(gateway, "parameter", W, 4, "W");
  CheckSingle(gateway, "parameter", ThetaPrime, 5, "ThetaPrime");
  const uint64_t thetaColumns = static_cast<uint64_t>(mxGetN(Theta));
  // A count of columns too large for int64_t is refused as any other
  // count that is no power of two less one.
  const int64_t leaves =
      thetaColumns < static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(thetaColumns) + 1 : -1;
  wyrl::TreeShape shape;
  if (wyrl::TreeShape::CheckLeaves(leaves, dim, shape) == wyrl::ShapeFault::Leaves)
    Raise(gateway, "parameter",
          "Argument 3 (Theta) must have 2^D - 1 columns, one per internal node of a tree of "
          "depth D from 0 to %d; it has %llu.",
          wyrl::kMaxDepth, static_cast<unsigned long long>(thetaColumns));
  // Each matrix alone must fit 32-bit counts here; the three together are
  // the training's concern (wyrl::CheckSettings), not the scoring's.
  const int64_t nodeSize = shape.Values(wyrl::Matrix::W);
  if (nodeSize > INT_MAX)
    Raise(gateway, "tooLarge",
          "A tree of %d leaves over %d rows needs %lld values per parameter matrix; at most %d "
          "are supported.",
          shape.numLeaves, dim, static_cast<long long>(nodeSize), INT_MAX);
  const struct {
    const mxArray* array;
    int position;
    const char* name;
    const char* size;
    int64_t needed;
  } matrices[] = {{Theta, 3, "Theta", "dim x (numLeaves - 1)", shape.Values(wyrl::Matrix::Theta)},
                  {W, 4, "W", "dim x numNodes", shape.Values(wyrl::Matrix::W)},
                  {ThetaPrime, 5, "ThetaPrime", "dim x numNodes",
                   shape.Values(wyrl::Matrix::ThetaPrime)}};
  for (const auto& m : matrices) {
    const uint64_t count = ElementCount(m.array);
    if (count < static_cast<uint64_t>(m.needed))
      Raise(gateway, "parameter",
            "Argument %d (%s) must hold at least %s = %lld values; it holds %llu.", m.position,
            m.name, m.size, static_cast<long long>(m.needed), static_cast<unsigned long long>(count));
  }
  return shape;
}

// A setting: the value of the first element of a real, full numeric or
// logical array that has one.
inline double ScalarSetting(const char* gateway, const mxArray* a, int position,
                            const char* name) {
  if (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxIsSparse(a) ||
      ElementCount(a) == 0)
    Raise(gateway, "setting", "Argument %d (%s) must be a real numeric scalar.", position, name);
  return mxGetScalar(a);
}

// An iteration count: truncated toward zero to a 32-bit integer.
inline int IterationCount(const char* gateway, const mxArray* a, int position, const char* name) {
  const double value = std::trunc(ScalarSetting(gateway, a, position, name));
  if (!(value >= INT_MIN && value <= INT_MAX))
    Raise(gateway, "setting", "Argument %d (%s) must be a number in the 32-bit integer range, not %g.",
          position, name, value);
  return static_cast<int>(value);
}


// The points of one call: every column of the data matrix as a point of
// this build, owned here and released on destruction. Construction throws
// std::bad_alloc, leaving nothing allocated, when memory runs out.
class PointStore {
 public:
  PointStore(const mxArray* matrix, const DataShape& shape)
      : numPoints_(shape.numPoints), dim_(shape.dim) {
#if SPARSE
    static_assert(sizeof(*mxGetIr_730(matrix)) == sizeof(int64_t),
                  "sparse indices of the host must be 64-bit");
    points_ = wyrl::BuildSparseData(reinterpret_cast<const int64_t*>(mxGetJc_730(matrix)),
                                    reinterpret_cast<const int64_t*>(mxGetIr_730(matrix)),
                                    mxGetPr(matrix), numPoints_);
#else
    // One row of dim floats per column, copied; the row pointers start null
    // so that a partly built set can be released whole.
    const float* columns = SingleData(matrix);
    const size_t dim = static_cast<size_t>(shape.dim);
    points_ = new float*[numPoints_]();
    try {
      for (int i = 0; i < numPoints_; ++i) {
        points_[i] = new float[dim];
        if (dim > 0) std::memcpy(points_[i], columns + static_cast<size_t>(i) * dim, dim * sizeof(float));
      }
    } catch (...) {
      wyrl::FreeDenseData(points_, nullptr, numPoints_);
      throw;
    }
#endif
  }

  ~PointStore() {
#if SPARSE
    wyrl::FreeSparseData(points_, numPoints_);
#else
    wyrl::FreeDenseData(points_, nullptr, numPoints_);
#endif
  }

  PointStore(const PointStore&) = delete;
  PointStore& operator=(const PointStore&) = delete;

  // The core's view of the points with the caller's labels, one per point.
  wyrl::DataSet<Point> View(const float* labels) const {
    wyrl::DataSet<Point> data;
    data.points = points_;
    data.labels = labels;
    data.numPoints = numPoints_;
    data.dim = dim_;
    return data;
  }

 private:
  int numPoints_;
  int dim_;
  Point* points_;
};

// A real matrix of the given class; the host raises its own error if it
// cannot allocate one.
inline mxArray* NewMatrix(int rows, int columns, mxClassID classId) {
  return mxCreateNumericMatrix_730(static_cast<mwSize>(rows), static_cast<mwSize>(columns), classId,
                                   mxREAL);
}

// Places result k in its slot when the caller asked for it (slot 0 always
// exists), and releases it otherwise: no slot beyond those requested is
// written.
inline void Deliver(int nlhs, mxArray* plhs[], int k, mxArray* result) {
  if (k == 0 || k < nlhs)
    plhs[k] = result;
  else
    mxDestroyArray(result);
}

inline void CopyValues(float* to, const float* from, int count) {
  if (count > 0) std::memcpy(to, from, static_cast<size_t>(count) * sizeof(float));
}

}  // namespace wyrl_mex

#endif  // WYRL_MEX_GATEWAY_H
