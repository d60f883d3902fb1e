// The C interface (wyrl_c.h) over the core: every call checks its
// arguments, runs the core's routines as the console programs run them and
// turns what they report into a status and the caller's error record.
// Nothing here outlives a call but the sets the caller holds.
#include "wyrl_c.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AtomicFile.h"
#include "ModelFiles.h"
#include "ModelSet.h"
#include "ArrayPoints.h"
#include "Readers.h"
#include "Records.h"
#include "Runs.h"
#include "Scoring.h"
#include "Status.h"
#include "Training.h"

using namespace wyrl;

// The set behind a handle: the models of every task, [task][run], all over
// the same values, and the description when the set has one.
struct wyrl_model_set {
  std::vector<std::vector<Model>> models;
  bool described = false;
  ModelSetDescription description;
  std::vector<double> classes;  // the description's, or -1 and +1
};

namespace {

// The seed of WYRLTrain's one stream, which its runs continue.
const unsigned kTrainingSeed = 1;

const WriteWords kSaveWords{"Error in opening file: ", "Error in opening file: "};

// A failure that a call returns: its status and its line.
struct Failure {
  wyrl_status status;
  std::string message;
};

[[noreturn]] void Fail(const std::string& message, wyrl_status status = WYRL_BAD_INPUT) {
  throw Failure{status, message};
}

wyrl_status StatusOf(StatusKind kind) {
  switch (kind) {
    case StatusKind::Ok: return WYRL_OK;
    case StatusKind::BadInput: return WYRL_BAD_INPUT;
    case StatusKind::CountMismatch: return WYRL_COUNT_MISMATCH;
    case StatusKind::FileError: return WYRL_FILE_ERROR;
    case StatusKind::OutOfMemory: return WYRL_OUT_OF_MEMORY;
  }
  return WYRL_BAD_INPUT;
}

// Throws a core call's failure, its system reason after its line.
void Check(const Status& status) {
  if (status.ok()) return;
  Fail(status.reason.empty() ? status.message : status.message + " (" + status.reason + ")",
       StatusOf(status.kind));
}

void Require(bool condition, const std::string& message) {
  if (!condition) Fail(message);
}

void Tell(wyrl_error* error, wyrl_status status, const std::string& message) {
  if (!error) return;
  error->status = status;
  const size_t length = std::min(message.size(), sizeof error->message - 1);
  std::memcpy(error->message, message.data(), length);
  error->message[length] = '\0';
}

// Runs a call's work and returns its status: every failure, and every
// exception of the core, ends as a status and a line, never past the C
// boundary.
template <typename Work>
wyrl_status Call(wyrl_error* error, Work work) {
  try {
    work();
    Tell(error, WYRL_OK, std::string());
    return WYRL_OK;
  } catch (const Failure& failure) {
    Tell(error, failure.status, failure.message);
    return failure.status;
  } catch (const Cancelled&) {
    Tell(error, WYRL_CANCELLED, "the training was stopped by its cancel callback");
    return WYRL_CANCELLED;
  } catch (const std::bad_alloc&) {
    Tell(error, WYRL_OUT_OF_MEMORY, "out of memory");
    return WYRL_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    Tell(error, WYRL_BAD_INPUT, e.what());
    return WYRL_BAD_INPUT;
  }
}

const wyrl_model_set& SetOf(const wyrl_model_set* set) {
  Require(set != nullptr, "the model set is null");
  return *set;
}

ThreadPolicy PolicyOf(int threads) {
  Require(threads >= 0, "threads must be 0 (as many as OpenMP allows) or more");
  return ThreadPolicy(threads, TeamMode::Adaptive);
}

int Features(const wyrl_model_set& set) { return set.models[0][0].dim - 1; }
int Runs(const wyrl_model_set& set) { return static_cast<int>(set.models[0].size()); }

// Hands a finished set to the caller.
void Give(std::unique_ptr<wyrl_model_set> made, wyrl_model_set** set) {
  *set = made.release();
}

// Every model of the set over the same values as the first, and the
// description's features where there is one.
void CheckModelsAgree(const wyrl_model_set& set, const std::vector<std::string>& names) {
  const Model& first = set.models[0][0];
  size_t k = 0;
  for (const std::vector<Model>& task : set.models)
    for (const Model& model : task) {
      if (model.dim != first.dim)
        Fail("model file " + names[k] + " has dim " + std::to_string(model.dim) +
             " but model file " + names[0] + " has dim " + std::to_string(first.dim));
      ++k;
    }
  if (set.described && set.description.featuresIn != first.dim - 1)
    Fail("the description is for " + std::to_string(set.description.featuresIn) +
         " features, but model file " + names[0] + " is for " + std::to_string(first.dim - 1) +
         ".");
}

// Keeps the first runs runs of a described set (0: all), its description
// saying so.
int TakeRuns(ModelSetDescription& description, int runs, const std::string& name) {
  if (runs == 0 || runs == description.numModels) return description.numModels;
  Require(runs <= description.numModels,
          "runs asks for " + std::to_string(runs) + " models but " + name + " records " +
              std::to_string(description.numModels) + " per class.");
  if (!description.files.empty()) {
    std::vector<ModelFileRecord> kept;
    for (int t = 0; t < description.Tasks(); ++t)
      for (int j = 0; j < runs; ++j)
        kept.push_back(description.files[static_cast<size_t>(t) * description.numModels + j]);
    description.files = std::move(kept);
  }
  description.numModels = runs;
  for (auto& member : description.params.members)
    if (member.first == "n_models") member.second = JsonNumber(runs, std::to_string(runs));
  return runs;
}

// The set of a description, or of runs without one: classes and tasks.
void StartSet(wyrl_model_set& set, int runs) {
  if (set.described) {
    set.classes = set.description.classes;
    set.models.assign(set.description.Tasks(), std::vector<Model>(runs));
  } else {
    set.classes = {-1.0, 1.0};
    set.models.assign(1, std::vector<Model>(runs));
  }
}

void Load(const char* base, int runs, wyrl_model_set** out) {
  Require(base != nullptr, "the base name is null");
  Require(out != nullptr, "the set's place is null");
  Require(runs >= 0, "runs must be 0 (all) or more");
  std::unique_ptr<wyrl_model_set> set(new wyrl_model_set);
  const std::string name = std::string(base) + ".json";
  FileIdentity identity;
  set->described = IdentityOf(name, identity);
  std::vector<std::string> names;
  if (set->described) {
    Check(ReadModelSetDescription(name, set->description));
    ModelSetDescription recorded = set->description;
    StartSet(*set, TakeRuns(set->description, runs, name));
    const int numClasses = static_cast<int>(set->classes.size());
    for (int t = 0; t < set->description.Tasks(); ++t)
      for (int j = 1; j <= set->description.numModels; ++j) {
        names.push_back(ModelFileName(base, numClasses, t, j));
        Check(CheckModelFile(recorded, name, static_cast<size_t>(t) * recorded.numModels + j - 1,
                             names.back()));
        Check(ReadModel(names.back().c_str(), set->models[t][j - 1]));
      }
  } else {
    for (int j = 1; runs == 0 || j <= runs; ++j) {
      const std::string file = std::string(base) + ".model" + std::to_string(j);
      if (runs == 0 && j > 1 && !IdentityOf(file, identity)) break;
      names.push_back(file);
    }
    StartSet(*set, static_cast<int>(names.size()));
    for (size_t j = 0; j < names.size(); ++j) Check(ReadModel(names[j].c_str(), set->models[0][j]));
  }
  CheckModelsAgree(*set, names);
  Give(std::move(set), out);
}

// Reads a model file's bytes held in memory.
void ReadModelText(const char* text, size_t size, const std::string& name, Model& model) {
  Require(text != nullptr, "the bytes of " + name + " are null");
  Require(size > 0, "Invalid model file " + name + ": it is empty");
  std::FILE* file = fmemopen(const_cast<char*>(text), size, "rb");
  if (!file) throw std::bad_alloc();
  LineReader reader(file);
  Check(ReadModel(reader, name.c_str(), model, ReadingPlan()));
}

void LoadMemory(const char* givenBase, const char* description, size_t descriptionSize,
                const char* const* models, const size_t* modelSizes, int numModels,
                wyrl_model_set** out) {
  Require(out != nullptr, "the set's place is null");
  Require(numModels > 0, "a set needs one model file or more");
  Require(models != nullptr && modelSizes != nullptr, "the model files' bytes are null");
  Require(givenBase != nullptr || description == nullptr,
          "a set with a description needs the base name it was saved as");
  std::unique_ptr<wyrl_model_set> set(new wyrl_model_set);
  const std::string base = givenBase ? givenBase : "memory";
  const std::string name = base + ".json";
  set->described = description != nullptr;
  std::vector<std::string> names;
  if (set->described) {
    Check(ParseModelSetDescription(name, description, description + descriptionSize,
                                   set->description));
    const int64_t expected = static_cast<int64_t>(set->description.Tasks()) *
                             set->description.numModels;
    if (expected != numModels)
      Fail(name + " records " + std::to_string(expected) + " model files, and " +
               std::to_string(numModels) + " are given",
           WYRL_COUNT_MISMATCH);
    names = ModelSetFileNames(base, static_cast<int>(set->description.classes.size()),
                              set->description.numModels);
    StartSet(*set, set->description.numModels);
  } else {
    for (int j = 1; j <= numModels; ++j) names.push_back(base + ".model" + std::to_string(j));
    StartSet(*set, numModels);
  }
  const int runs = Runs(*set);
  for (int k = 0; k < numModels; ++k) {
    if (set->described)
      Check(CheckModelText(set->description, name, k, names[k], models[k], modelSizes[k]));
    ReadModelText(models[k], modelSizes[k], names[k], set->models[k / runs][k % runs]);
  }
  CheckModelsAgree(*set, names);
  Give(std::move(set), out);
}

// The scores of every task on the points, [task][point]: run's models
// (from 1), or with run 0 the mean of all runs' scores, as WYRLPredict
// scores them.
template <typename Point>
std::vector<std::vector<float>> TaskScores(const wyrl_model_set& set, const DataSet<Point>& data,
                                           int run, const ThreadPolicy& threads) {
  const int first = run == 0 ? 0 : run - 1;
  const int last = run == 0 ? Runs(set) : run;
  std::vector<std::vector<float>> scores(set.models.size());
  for (size_t t = 0; t < set.models.size(); ++t) {
    std::vector<std::vector<float>> runScores;
    for (int j = first; j < last; ++j) {
      runScores.emplace_back(data.numPoints);
      WYRLEvaluate(ViewOf(set.models[t][j]), data, runScores.back().data(), threads);
    }
    if (runScores.size() == 1) {
      scores[t] = std::move(runScores[0]);
      continue;
    }
    std::vector<const float*> rows;
    for (const std::vector<float>& r : runScores) rows.push_back(r.data());
    scores[t].resize(data.numPoints);
    EnsembleScores(rows.data(), static_cast<int>(rows.size()), data.labels, data.numPoints,
                   scores[t].data());
  }
  return scores;
}

// The points of a call and what they are scored with.
struct Scoring {
  const wyrl_model_set* set;
  int numRows;
  int run;
  int threads;
};

void CheckScoring(const Scoring& call, const void* out) {
  const wyrl_model_set& set = SetOf(call.set);
  Require(call.numRows >= 0, "num_rows must not be negative");
  Require(out != nullptr || call.numRows == 0, "the output array is null");
  Require(call.run >= 0 && call.run <= Runs(set),
          "run must be 0 (the mean of all runs) or a run from 1 to " + std::to_string(Runs(set)));
}

// Scores or classifies the points: scores numRows * tasks floats, or labels
// numRows classes.
template <typename Point>
void Deliver(const Scoring& call, const std::vector<Point>& points, float* scores,
             double* labels) {
  const wyrl_model_set& set = *call.set;
  if (call.numRows == 0) return;
  const std::vector<float> ones(call.numRows, 1.0f);
  DataSet<Point> data;
  data.points = points.data();
  data.labels = ones.data();
  data.numPoints = call.numRows;
  data.dim = Features(set) + 1;
  const std::vector<std::vector<float>> taskScores =
      TaskScores(set, data, call.run, PolicyOf(call.threads));
  const size_t tasks = taskScores.size();
  if (scores) {
    for (int i = 0; i < call.numRows; ++i)
      for (size_t t = 0; t < tasks; ++t) scores[i * tasks + t] = taskScores[t][i];
    return;
  }
  std::vector<const float*> rows;
  for (const std::vector<float>& task : taskScores) rows.push_back(task.data());
  std::vector<int> predicted;
  ClassifyPoints(set.classes, rows, nullptr, call.numRows, predicted);
  for (int i = 0; i < call.numRows; ++i) labels[i] = set.classes[predicted[i]];
}

// Dense rows where they lie, the constant implied (FeatureRow).
void DenseRows(const Scoring& call, const float* rows, int numFeatures, size_t rowStride,
               float* scores, double* labels) {
  CheckScoring(call, scores ? static_cast<const void*>(scores) : labels);
  const int features = Features(*call.set);
  Require(numFeatures == features, "the rows have " + std::to_string(numFeatures) +
                                       " features, the set's models " +
                                       std::to_string(features));
  Require(rowStride >= static_cast<size_t>(numFeatures),
          "row_stride must be at least num_features");
  Require(rows != nullptr || call.numRows == 0, "the rows are null");
  std::vector<FeatureRow> points(call.numRows);
  for (int i = 0; i < call.numRows; ++i) points[i].features = rows + i * rowStride;
  Deliver(call, points, scores, labels);
}

// Compressed rows, copied into the core's sparse points with the constant
// at the index after the features.
void SparseRows(const Scoring& call, const int64_t* indptr, const int32_t* indices,
                const float* values, float* scores, double* labels) {
  CheckScoring(call, scores ? static_cast<const void*>(scores) : labels);
  Require(indptr != nullptr, "indptr is null");
  SparseArray array;
  array.indptr = indptr;
  array.wideIndptr = true;
  array.rows = call.numRows;
  array.columns = Features(*call.set);
  array.entries = indptr[call.numRows];
  array.indices = indices;
  array.values = values;
  Require(RowStartsValid(array),
          "indptr must start at 0 or more and never decrease");
  Require((indices != nullptr && values != nullptr) || array.entries == indptr[0],
          "the indices or values are null");
  PointBlock<SparsePoint> block;
  const unsigned faults = FillAll(array, block, PolicyOf(call.threads));
  Require(!(faults & kBadEntry),
          "a row holds an index that is negative, not above the one before it, or not below "
          "the set's " +
              std::to_string(array.columns) + " features");
  Deliver(call, block.points, scores, labels);
}

const char* SettingName(Field field) {
  switch (field) {
    case Field::Depth: return "depth ";
    case Field::lW: return "lW ";
    case Field::lTheta: return "lTheta ";
    case Field::lThetaPrime: return "lThetaPrime ";
    case Field::Sigma: return "sigma ";
    case Field::MaxIter: return "max_iter ";
    case Field::NRun: return "runs ";
    default: return "";
  }
}

// The set trained on the rows, as WYRLTrain trains a data file of them.
void Train(const float* rows, const float* labels, int numRows, int numFeatures, size_t rowStride,
           const wyrl_settings* given, int threads, wyrl_cancel_callback cancelCallback,
           void* cancelContext, wyrl_model_set** out) {
  Require(out != nullptr, "the set's place is null");
  Require(given != nullptr, "the settings are null");
  Require(rows != nullptr && labels != nullptr, "the rows or the labels are null");
  Require(numRows >= 0 && numFeatures >= 0, "num_rows and num_features must not be negative");
  Require(rowStride >= static_cast<size_t>(numFeatures),
          "row_stride must be at least num_features");
  Settings settings;
  settings.depth = given->depth;
  settings.lW = given->lW;
  settings.lTheta = given->lTheta;
  settings.lThetaPrime = given->lThetaPrime;
  settings.Sigma = given->sigma;
  settings.MaxIter = given->max_iter;
  settings.NRun = given->runs;
  const SettingsProblem problem = CheckSettings(settings, numRows, numFeatures + 1);
  Require(problem.ok(), SettingName(problem.field) + problem.text);
  Require(settings.NRun >= 1, "runs must be at least 1");
  for (int i = 0; i < numRows; ++i)
    Require(std::isfinite(labels[i]), "the label of row " + std::to_string(i) +
                                          " is not a finite number");
  const ThreadPolicy policy = PolicyOf(threads);

  DenseArray array;
  array.base = reinterpret_cast<const char*>(rows);
  array.rows = numRows;
  array.columns = numFeatures;
  array.rowStride = static_cast<std::ptrdiff_t>(rowStride * sizeof(float));
  array.columnStride = sizeof(float);
  PointBlock<DensePoint> block;
  Require(FillAll(array, block, policy) == kNoFault,
          "the rows hold a value that is not a finite number");
  DataSet<DensePoint> data;
  data.points = block.points.data();
  data.labels = labels;
  data.numPoints = numRows;
  data.dim = numFeatures + 1;

  std::unique_ptr<wyrl_model_set> set(new wyrl_model_set);
  const LabelClasses classes = ClassesOfLabels(labels, numRows);
  const int numClasses = static_cast<int>(classes.values.size());
  set->described = !PlusMinusOne(classes.values);
  std::vector<float> targets(labels, labels + numRows);
  if (set->described) {
    set->description = DescribeTraining(classes.values, settings, kTrainingSeed, numFeatures);
    targets = TaskTargets(classes.ofPoint.data(), numRows, numClasses);
  }
  // The callback is asked on the calling thread alone.
  const std::thread::id caller = std::this_thread::get_id();
  Cancellation cancel([&] {
    return cancelCallback && std::this_thread::get_id() == caller &&
           cancelCallback(cancelContext) != 0;
  });
  const int tasks = set->described ? set->description.Tasks() : 1;
  set->models = TrainTasks(data, targets.data(), tasks, settings, kTrainingSeed, nullptr, nullptr,
                           &cancel, policy);
  if (cancel.Stopped()) throw Cancelled();
  set->classes = set->described ? set->description.classes : std::vector<double>{-1.0, 1.0};
  Give(std::move(set), out);
}

void Save(const wyrl_model_set* given, const char* base) {
  const wyrl_model_set& set = SetOf(given);
  Require(base != nullptr, "the base name is null");
  if (set.described) {
    Check(WriteModelSet(base, set.description, set.models, kSaveWords));
    return;
  }
  std::vector<FileToWrite> files;
  for (size_t j = 0; j < set.models[0].size(); ++j) {
    const Model& model = set.models[0][j];
    files.push_back({std::string(base) + ".model" + std::to_string(j + 1),
                     [&model](std::FILE* file) { return WriteModelText(file, model); }});
  }
  Check(WriteFilesWhole(files, kSaveWords));
}

}  // namespace

