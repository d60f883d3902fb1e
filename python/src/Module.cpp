// The Python module wyrl._core: training and scoring over the core for the
// estimator in wyrl/_classifier.py, the trained trees as Python objects
// that pickle to the bit, and the model files of the console programs.
//
// Training, scoring and the parameter search release the interpreter lock:
// they read the caller's arrays and write arrays of their own only, so other
// Python threads run meanwhile, and two trainings at once give what each
// gives alone.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ArrayPoints.h"
#include "AtomicFile.h"
#include "Calibration.h"
#include "DataSource.h"
#include "DataText.h"
#include "ModelFiles.h"
#include "Random.h"
#include "Records.h"
#include "Runs.h"
#include "Scoring.h"
#include "Search.h"
#include "Status.h"
#include "Training.h"
#include "TreeShape.h"

namespace py = pybind11;

namespace wyrl_python {

namespace {

using wyrl::CheckScoredRows;
using wyrl::DataSet;
using wyrl::DenseArray;
using wyrl::DensePoint;
using wyrl::DimOf;
using wyrl::EntriesBefore;
using wyrl::FillAll;
using wyrl::FillBlock;
using wyrl::FloatFaults;
using wyrl::kBadEntry;
using wyrl::kInfinite;
using wyrl::kNoFault;
using wyrl::kNotANumber;
using wyrl::PointBlock;
using wyrl::RowStartsValid;
using wyrl::ScoredInPlace;
using wyrl::SparseArray;
using wyrl::Model;
using wyrl::SparsePoint;
using wyrl::TreeView;

// Python's signals, heard while a call works without the interpreter lock.
// The interpreter runs a signal's handler (Ctrl-C's raises
// KeyboardInterrupt) only on its main thread and only when asked: so the
// thread that made the call, if it is the main one, takes the lock now and
// then, for a moment, and asks. A handler's exception stops the work, and
// is raised once the call has the lock back. Made with the lock held.
class SignalCheck {
 public:
  SignalCheck()
      : caller_(std::this_thread::get_id()),
        listens_(PyThread_get_thread_ident() == MainThread()) {}
  ~SignalCheck() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
  }
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;

  // Whether a handler raised: from any thread, without the lock.
  bool operator()() {
    if (!listens_ || std::this_thread::get_id() != caller_) return false;
    const double before = Seconds();
    if (before < next_) return false;
    py::gil_scoped_acquire hold;
    // Where other threads keep the lock, the wait for it is long: the asks
    // are spaced so that the waits stay a small share of the work.
    const double after = Seconds();
    next_ = after + std::min(kLongestSpacing, std::max(kSpacing, 20 * (after - before)));
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&type_, &value_, &trace_);
    return true;
  }

  // Raises the handler's exception, once the lock is held again.
  [[noreturn]] void Raise() {
    if (!type_) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else {
      PyErr_Restore(type_, value_, trace_);
      type_ = value_ = trace_ = nullptr;
    }
    throw py::error_already_set();
  }

 private:
  static unsigned long MainThread() {
    return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  }
  static double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static constexpr double kSpacing = 0.005, kLongestSpacing = 0.05;
  std::thread::id caller_;
  bool listens_;
  double next_ = 0;
  PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

[[noreturn]] void RaiseOSError(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

// The one place where a failed status of the core becomes an exception:
// a file that cannot be read or written is an OSError, memory that runs
// out a MemoryError, and a file's content that cannot be used a
// ValueError, with the core's line as the message. Nothing when it is Ok.
void RaiseIfFailed(const wyrl::Status& status) {
  switch (status.kind) {
    case wyrl::StatusKind::Ok: return;
    case wyrl::StatusKind::FileError: RaiseOSError(status.message);
    case wyrl::StatusKind::OutOfMemory: throw std::bad_alloc();
    case wyrl::StatusKind::BadInput:
    case wyrl::StatusKind::CountMismatch: break;
  }
  throw py::value_error(status.message);
}

// Raises the error that scikit-learn raises for the faults of the values
// of X.
void RaiseIfFaults(unsigned faults) {
  if (faults & kNotANumber) throw py::value_error("Input X contains NaN.");
  if (faults & kInfinite)
    throw py::value_error(
        "Input X contains infinity or a value too large for dtype('float32').");
  if (faults & kBadEntry)
    throw py::value_error(
        "Input X is a sparse matrix with an entry out of order or outside its rows.");
}

bool IsDtype(const py::array& array, const py::dtype& dtype) {
  return array.dtype().is(dtype) || array.dtype().equal(dtype);
}

// Whether the values are doubles; raises TypeError unless they are floats
// or doubles.
bool ValuesAreDouble(const py::array& values, const char* what) {
  if (IsDtype(values, py::dtype::of<double>())) return true;
  if (IsDtype(values, py::dtype::of<float>())) return false;
  throw py::type_error(std::string(what) + " must hold float32 or float64 values.");
}

// Whether an index array holds 64-bit integers; raises TypeError unless it
// holds 32- or 64-bit ones.
bool IndicesAreWide(const py::array& indices, const char* what) {
  if (IsDtype(indices, py::dtype::of<int64_t>())) return true;
  if (IsDtype(indices, py::dtype::of<int32_t>())) return false;
  throw py::type_error(std::string(what) + " must hold int32 or int64 values.");
}

// A path as the system takes it: a str, bytes or os.PathLike, encoded as
// os.fsencode does. A NUL would end the name early, so that another file
// than the one named is opened: refused before anything is.
std::string PathOf(const py::object& path) {
  const std::string name = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
  if (name.find('\0') != std::string::npos)
    throw py::value_error("The path " + py::repr(path).cast<std::string>() +
                          " holds a NUL character.");
  return name;
}

void CheckShape(int64_t rows, int64_t columns) {
  if (rows > INT_MAX)
    throw py::value_error("X has " + std::to_string(rows) +
                          " samples; at most 2147483647 can be trained on or scored at once.");
  if (columns > INT_MAX - 1)
    throw py::value_error("X has " + std::to_string(columns) +
                          " features; at most 2147483646 are supported.");
}

// The arrays that points are made from, kept alive by the call. X is a
// 2-D NumPy array of floats or doubles, or an object with the attributes of
// a SciPy compressed-row matrix (indptr, indices, data, shape).
struct Input {
  py::array dense;
  py::array indptr, indices, values;
  bool sparse = false;
  DenseArray denseArray;
  SparseArray sparseArray;
};

Input ReadInput(const py::object& X) {
  Input in;
  if (py::hasattr(X, "indptr")) {
    in.sparse = true;
    const auto flags = py::array::c_style;
    in.indptr = py::array::ensure(X.attr("indptr"), flags);
    in.indices = py::array::ensure(X.attr("indices"), flags);
    in.values = py::array::ensure(X.attr("data"), flags);
    if (!in.indptr || !in.indices || !in.values)
      throw py::type_error("X must be a compressed-row matrix of numbers.");
    const py::tuple shape = X.attr("shape");
    SparseArray& a = in.sparseArray;
    a.rows = shape[0].cast<int64_t>();
    a.columns = shape[1].cast<int64_t>();
    CheckShape(a.rows, a.columns);
    a.wideIndptr = IndicesAreWide(in.indptr, "X.indptr");
    a.wideIndices = IndicesAreWide(in.indices, "X.indices");
    a.isDouble = ValuesAreDouble(in.values, "X.data");
    if (in.indptr.ndim() != 1 || in.indptr.shape(0) != a.rows + 1 || in.indices.ndim() != 1 ||
        in.values.ndim() != 1 || in.indices.shape(0) != in.values.shape(0))
      throw py::value_error("Input X is a sparse matrix whose arrays do not match its shape.");
    a.indptr = in.indptr.data();
    a.indices = in.indices.data();
    a.values = in.values.data();
    a.entries = in.indices.shape(0);
    if (!RowStartsValid(a))
      throw py::value_error("Input X is a sparse matrix whose row starts are not usable.");
    return in;
  }
  if (!py::isinstance<py::array>(X)) throw py::type_error("X must be a NumPy array.");
  in.dense = py::reinterpret_borrow<py::array>(X);
  if (in.dense.ndim() != 2) throw py::value_error("X must be a 2-D array.");
  DenseArray& a = in.denseArray;
  a.isDouble = ValuesAreDouble(in.dense, "X");
  a.base = static_cast<const char*>(in.dense.data());
  a.rows = in.dense.shape(0);
  a.columns = in.dense.shape(1);
  a.rowStride = in.dense.strides(0);
  a.columnStride = in.dense.strides(1);
  CheckShape(a.rows, a.columns);
  return in;
}

// work(array, point) on the points of X, point a value of their kind: a
// compressed-row matrix's sparse points, rows of floats where they lie
// (trained on and scored with the 1 implied, to the bits of the rows
// converted), or the rows of other dense arrays converted.
template <typename Work>
auto OnPoints(const Input& in, Work work) {
  if (in.sparse) return work(in.sparseArray, SparsePoint{});
  if (ScoredInPlace(in.denseArray)) return work(in.denseArray, wyrl::FeaturePoint{});
  return work(in.denseArray, DensePoint{});
}

int NumPoints(const Input& in) {
  return static_cast<int>(in.sparse ? in.sparseArray.rows : in.denseArray.rows);
}

int Dim(const Input& in) {
  return in.sparse ? DimOf(in.sparseArray) : DimOf(in.denseArray);
}

// Writes text to a file whole or not at all, as the model files are
// written.
void WriteTextFile(const py::object& where, const std::string& text) {
  const std::string path = PathOf(where);
  RaiseIfFailed(wyrl::WriteFileWhole(
      path,
      [&](std::FILE* file) {
        return std::fwrite(text.data(), 1, text.size(), file) == text.size();
      },
      wyrl::WriteWords{"Error in opening file: ", "Error in opening file: "}));
}

// The estimator's parameter of a setting.
const char* ParameterName(wyrl::Field field) {
  switch (field) {
    case wyrl::Field::Depth: return "depth";
    case wyrl::Field::lW: return "lW";
    case wyrl::Field::lTheta: return "lTheta";
    case wyrl::Field::lThetaPrime: return "lThetaPrime";
    case wyrl::Field::Sigma: return "sigma";
    case wyrl::Field::MaxIter: return "max_iter";
    case wyrl::Field::NRun: return "n_models";
    default: return "";
  }
}

// What is wrong with the settings for numPoints points of dim values, as
// one sentence in the estimator's words, or an empty text.
std::string SettingsProblemText(const wyrl::Settings& settings, int64_t numPoints, int64_t dim) {
  CheckShape(numPoints, dim - 1);
  const wyrl::SettingsProblem problem =
      wyrl::CheckSettings(settings, static_cast<int>(numPoints), static_cast<int>(dim));
  if (problem.ok()) return std::string();
  const std::string name = ParameterName(problem.field);
  return name.empty() ? problem.text : name + " " + problem.text;
}

// Runs work(cancel, threads) without the interpreter lock, where Ctrl-C
// stops it: the caller's signal handlers are heard through cancel, a
// training they stopped ends as Cancelled, and their exception is raised
// here once the lock is held again. threads is the module's thread policy:
// at most maxThreads threads, the estimators' n_jobs (0: as many as OpenMP
// allows), the teams measured as the console programs' are. No OpenMP
// setting of the caller's is changed.
template <typename Work>
void RunInterruptibly(int maxThreads, Work work) {
  const wyrl::ThreadPolicy threads(maxThreads, wyrl::TeamMode::Adaptive);
  SignalCheck signals;
  wyrl::Cancellation cancel([&signals] { return signals(); });
  {
    py::gil_scoped_release release;
    try {
      work(cancel, threads);
    } catch (const wyrl::Cancelled&) {
      cancel.Stop();
    }
  }
  if (cancel.Stopped()) signals.Raise();
}

// ---------------------------------------------------------------------------
// Training.

using Trees = std::vector<std::vector<Model>>;  // one list of models per task

// The points of X, each converted once into block, which holds them, as a
// data set without labels.
template <typename Array, typename Point>
DataSet<Point> AllPoints(const Array& array, PointBlock<Point>& block,
                         const wyrl::ThreadPolicy& threads) {
  RaiseIfFaults(FillAll(array, block, threads));
  DataSet<Point> data;
  data.points = block.points.data();
  data.numPoints = static_cast<int>(block.points.size());
  data.dim = DimOf(array);
  return data;
}

// Refuses settings that cannot train on numPoints points of dim values, in
// the estimator's words.
void CheckTraining(const wyrl::Settings& settings, int numPoints, int dim) {
  const std::string problem = SettingsProblemText(settings, numPoints, dim);
  if (!problem.empty()) throw py::value_error(problem);
  if (settings.NRun < 1) throw py::value_error("n_models must be at least 1.");
}

// Refuses classes other than one of 0 .. numClasses - 1 per sample.
void CheckClasses(const py::array_t<int, py::array::c_style>& classes, int numPoints,
                  int numClasses) {
  if (numClasses < 2) throw py::value_error("n_classes must be at least 2.");
  if (classes.ndim() != 1 || classes.shape(0) != numPoints)
    throw py::value_error("classes must hold one class per sample.");
  for (int i = 0; i < numPoints; ++i)
    if (classes.data()[i] < 0 || classes.data()[i] >= numClasses)
      throw py::value_error("classes must be from 0 to n_classes - 1, not " +
                            std::to_string(classes.data()[i]) + " (sample " + std::to_string(i) +
                            ").");
}

// Trains n_models runs of the settings for each task (wyrl::TrainTasks):
// task t's labels are row t of targets (+1 or -1 per point). Every task
// weighs a point alike: by weights (null: every point 1).
template <typename Array, typename Point>
Trees TrainTasks(const Array& array, const float* targets, const float* weights, int numTasks,
                 const wyrl::Settings& settings, unsigned seed, wyrl::Cancellation* cancel,
                 const wyrl::ThreadPolicy& threads) {
  PointBlock<Point> block;
  DataSet<Point> data = AllPoints(array, block, threads);
  data.weights = weights;
  return wyrl::TrainTasks(data, targets, numTasks, settings, seed, nullptr, nullptr, cancel,
                          threads);
}

using PointWeights = std::optional<py::array_t<float, py::array::c_style | py::array::forcecast>>;

// The weights of numPoints samples, checked (CheckWeights); null without
// them.
const float* CheckedWeights(const PointWeights& weights, int numPoints) {
  if (weights && (weights->ndim() != 1 || weights->shape(0) != numPoints))
    throw py::value_error("weights must hold one weight per sample.");
  const float* pointWeights = weights ? weights->data() : nullptr;
  const wyrl::SettingsProblem weightProblem = wyrl::CheckWeights(pointWeights, numPoints);
  if (!weightProblem.ok()) throw py::value_error(weightProblem.text);
  return pointWeights;
}

// The models of each task as Python lists.
py::list TreeLists(Trees& trees) {
  py::list result;
  for (std::vector<Model>& models : trees) {
    py::list task;
    for (Model& model : models) task.append(py::cast(std::move(model)));
    result.append(task);
  }
  return result;
}

// Trains the runs of every task of targets (numTasks rows of numPoints
// labels, checked) on X, which in holds.
py::list FitTasks(const Input& in, const float* targets, int numTasks,
                  const wyrl::Settings& settings, unsigned seed, int maxThreads,
                  const PointWeights& weights) {
  const int numPoints = NumPoints(in);
  CheckTraining(settings, numPoints, Dim(in));
  const float* pointWeights = CheckedWeights(weights, numPoints);
  if (static_cast<int64_t>(numTasks) * settings.NRun > INT_MAX)
    throw py::value_error("The classes times n_models must not exceed 2147483647.");
  Trees trees;
  RunInterruptibly(maxThreads, [&](wyrl::Cancellation& cancel, const wyrl::ThreadPolicy& threads) {
    trees = OnPoints(in, [&](const auto& array, auto point) {
      using Array = std::decay_t<decltype(array)>;
      return TrainTasks<Array, decltype(point)>(array, targets, pointWeights, numTasks, settings,
                                                seed, &cancel, threads);
    });
  });
  return TreeLists(trees);
}

py::list Fit(const py::object& X, const py::array_t<float, py::array::c_style>& targets,
             const wyrl::Settings& settings, unsigned seed, int maxThreads,
             const PointWeights& weights) {
  const Input in = ReadInput(X);
  const int numPoints = NumPoints(in);
  if (targets.ndim() != 2 || targets.shape(1) != numPoints || targets.shape(0) < 1)
    throw py::value_error("targets must hold one row of labels per task, one label per sample.");
  const int numTasks = static_cast<int>(targets.shape(0));
  for (int task = 0; task < numTasks; ++task) {
    const float* labels = targets.data() + static_cast<int64_t>(task) * numPoints;
    const int bad = wyrl::FirstBadLabel(labels, numPoints);
    if (bad >= 0)
      throw py::value_error("targets must be +1 or -1, not " + std::to_string(labels[bad]) +
                            " (task " + std::to_string(task) + ", sample " +
                            std::to_string(bad) + ").");
  }
  return FitTasks(in, targets.data(), numTasks, settings, seed, maxThreads, weights);
}

// fit on the classes of the samples, one compact array: the labels of each
// task (TaskTargets) are made here, once, in single precision.
py::list FitClasses(const py::object& X, const py::array_t<int, py::array::c_style>& classes,
                    int numClasses, const wyrl::Settings& settings, unsigned seed,
                    int maxThreads, const PointWeights& weights) {
  const Input in = ReadInput(X);
  const int numPoints = NumPoints(in);
  CheckClasses(classes, numPoints, numClasses);
  const std::vector<float> targets = wyrl::TaskTargets(classes.data(), numPoints, numClasses);
  return FitTasks(in, targets.data(), wyrl::TasksOf(numClasses), settings, seed, maxThreads,
                  weights);
}

// Copies part of an answer of fetch into out from row at on (width floats
// a row): an array of ndim dimensions (2: rows of width columns; 1: a
// value a row) of at most count - at rows, converted to float32; at then
// stands past its rows. False when it is not such an array.
bool CopyPart(const py::handle& part, int count, int ndim, int width, float* out, int& at) {
  using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
  const Floats got = Floats::ensure(part);
  if (!got || got.ndim() != ndim || (ndim == 2 && got.shape(1) != width) ||
      got.shape(0) > count - at)
    return false;
  std::copy(got.data(), got.data() + got.size(), out + static_cast<int64_t>(at) * width);
  at += static_cast<int>(got.shape(0));
  return true;
}

// Copies an answer of fetch into out: an array of count rows (as
// CopyPart), or a list or tuple of such arrays whose rows, one after
// another, are the count. False when it is neither.
bool CopyAnswer(const py::handle& answer, int count, int ndim, int width, float* out) {
  int at = 0;
  if (py::isinstance<py::list>(answer) || py::isinstance<py::tuple>(answer)) {
    for (const py::handle part : answer)
      if (!CopyPart(part, count, ndim, width, out, at)) return false;
  } else if (!CopyPart(answer, count, ndim, width, out, at)) {
    return false;
  }
  return at == count;
}

// The rows that a Python callable fetch gives, as the core asks for them:
// fetch(indices) with an int64 array of ascending, distinct sample
// indices returns (rows, labels, weights): rows float32 of shape
// (len(indices), n_features), labels of +1 or -1, weights (of a weighted
// source; None otherwise); each may be a list of arrays instead, their
// rows one after another (pieces copied here in turn, never joined). Called with the interpreter lock, taken here
// (the training runs without it), on as many threads at once as the
// source has stretches in flight: fetch itself then runs on one of them at
// a time, the others waiting for the lock or for what fetch waits on.
struct PythonFetch {
  py::object fetch;
  int features;
  bool weighted;

  void operator()(const int64_t* indices, int count, float* rows, float* labels,
                  float* weights) const {
    py::gil_scoped_acquire hold;
    py::array_t<int64_t> asked(count);
    std::copy(indices, indices + count, asked.mutable_data());
    const py::tuple answer = py::tuple(fetch(asked));
    if (answer.size() != 3)
      throw py::value_error("fetch must return (rows, labels, weights).");
    if (!CopyAnswer(answer[0], count, 2, features, rows))
      throw py::value_error("fetch must return rows of shape (" + std::to_string(count) + ", " +
                            std::to_string(features) + ") (or a list of pieces of them).");
    RaiseIfFaults(FloatFaults(rows, static_cast<int64_t>(count) * features));
    if (!CopyAnswer(answer[1], count, 1, 1, labels))
      throw py::value_error("fetch must return one label per row.");
    const int bad = wyrl::FirstBadLabel(labels, count);
    if (bad >= 0)
      throw py::value_error("fetch must return labels of +1 or -1, not " +
                            std::to_string(labels[bad]) + " (sample " +
                            std::to_string(indices[bad]) + ").");
    if (!weighted) return;
    if (!CopyAnswer(answer[2], count, 1, 1, weights))
      throw py::value_error("fetch must return one weight per row.");
    for (int k = 0; k < count; ++k) {
      const float w = weights[k];
      if (!(w >= 0 && w <= wyrl::kMaxWeight))
        throw py::value_error("fetch must return weights from 0 to 1e6, not " + std::to_string(w) +
                              " (sample " + std::to_string(indices[k]) + ").");
    }
  }
};

// The runs of the settings on the source, without the interpreter lock.
py::list TrainSource(const wyrl::DataSource& source, const wyrl::Settings& settings,
                     unsigned seed, int maxThreads) {
  Trees trees(1);
  RunInterruptibly(maxThreads, [&](wyrl::Cancellation& cancel, const wyrl::ThreadPolicy& threads) {
    trees[0] = wyrl::TrainSourceRuns(source, settings, seed, threads, &cancel);
  });
  return TreeLists(trees)[0];
}

// Trains settings.n_models runs on the float32 rows of X where they lie,
// one after another in C order, through a data source: nothing is held per
// sample but the labels (+1/-1, float32) and weights given and the draws'
// order; mapped says whether X is a mapping of a file, whose pages are then
// touched a stretch of iterations ahead.
py::list FitRows(const py::array& X,
                 const py::array_t<float, py::array::c_style | py::array::forcecast>& labels,
                 const wyrl::Settings& settings, unsigned seed, int maxThreads,
                 const PointWeights& weights, bool mapped, int stretch) {
  const Input in = ReadInput(X);
  const DenseArray& a = in.denseArray;
  if (!ScoredInPlace(a) || a.rowStride != a.columns * static_cast<std::ptrdiff_t>(sizeof(float)))
    throw py::value_error("X must hold float32 rows one after another (C order).");
  const int numPoints = NumPoints(in);
  CheckTraining(settings, numPoints, Dim(in));
  if (labels.ndim() != 1 || labels.shape(0) != numPoints)
    throw py::value_error("labels must hold one label per sample.");
  const int bad = wyrl::FirstBadLabel(labels.data(), numPoints);
  if (bad >= 0)
    throw py::value_error("labels must be +1 or -1, not " + std::to_string(labels.data()[bad]) +
                          " (sample " + std::to_string(bad) + ").");
  const float* pointWeights = CheckedWeights(weights, numPoints);
  if (stretch < 1) throw py::value_error("stretch must be at least 1.");
  const float* rows = reinterpret_cast<const float*>(a.base);
  {
    py::gil_scoped_release release;
    const wyrl::ThreadPolicy threads(maxThreads, wyrl::TeamMode::Adaptive);
    RaiseIfFaults(FloatFaults(rows, static_cast<int64_t>(numPoints) * a.columns, threads));
  }
  wyrl::DataSource source = wyrl::RowsSource(rows, labels.data(), pointWeights, numPoints,
                                             Dim(in), mapped);
  source.stretch = stretch;
  return TrainSource(source, settings, seed, maxThreads);
}

// Trains settings.n_models runs on n_samples samples of n_features features
// whose rows fetch gives, a stretch of iterations' rows a call of at most
// request_rows rows (0: a stretch's at once), the rows of in_flight
// stretches asked for at once; returns the list of Model.
py::list FitFetched(const py::object& fetch, int64_t numSamples, int64_t numFeatures,
                    bool weighted, const wyrl::Settings& settings, unsigned seed,
                    int maxThreads, int stretch, int requestRows, int inFlight) {
  if (!PyCallable_Check(fetch.ptr())) throw py::type_error("fetch must be callable.");
  CheckShape(numSamples, numFeatures);
  const int numPoints = static_cast<int>(numSamples), dim = static_cast<int>(numFeatures) + 1;
  CheckTraining(settings, numPoints, dim);
  if (stretch < 1 || requestRows < 0 || inFlight < 1)
    throw py::value_error(
        "stretch and in_flight must be at least 1 and request_rows not negative.");
  wyrl::DataSource source = wyrl::FetchedSource(
      PythonFetch{fetch, dim - 1, weighted}, numPoints, dim, weighted);
  source.stretch = stretch;
  source.requestRows = requestRows;
  source.inFlight = inFlight;
  return TrainSource(source, settings, seed, maxThreads);
}

// ---------------------------------------------------------------------------
// Scoring.

// The most rows one thread converts or checks at a time: their values, up
// to about 256 KB, stay in its cache between the conversion and the trees'
// walks, or from one tree's walks to the next.
int MostChunkRows(int dim) {
  const int rows = std::max(16, std::min(2048, (1 << 16) / std::max(dim, 1)));
  return rows - rows % 4;  // the evaluator walks four points side by side
}


// What a thread scores with, kept from call to call: memory that scoring
// asked for anew on every call would be mapped and faulted in by all the
// threads at once, and they would wait for each other in the kernel.
template <typename Point>
struct ScoringScratch {
  PointBlock<Point> block;
  std::vector<float> noLabels;  // the evaluator counts correct signs: no labels here
  std::vector<std::vector<float>> treeScores;
};

template <typename Point>
ScoringScratch<Point>& ThreadScratch() {
  thread_local ScoringScratch<Point> scratch;
  return scratch;
}

// Scores every point by every task's trees: out[t * numPoints + i] is the
// ensemble mean (wyrl::EnsembleScores) of task t's trees on point i, which
// for one tree is that tree's score. Each thread converts a chunk of rows
// (or, for rows of floats, points at them where they lie), walks it through
// every tree at once while it is in the cache, and goes on with the next
// chunk; the scores are those of WYRLEvaluate on all points.
template <typename Array, typename Point>
unsigned ScoreTasks(const Array& array, const std::vector<std::vector<TreeView>>& tasks,
                    float* out, wyrl::Cancellation& cancel, const wyrl::ThreadPolicy& threads) {
  const int numPoints = static_cast<int>(array.rows);
  const int dim = DimOf(array);
  double perPoint = 0;  // the evaluator's cost of a point, for every tree
  size_t mostTrees = 0;
  const double entries =
      static_cast<double>(EntriesBefore(array, numPoints)) / std::max(numPoints, 1);
  for (const std::vector<TreeView>& trees : tasks) {
    mostTrees = std::max(mostTrees, trees.size());
    for (const TreeView& tree : trees) perPoint += wyrl::ScoringWorkPerPoint(tree, entries);
  }
  // A thread takes groups of four points at least, as the evaluator walks them.
  // Counts up to 2^31 - 1 points: their sums in 64 bits.
  const int team = wyrl::ScoringTeam(numPoints * perPoint,
                                     static_cast<int>((int64_t{numPoints} + 3) / 4), threads);
  // Rows per chunk: at most MostChunkRows, and few enough that every thread
  // gets several chunks.
  const int chunk = wyrl::ScoringChunkRows(numPoints, team, MostChunkRows(dim));
  const int numChunks = static_cast<int>((int64_t{numPoints} + chunk - 1) / chunk);
  std::atomic<unsigned> allFaults{kNoFault};
  // The chunks go to a team as the evaluator's points do: the first ones
  // on the calling thread alone, timed, then the rest on the team that
  // the time and the machine allow.
  wyrl::ShareScoringWork(wyrl::Within(threads, team), numChunks, 1, [&](int firstChunk,
                                                                         int endChunk) {
    ScoringScratch<Point>& scratch = ThreadScratch<Point>();
    PointBlock<Point>& block = scratch.block;
    if (scratch.noLabels.size() < static_cast<size_t>(chunk)) scratch.noLabels.assign(chunk, 0.0f);
    const float* noLabels = scratch.noLabels.data();
    if (scratch.treeScores.size() < mostTrees) scratch.treeScores.resize(mostTrees);
    std::vector<float*> treeScores(mostTrees);
    for (size_t m = 0; m < mostTrees; ++m) {
      if (scratch.treeScores[m].size() < static_cast<size_t>(chunk))
        scratch.treeScores[m].resize(chunk);
      treeScores[m] = scratch.treeScores[m].data();
    }
    unsigned faults = kNoFault;
    for (int c = firstChunk; c < endChunk; ++c) {
      if (cancel.Poll()) break;
      const int64_t first = static_cast<int64_t>(c) * chunk;
      const int count = static_cast<int>(std::min<int64_t>(chunk, numPoints - first));
      const unsigned found = FillBlock(array, first, count, block);
      faults |= found;
      if (found != kNoFault) continue;
      DataSet<Point> data;
      data.points = block.points.data();
      data.labels = noLabels;
      data.numPoints = count;
      data.dim = dim;
      for (size_t t = 0; t < tasks.size(); ++t) {
        const std::vector<TreeView>& trees = tasks[t];
        float* const taskScores = out + t * static_cast<int64_t>(numPoints) + first;
        // The mean of one tree's scores is its scores.
        if (trees.size() == 1) {
          wyrl::WYRLEvaluate(trees[0], data, taskScores, 1);
          continue;
        }
        for (size_t m = 0; m < trees.size(); ++m)
          wyrl::WYRLEvaluate(trees[m], data, treeScores[m], 1);
        wyrl::EnsembleScores(treeScores.data(), static_cast<int>(trees.size()), noLabels,
                             count, taskScores);
      }
      if constexpr (std::is_same_v<Point, wyrl::FeaturePoint>)
        faults |= CheckScoredRows(array, first, count, out + first);
    }
    allFaults |= faults;
  });
  return allFaults;
}

py::array_t<float> Decision(const py::object& X, const py::list& models, int maxThreads) {
  const Input in = ReadInput(X);
  const int numPoints = NumPoints(in);
  const int dim = Dim(in);
  std::vector<py::object> held;  // the trees stay alive while the lock is released
  std::vector<std::vector<TreeView>> tasks;
  for (const py::handle task : models) {
    std::vector<TreeView> trees;
    for (const py::handle item : task) {
      const Model& model = item.cast<const Model&>();
      if (model.dim != dim)
        throw py::value_error("X has " + std::to_string(dim - 1) + " features, but the model has " +
                              std::to_string(model.dim - 1) + ".");
      held.push_back(py::reinterpret_borrow<py::object>(item));
      trees.push_back(wyrl::ViewOf(model));
    }
    if (trees.empty()) throw py::value_error("Every class needs at least one model.");
    tasks.push_back(std::move(trees));
  }
  py::array_t<float> scores({static_cast<py::ssize_t>(tasks.size()),
                             static_cast<py::ssize_t>(numPoints)});
  float* out = scores.mutable_data();
  unsigned faults = kNoFault;
  RunInterruptibly(maxThreads, [&](wyrl::Cancellation& cancel, const wyrl::ThreadPolicy& threads) {
    if (in.sparse)
      faults = ScoreTasks<SparseArray, SparsePoint>(in.sparseArray, tasks, out, cancel, threads);
    else if (ScoredInPlace(in.denseArray))
      faults = ScoreTasks<DenseArray, wyrl::FeaturePoint>(in.denseArray, tasks, out, cancel, threads);
    else
      faults = ScoreTasks<DenseArray, DensePoint>(in.denseArray, tasks, out, cancel, threads);
  });
  RaiseIfFaults(faults);
  return scores;
}

// ---------------------------------------------------------------------------
// The parameter search.

// The estimator's parameter of a list of the plan, named by its option.
std::string ListParameter(const std::string& option) {
  if (option == "-D") return "depth";
  if (option == "-l") return "l";
  if (option == "-lW") return "lW";
  if (option == "-lT") return "lTheta";
  if (option == "-lP") return "lThetaPrime";
  if (option == "-S") return "sigma";
  return option;
}

// A list value is read as WYRLTune reads its option values: a whole decimal
// number (one leading '+' allowed), a real one as a double rounded to single
// precision, so that a text gives the console's very value.
const char* NumberStart(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin < end && *begin == '+' && begin + 1 < end && begin[1] != '-') ++begin;
  return begin;
}

std::vector<wyrl::GridReal> RealList(const std::string& name,
                                     const std::vector<std::string>& texts) {
  std::vector<wyrl::GridReal> values;
  for (const std::string& text : texts) {
    const char* begin = NumberStart(text);
    const char* end = text.data() + text.size();
    double read = 0;
    const std::from_chars_result r = std::from_chars(begin, end, read, std::chars_format::general);
    const float value = static_cast<float>(read);
    if (r.ec != std::errc() || r.ptr != end || begin == end || !std::isfinite(read) ||
        !std::isfinite(value))
      throw py::value_error(name + ": '" + text + "' is not a finite single-precision number.");
    values.push_back(wyrl::GridReal{text, value});
  }
  return values;
}

std::vector<wyrl::GridDepth> DepthList(const std::vector<std::string>& texts) {
  std::vector<wyrl::GridDepth> values;
  for (const std::string& text : texts) {
    const char* begin = NumberStart(text);
    const char* end = text.data() + text.size();
    int value = 0;
    const std::from_chars_result r = std::from_chars(begin, end, value);
    if (r.ec != std::errc() || r.ptr != end || begin == end)
      throw py::value_error("depth: '" + text + "' is not an integer.");
    values.push_back(wyrl::GridDepth{text, value});
  }
  return values;
}

// Raises the ValueError of what CheckPlan finds wrong, in the words of the
// estimator's parameters.
void RaiseIfPlanProblem(const wyrl::SearchPlan& plan) {
  const wyrl::PlanProblem problem = wyrl::CheckPlan(plan);
  using Kind = wyrl::PlanProblem::Kind;
  switch (problem.kind) {
    case Kind::None: return;
    case Kind::Folds:
      throw py::value_error("cv must be at least 2 folds, not " + std::to_string(plan.folds) + ".");
    case Kind::Ensemble:
      throw py::value_error("n_models must be at least 1, not " + std::to_string(plan.ensemble) +
                            ".");
    case Kind::Extensions:
      throw py::value_error("extensions must be 0 or more rounds, not " +
                            std::to_string(plan.extensions) + ".");
    case Kind::Halving: {
      const wyrl::HalvingPlan& h = plan.halving;
      if (h.rungs < 1)
        throw py::value_error("rungs must be at least 1 (1: no halving), not " +
                              std::to_string(h.rungs) + ".");
      if (h.eta < 2) throw py::value_error("eta must be at least 2, not " + std::to_string(h.eta) + ".");
      throw py::value_error("finalists must be at least 1, not " + std::to_string(h.finalists) +
                            ".");
    }
    case Kind::EmptyList:
      throw py::value_error(ListParameter(problem.option) + " must list at least one value.");
    case Kind::Value: {
      const std::string field = ParameterName(problem.problem.field);
      throw py::value_error(ListParameter(problem.option) + " value " + problem.value + ": " +
                            (field.empty() ? problem.problem.text : field + " " + problem.problem.text));
    }
  }
}

template <typename Array, typename Point>
wyrl::SearchResult SearchPoints(const Array& array, const int* classes, int numClasses,
                                const wyrl::SearchPlan& plan, wyrl::Cancellation* cancel,
                                const wyrl::ThreadPolicy& threads) {
  PointBlock<Point> block;
  const DataSet<Point> points = AllPoints(array, block, threads);
  wyrl::SearchData<Point> data;
  data.points = points.points;
  data.numPoints = points.numPoints;
  data.dim = points.dim;
  data.classes = classes;
  data.numClasses = numClasses;
  return wyrl::Search(
      plan, data, [](const wyrl::SearchEvent&, const wyrl::SearchResult&) {}, cancel, threads);
}

py::tuple RealItem(const wyrl::GridReal& v) { return py::make_tuple(v.text, v.value); }

py::dict ResultObject(const wyrl::SearchResult& result) {
  py::list settings;
  for (const wyrl::GridSetting& s : result.settings) {
    py::dict setting;
    setting["depth"] = py::make_tuple(s.depth.text, s.depth.value);
    setting["lW"] = RealItem(s.regularizers[0]);
    setting["lTheta"] = RealItem(s.regularizers[1]);
    setting["lThetaPrime"] = RealItem(s.regularizers[2]);
    setting["sigma"] = RealItem(s.sigma);
    settings.append(setting);
  }
  py::list outcomes;
  for (const std::vector<wyrl::Outcome>& reached : result.outcomes) {
    py::list rungs;
    for (const wyrl::Outcome& o : reached) {
      py::dict outcome;
      outcome["accuracies"] = py::cast(o.accuracies);
      outcome["mean"] = o.mean;
      outcome["sd"] = o.sd;
      outcome["milliseconds"] = o.milliseconds;
      rungs.append(outcome);
    }
    outcomes.append(rungs);
  }
  py::list rungs;
  for (const std::vector<size_t>& members : result.rungs) rungs.append(py::cast(members));
  py::dict out;
  out["settings"] = settings;
  out["iterations"] = py::cast(result.iterations);
  out["outcomes"] = outcomes;
  out["rungs"] = rungs;
  out["ranking"] = py::cast(result.ranking);
  out["best"] = result.best;
  out["best_rung"] = result.bestRung;
  return out;
}

py::dict SearchGrid(const py::object& X, const py::array_t<int, py::array::c_style>& classes,
                    int numClasses, const std::vector<std::string>& depth,
                    const std::vector<std::string>& l, const std::vector<std::string>& lW,
                    const std::vector<std::string>& lTheta,
                    const std::vector<std::string>& lThetaPrime,
                    const std::vector<std::string>& sigma, int cv, int maxIter, int nModels,
                    int extensions, int rungs, int eta, int finalists, unsigned seed,
                    int maxThreads) {
  wyrl::SearchPlan plan;
  plan.lists.depths = DepthList(depth);
  plan.lists.shared = RealList("l", l);
  plan.lists.own[0] = RealList("lW", lW);
  plan.lists.own[1] = RealList("lTheta", lTheta);
  plan.lists.own[2] = RealList("lThetaPrime", lThetaPrime);
  plan.lists.sigmas = RealList("sigma", sigma);
  plan.folds = cv;
  plan.iterations = maxIter;
  plan.ensemble = nModels;
  plan.extensions = extensions;
  plan.halving = wyrl::HalvingPlan{rungs, eta, finalists};
  plan.seed = seed;
  if (maxIter < 0)
    throw py::value_error("max_iter must not be negative, not " + std::to_string(maxIter) + ".");
  // As WYRLTune does: a value given twice is one setting, searched once.
  for (const wyrl::DuplicateValue& d : wyrl::DropDuplicates(plan.lists)) {
    const std::string warning = ListParameter(d.option) + " gives " + d.text + " " +
                                std::to_string(d.times) + " times; it is searched once.";
    if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) < 0) throw py::error_already_set();
  }
  RaiseIfPlanProblem(plan);

  const Input in = ReadInput(X);
  const int numPoints = NumPoints(in);
  CheckClasses(classes, numPoints, numClasses);
  // Every fold must hold a point to test and the others points to train
  // on; the folds are dealt in turn, so no more folds than points.
  if (cv > numPoints)
    throw py::value_error("cv asks for " + std::to_string(cv) + " folds but X holds " +
                          std::to_string(numPoints) + " samples.");
  // The deepest tree of the grid must fit the data (the extension checks
  // the depths it adds itself).
  const std::string problem =
      SettingsProblemText(wyrl::DeepestSettings(plan), numPoints, Dim(in));
  if (!problem.empty()) throw py::value_error(problem);

  wyrl::SearchResult result;
  RunInterruptibly(maxThreads, [&](wyrl::Cancellation& cancel, const wyrl::ThreadPolicy& threads) {
    result = OnPoints(in, [&](const auto& array, auto point) {
      using Array = std::decay_t<decltype(array)>;
      return SearchPoints<Array, decltype(point)>(array, classes.data(), numClasses, plan,
                                                  &cancel, threads);
    });
  });
  return ResultObject(result);
}