extern "C" {

const char* wyrl_status_text(wyrl_status status) {
  switch (status) {
    case WYRL_OK: return "ok";
    case WYRL_BAD_INPUT: return "bad input";
    case WYRL_COUNT_MISMATCH: return "count mismatch";
    case WYRL_FILE_ERROR: return "file error";
    case WYRL_OUT_OF_MEMORY: return "out of memory";
    case WYRL_CANCELLED: return "cancelled";
  }
  return "unknown status";
}

wyrl_status wyrl_load(const char* base, int runs, wyrl_model_set** set, wyrl_error* error) {
  return Call(error, [&] { Load(base, runs, set); });
}

wyrl_status wyrl_load_memory(const char* base, const char* description, size_t description_size,
                             const char* const* models, const size_t* model_sizes, int num_models,
                             wyrl_model_set** set, wyrl_error* error) {
  return Call(error, [&] {
    LoadMemory(base, description, description_size, models, model_sizes, num_models, set);
  });
}

void wyrl_free(wyrl_model_set* set) { delete set; }

wyrl_status wyrl_get_info(const wyrl_model_set* set, wyrl_info* info, wyrl_error* error) {
  return Call(error, [&] {
    const wyrl_model_set& s = SetOf(set);
    Require(info != nullptr, "the info record is null");
    info->features = Features(s);
    info->depth = ShapeOf(s.models[0][0]).depth;
    info->classes = static_cast<int>(s.classes.size());
    info->tasks = static_cast<int>(s.models.size());
    info->runs = Runs(s);
  });
}

wyrl_status wyrl_get_classes(const wyrl_model_set* set, double* classes, int capacity,
                             wyrl_error* error) {
  return Call(error, [&] {
    const wyrl_model_set& s = SetOf(set);
    Require(classes != nullptr, "the classes array is null");
    Require(capacity >= static_cast<int>(s.classes.size()),
            "the classes array has room for " + std::to_string(capacity) + " of the " +
                std::to_string(s.classes.size()) + " classes");
    std::copy(s.classes.begin(), s.classes.end(), classes);
  });
}

wyrl_status wyrl_score_dense(const wyrl_model_set* set, const float* rows, int num_rows,
                             int num_features, size_t row_stride, int run, int threads,
                             float* scores, wyrl_error* error) {
  return Call(error, [&] {
    Require(scores != nullptr || num_rows == 0, "the scores array is null");
    DenseRows({set, num_rows, run, threads}, rows, num_features, row_stride, scores, nullptr);
  });
}

wyrl_status wyrl_score_csr(const wyrl_model_set* set, const int64_t* indptr,
                           const int32_t* indices, const float* values, int num_rows, int run,
                           int threads, float* scores, wyrl_error* error) {
  return Call(error, [&] {
    Require(scores != nullptr || num_rows == 0, "the scores array is null");
    SparseRows({set, num_rows, run, threads}, indptr, indices, values, scores, nullptr);
  });
}

wyrl_status wyrl_predict_dense(const wyrl_model_set* set, const float* rows, int num_rows,
                               int num_features, size_t row_stride, int run, int threads,
                               double* labels, wyrl_error* error) {
  return Call(error, [&] {
    Require(labels != nullptr || num_rows == 0, "the labels array is null");
    DenseRows({set, num_rows, run, threads}, rows, num_features, row_stride, nullptr, labels);
  });
}

wyrl_status wyrl_predict_csr(const wyrl_model_set* set, const int64_t* indptr,
                             const int32_t* indices, const float* values, int num_rows, int run,
                             int threads, double* labels, wyrl_error* error) {
  return Call(error, [&] {
    Require(labels != nullptr || num_rows == 0, "the labels array is null");
    SparseRows({set, num_rows, run, threads}, indptr, indices, values, nullptr, labels);
  });
}

void wyrl_default_settings(wyrl_settings* settings) {
  if (!settings) return;
  const Settings defaults;
  settings->depth = 3;
  settings->lW = settings->lTheta = settings->lThetaPrime = 0.01f;
  settings->sigma = 1.0f;
  settings->max_iter = defaults.MaxIter;
  settings->runs = defaults.NRun;
}

wyrl_status wyrl_train_dense(const float* rows, const float* labels, int num_rows,
                             int num_features, size_t row_stride, const wyrl_settings* settings,
                             int threads, wyrl_cancel_callback cancel, void* cancel_context,
                             wyrl_model_set** set, wyrl_error* error) {
  return Call(error, [&] {
    Train(rows, labels, num_rows, num_features, row_stride, settings, threads, cancel,
          cancel_context, set);
  });
}

wyrl_status wyrl_save(const wyrl_model_set* set, const char* base, wyrl_error* error) {
  return Call(error, [&] { Save(set, base); });
}

}  // extern "C"