// ---------------------------------------------------------------------------
// Probabilities: Platt's sigmoids from out-of-fold scores.

// The out-of-fold scores (sigmoids false) or the sigmoids fitted to them,
// of the points of X of the given classes, trained with the settings, seed
// and weights (null: every point 1) as fit trains them.
template <typename Array, typename Point>
void CalibratePoints(const Array& array, const int* classes, int numClasses,
                     const float* weights, const wyrl::Settings& settings, unsigned seed,
                     wyrl::Cancellation* cancel, const wyrl::ThreadPolicy& threads,
                     std::vector<float>* scores, std::vector<wyrl::Sigmoid>* sigmoids) {
  PointBlock<Point> block;
  DataSet<Point> data = AllPoints(array, block, threads);
  data.weights = weights;
  if (scores)
    *scores = wyrl::OutOfFoldScores(data, classes, numClasses, settings, seed, threads, cancel);
  else
    *sigmoids =
        wyrl::CalibrateSigmoids(data, classes, numClasses, settings, seed, threads, cancel);
}

// Checks the call, then runs CalibratePoints without the interpreter lock,
// where Ctrl-C stops it.
void Calibrate(const py::object& X, const py::array_t<int, py::array::c_style>& classes,
               int numClasses, const wyrl::Settings& settings, unsigned seed, int maxThreads,
               const PointWeights& weights, std::vector<float>* scores,
               std::vector<wyrl::Sigmoid>* sigmoids) {
  const Input in = ReadInput(X);
  const int numPoints = NumPoints(in);
  CheckClasses(classes, numPoints, numClasses);
  if (numPoints < 2) throw py::value_error("Calibration needs at least 2 samples.");
  CheckTraining(settings, numPoints, Dim(in));
  const float* pointWeights = CheckedWeights(weights, numPoints);
  if (static_cast<int64_t>(wyrl::TasksOf(numClasses)) * wyrl::kCalibrationFolds > INT_MAX)
    throw py::value_error("Too many classes to calibrate.");
  RunInterruptibly(maxThreads, [&](wyrl::Cancellation& cancel, const wyrl::ThreadPolicy& threads) {
    OnPoints(in, [&](const auto& array, auto point) {
      using Array = std::decay_t<decltype(array)>;
      CalibratePoints<Array, decltype(point)>(array, classes.data(), numClasses, pointWeights,
                                              settings, seed, &cancel, threads, scores, sigmoids);
    });
  });
}

py::array_t<float> OutOfFoldScoresOf(const py::object& X,
                                     const py::array_t<int, py::array::c_style>& classes,
                                     int numClasses, const wyrl::Settings& settings,
                                     unsigned seed, int maxThreads,
                                     const PointWeights& weights) {
  std::vector<float> scores;
  Calibrate(X, classes, numClasses, settings, seed, maxThreads, weights, &scores, nullptr);
  const py::ssize_t tasks = wyrl::TasksOf(numClasses);
  py::array_t<float> out({tasks, static_cast<py::ssize_t>(scores.size()) / tasks});
  std::copy(scores.begin(), scores.end(), out.mutable_data());
  return out;
}

// The sigmoids as two lists, the A and the B of each task.
py::tuple SigmoidLists(const std::vector<wyrl::Sigmoid>& sigmoids) {
  py::list a, b;
  for (const wyrl::Sigmoid& s : sigmoids) {
    a.append(s.A);
    b.append(s.B);
  }
  return py::make_tuple(a, b);
}

py::tuple CalibrateSigmoidsOf(const py::object& X,
                              const py::array_t<int, py::array::c_style>& classes,
                              int numClasses, const wyrl::Settings& settings, unsigned seed,
                              int maxThreads, const PointWeights& weights) {
  std::vector<wyrl::Sigmoid> sigmoids;
  Calibrate(X, classes, numClasses, settings, seed, maxThreads, weights, nullptr, &sigmoids);
  return SigmoidLists(sigmoids);
}

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::tuple FitSigmoidOf(const FloatArray& scores, const FloatArray& labels) {
  if (scores.ndim() != 1 || labels.ndim() != 1 || scores.shape(0) != labels.shape(0))
    throw py::value_error("scores and labels must be 1-D arrays of one length.");
  if (scores.shape(0) > INT_MAX) throw py::value_error("At most 2147483647 scores are fitted.");
  const int n = static_cast<int>(scores.shape(0));
  wyrl::Sigmoid sigmoid;
  {
    py::gil_scoped_release release;
    sigmoid = wyrl::FitSigmoid(scores.data(), labels.data(), n);
  }
  return py::make_tuple(sigmoid.A, sigmoid.B);
}

// The class probabilities of the scores of decision (one row per task) by
// the sigmoids of the tasks (their A and B): one row per sample, one column
// per class.
py::array_t<double> ClassProbabilitiesOf(const FloatArray& scores, const DoubleArray& a,
                                         const DoubleArray& b) {
  if (scores.ndim() != 2 || scores.shape(0) < 1)
    throw py::value_error("scores must hold one row of scores per task.");
  const py::ssize_t tasks = scores.shape(0), numPoints = scores.shape(1);
  if (a.ndim() != 1 || b.ndim() != 1 || a.shape(0) != tasks || b.shape(0) != tasks)
    throw py::value_error("probA and probB must hold one value per task.");
  if (numPoints > INT_MAX || tasks > INT_MAX - 1)
    throw py::value_error("Too many scores for their probabilities.");
  const int numClasses = tasks == 1 ? 2 : static_cast<int>(tasks);
  if (numClasses == 2 && tasks != 1)
    throw py::value_error("Two classes have one task: one row of scores.");
  std::vector<wyrl::Sigmoid> sigmoids;
  for (py::ssize_t t = 0; t < tasks; ++t) sigmoids.push_back(wyrl::Sigmoid{a.data()[t], b.data()[t]});
  py::array_t<double> out({numPoints, static_cast<py::ssize_t>(numClasses)});
  double* probabilities = out.mutable_data();
  {
    py::gil_scoped_release release;
    wyrl::ClassProbabilities(scores.data(), static_cast<int>(numPoints), sigmoids.data(),
                             numClasses, probabilities);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Trees as Python objects.

// A read-only view of a matrix of the model, one row per node (per internal
// node for Theta), that keeps the model alive.
py::array MatrixView(const py::object& self, wyrl::Matrix which) {
  const Model& model = self.cast<const Model&>();
  const std::vector<float>& matrix = which == wyrl::Matrix::W            ? model.W
                                     : which == wyrl::Matrix::ThetaPrime ? model.ThetaPrime
                                                                         : model.Theta;
  const wyrl::TreeShape shape = wyrl::ShapeOf(model);
  const int rows = shape.Rows(which), dim = shape.dim;
  py::array view(py::dtype::of<float>(), {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(dim)},
                 {static_cast<py::ssize_t>(sizeof(float) * dim), static_cast<py::ssize_t>(sizeof(float))},
                 matrix.data(), self);
  view.attr("flags").attr("writeable") = false;
  return view;
}

py::array_t<float> CopyOf(const std::vector<float>& matrix) {
  return py::array_t<float>(static_cast<py::ssize_t>(matrix.size()), matrix.data());
}

std::vector<float> MatrixFrom(const py::handle& state, int64_t size, const char* what) {
  const py::array_t<float, py::array::c_style | py::array::forcecast> values =
      py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(state);
  if (!values || values.size() != size)
    throw py::value_error(std::string("the pickled model's ") + what + " has the wrong size.");
  return std::vector<float>(values.data(), values.data() + size);
}

py::tuple ModelState(const Model& model) {
  return py::make_tuple(model.numLeaves, model.dim, model.lW, model.lTheta, model.lThetaPrime,
                        model.Sigma, CopyOf(model.W), CopyOf(model.ThetaPrime),
                        CopyOf(model.Theta));
}

Model ModelFromState(const py::tuple& state) {
  if (state.size() != 9) throw py::value_error("not a pickled model.");
  Model model;
  model.numLeaves = state[0].cast<int>();
  model.dim = state[1].cast<int>();
  wyrl::TreeShape shape;
  if (wyrl::TreeShape::CheckLeaves(model.numLeaves, model.dim, shape) != wyrl::ShapeFault::None)
    throw py::value_error("the pickled model's size is not usable.");
  model.lW = state[2].cast<float>();
  model.lTheta = state[3].cast<float>();
  model.lThetaPrime = state[4].cast<float>();
  model.Sigma = state[5].cast<float>();
  model.W = MatrixFrom(state[6], shape.Values(wyrl::Matrix::W), "W");
  model.ThetaPrime = MatrixFrom(state[7], shape.Values(wyrl::Matrix::ThetaPrime), "ThetaPrime");
  model.Theta = MatrixFrom(state[8], shape.Values(wyrl::Matrix::Theta), "Theta");
  return model;
}

Model ReadModelFile(const py::object& where) {
  const std::string path = PathOf(where);
  Model model;
  RaiseIfFailed(wyrl::ReadModel(path.c_str(), model));
  return model;
}

void WriteModelFile(const py::object& where, const Model& model) {
  const std::string path = PathOf(where);
  RaiseIfFailed(wyrl::WriteModel(path.c_str(), model));
}

}  // namespace

}  // namespace wyrl_python

PYBIND11_MODULE(_core, m) {
  using namespace wyrl_python;
  m.doc() = "Training and scoring of WYRL trees over the C++ core.";

  py::class_<wyrl::Settings>(m, "Settings", "The settings of a training.")
      .def(py::init<>())
      .def_readwrite("depth", &wyrl::Settings::depth)
      .def_readwrite("lW", &wyrl::Settings::lW)
      .def_readwrite("lTheta", &wyrl::Settings::lTheta)
      .def_readwrite("lThetaPrime", &wyrl::Settings::lThetaPrime)
      .def_readwrite("sigma", &wyrl::Settings::Sigma)
      .def_readwrite("max_iter", &wyrl::Settings::MaxIter)
      .def_readwrite("n_models", &wyrl::Settings::NRun);

  py::class_<wyrl::Model>(m, "Model",
                          "A trained tree: its scalars and its matrices W, ThetaPrime (a row per "
                          "node) and Theta (a row per internal node), read-only.")
      .def_property_readonly("depth",
                             [](const wyrl::Model& t) { return wyrl::ShapeOf(t).depth; })
      .def_readonly("num_leaves", &wyrl::Model::numLeaves)
      .def_readonly("dim", &wyrl::Model::dim)
      .def_readonly("lW", &wyrl::Model::lW)
      .def_readonly("lTheta", &wyrl::Model::lTheta)
      .def_readonly("lThetaPrime", &wyrl::Model::lThetaPrime)
      .def_readonly("sigma", &wyrl::Model::Sigma)
      .def_property_readonly("W",
                             [](py::object self) { return MatrixView(self, wyrl::Matrix::W); })
      .def_property_readonly("ThetaPrime",
                             [](py::object self) {
                               return MatrixView(self, wyrl::Matrix::ThetaPrime);
                             })
      .def_property_readonly("Theta",
                             [](py::object self) { return MatrixView(self, wyrl::Matrix::Theta); })
      .def(py::pickle(&ModelState, &ModelFromState))
      .def("__repr__", [](const wyrl::Model& t) {
        return "<wyrl Model depth " + std::to_string(wyrl::ShapeOf(t).depth) + ", dim " +
               std::to_string(t.dim) + ">";
      });

  m.def("settings_problem", &SettingsProblemText, py::arg("settings"), py::arg("n_points"),
        py::arg("dim"),
        "What is wrong with the settings for n_points points of dim values (the features and "
        "the constant 1), or an empty string.");
  m.def("fit", &Fit, py::arg("X"), py::arg("targets"), py::arg("settings"), py::arg("seed"),
        py::arg("n_threads"), py::arg("weights") = py::none(),
        "Trains settings.n_models trees per row of targets (labels +1/-1) on X, a 2-D float32 "
        "or float64 array or a CSR matrix, every task weighing sample i by weights[i] (None: "
        "1); returns a list of lists of Model.");
  m.def("fit_classes", &FitClasses, py::arg("X"), py::arg("classes"), py::arg("n_classes"),
        py::arg("settings"), py::arg("seed"), py::arg("n_threads"),
        py::arg("weights") = py::none(),
        "fit on the classes of the samples (int32, 0 .. n_classes - 1): one task for two "
        "classes (class 1 as +1), else one per class against the rest. Rows of float32 "
        "values one after another (C order, np.memmap and np.load(mmap_mode='r') too) are "
        "trained on where they lie, without a copy; other arrays are converted.");
  m.def("fit_rows", &FitRows, py::arg("X"), py::arg("labels"), py::arg("settings"),
        py::arg("seed"), py::arg("n_threads"), py::arg("weights") = py::none(),
        py::arg("mapped") = true, py::arg("stretch") = 16,
        "Trains settings.n_models trees on X, float32 rows in C order (np.load(mmap_mode='r') "
        "of a file larger than memory too), and labels (+1/-1), with the bits of fit: nothing "
        "is held per sample but the labels, the weights and the draws' order; with mapped the "
        "pages of a stretch of iterations' rows are touched ahead of them. Returns a list of "
        "Model.");
  m.def("fit_fetched", &FitFetched, py::arg("fetch"), py::arg("n_samples"),
        py::arg("n_features"), py::arg("weighted"), py::arg("settings"), py::arg("seed"),
        py::arg("n_threads"), py::arg("stretch") = 16, py::arg("request_rows") = 0,
        py::arg("in_flight") = 1,
        "Trains settings.n_models trees on n_samples samples whose rows fetch gives, with the "
        "bits of fit on the same rows and labels (+1/-1). fetch(indices), indices an int64 "
        "array of ascending, distinct sample indices, returns (rows, labels, weights): rows "
        "float32 of shape (len(indices), n_features), labels of +1 or -1, weights (one per "
        "row, 0 to 1e6) when weighted, else None; each may be a list of arrays instead, their "
        "rows one after another. It is called with the interpreter lock, "
        "on threads of the training's (the training itself runs without the lock), for the "
        "rows of a stretch of iterations ahead of those running, at most request_rows rows "
        "a call (0: a stretch's rows at once); with in_flight > 1 the rows of in_flight "
        "stretches are asked for at once, from as many threads, so that fetch must be "
        "thread-safe (the calls overlap where it releases the lock, waiting on I/O). An "
        "exception it raises stops the training and is raised here. Returns a list of Model.");
  m.def("decision", &Decision, py::arg("X"), py::arg("models"), py::arg("n_threads"),
        "Scores X with each list of models (their mean score); returns a float32 array of one "
        "row per list.");
  m.def("search", &SearchGrid, py::arg("X"), py::arg("classes"), py::arg("n_classes"),
        py::arg("depth"), py::arg("l"), py::arg("lW"), py::arg("lTheta"), py::arg("lThetaPrime"),
        py::arg("sigma"), py::arg("cv"), py::arg("max_iter"), py::arg("n_models"),
        py::arg("extensions"), py::arg("rungs"), py::arg("eta"), py::arg("finalists"),
        py::arg("seed"), py::arg("n_threads"),
        "Cross-validates the grid of the lists of value texts (lW, lTheta, lThetaPrime empty: "
        "l sets them) on X, whose samples are of the classes 0 .. n_classes - 1, as WYRLTune "
        "does: stratified cv folds, edge extension at the first rung, successive halving over "
        "max_iter. Returns a dict of settings (each value as (text, value)), iterations (of "
        "each rung), outcomes ([setting][rung]: accuracies in percent, mean, sd, "
        "milliseconds), rungs (their settings), ranking, best and best_rung.");
  m.def("out_of_fold_scores", &OutOfFoldScoresOf, py::arg("X"), py::arg("classes"),
        py::arg("n_classes"), py::arg("settings"), py::arg("seed"), py::arg("n_threads"),
        py::arg("weights") = py::none(),
        "The scores of the calibration's cross-validation: each sample of X (of the classes "
        "0 .. n_classes - 1) scored by the trees trained, as fit trains them (sample i "
        "weighing weights[i]; None: 1), on the stratified folds that do not hold it; a "
        "float32 array of one row per task.");
  m.def("calibrate", &CalibrateSigmoidsOf, py::arg("X"), py::arg("classes"),
        py::arg("n_classes"), py::arg("settings"), py::arg("seed"), py::arg("n_threads"),
        py::arg("weights") = py::none(),
        "Platt's sigmoids of each task, fitted to its out-of-fold scores (the folds trained "
        "with the weights, as out_of_fold_scores): (probA, probB), lists of one value per "
        "task, P(+1 | f) = 1 / (1 + exp(probA * f + probB)).");
  m.def("fit_sigmoid", &FitSigmoidOf, py::arg("scores"), py::arg("labels"),
        "Platt's sigmoid of the scores and their labels (above 0: +1): (A, B).");
  m.def("class_probabilities", &ClassProbabilitiesOf, py::arg("scores"), py::arg("probA"),
        py::arg("probB"),
        "The class probabilities of scores (one row per task, as decision returns them) by "
        "the sigmoids probA, probB: float64, one row per sample, one column per class.");
  m.def("read_model", &ReadModelFile, py::arg("path"), "Reads a model file of WYRLTrain.");
  m.def("write_text", &WriteTextFile, py::arg("path"), py::arg("text"),
        "Writes the text to the file whole or not at all.");
  m.def("write_model", &WriteModelFile, py::arg("path"), py::arg("model"),
        "Writes a model file as WYRLTrain writes it.");
}
