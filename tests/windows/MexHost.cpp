// The Windows test host of the sparse plug-ins: loads mexWYRLTrain.mexw64 and
// mexWYRLPredict.mexw64 as MATLAB would and calls their mexFunction with
// arrays of the stand-in libmx.dll, beside which it runs.
//
//   wyrl_mex_host check PLUGIN_DIR DATA_FILE
//       calls both plug-ins with sparse and dense arrays, good and bad, and
//       checks the results, the errors and what each call leaves behind;
//       prints a line per check and ends with status 0 when all passed.
//   wyrl_mex_host train PLUGIN_DIR CASE_FILE RESULT_FILE
//       trains on the case's points and starting parameters, scores the
//       points with the trained model, and writes the results' bits.
//   wyrl_mex_host rand SEED COUNT
//       prints the C runtime's first COUNT draws of rand() after srand(SEED).
//
// DATA_FILE is a text data file (header "numPoints numFeatures", then the
// label and the features of each point). The case and result files are
// whitespace-separated words: counts in decimal, floats and doubles as the
// hexadecimal words of their bits (see ReadCase and WriteResults).
#include <windows.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "StandIn.h"
#include "TreeShape.h"

namespace {

// ---- Arrays -----------------------------------------------------------------

// An array the host made, destroyed with its owner.
struct ArrayDeleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

Array Full(int classId, std::vector<size_t> dims, bool complex = false) {
  return Array(standInArray(classId, dims.size(), dims.data(), complex ? 1 : 0));
}

Array Singles(size_t rows, size_t columns, const std::vector<float>& values) {
  Array a = Full(mxSINGLE_CLASS, {rows, columns});
  if (!values.empty()) std::memcpy(mxGetPr(a.get()), values.data(), values.size() * sizeof(float));
  return a;
}

Array Scalar(double value) {
  Array a = Full(mxDOUBLE_CLASS, {1, 1});
  *mxGetPr(a.get()) = value;
  return a;
}

Array Text(const std::string& text) {
  Array a = Full(kCharClass, {1, text.size()});
  uint16_t* chars = reinterpret_cast<uint16_t*>(mxGetPr(a.get()));
  for (size_t i = 0; i < text.size(); ++i) chars[i] = static_cast<unsigned char>(text[i]);
  return a;
}

// Points in compressed columns, as MATLAB's sparse() keeps them: one column
// per point, the non-zero values only.
struct SparseColumns {
  size_t rows = 0;
  std::vector<uint64_t> starts{0};
  std::vector<uint64_t> indices;
  std::vector<double> values;
  size_t columns() const { return starts.size() - 1; }
};

Array Sparse(const SparseColumns& c, bool complex = false) {
  Array a(standInSparse(c.rows, c.columns(), c.values.size(), complex ? 1 : 0));
  std::memcpy(mxGetJc_730(a.get()), c.starts.data(), c.starts.size() * sizeof(uint64_t));
  if (!c.values.empty()) {
    std::memcpy(mxGetIr_730(a.get()), c.indices.data(), c.indices.size() * sizeof(uint64_t));
    std::memcpy(mxGetPr(a.get()), c.values.data(), c.values.size() * sizeof(double));
  }
  return a;
}

// The same points as a full double matrix.
Array DenseOf(const SparseColumns& c) {
  Array a = Full(mxDOUBLE_CLASS, {c.rows, c.columns()});
  double* v = mxGetPr(a.get());
  for (size_t j = 0; j < c.columns(); ++j)
    for (uint64_t k = c.starts[j]; k < c.starts[j + 1]; ++k) v[j * c.rows + c.indices[k]] = c.values[k];
  return a;
}

std::vector<float> FloatsOf(const mxArray* a) {
  const float* f = reinterpret_cast<const float*>(mxGetPr(a));
  const size_t n = mxGetM(a) * mxGetN(a);
  return n == 0 ? std::vector<float>() : std::vector<float>(f, f + n);
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// ---- Calls --------------------------------------------------------------------

// A slot value that no array has: slots the plug-in must not write keep it.
mxArray* const kUntouched = reinterpret_cast<mxArray*>(uintptr_t{0x5a5a5a50});
const int kSlots = 8;

// One call of a plug-in: its results (owned here), or the error it raised,
// and whether it kept to the slots it may write and left no array behind.
struct Call {
  bool raised = false;
  std::string identifier, message;
  std::vector<Array> results;
  std::string fault;  // empty when the call kept to the rules

  Call(MexFunction f, int nlhs, std::vector<const mxArray*> args) {
    mxArray* slots[kSlots];
    for (mxArray*& s : slots) s = kUntouched;
    const long before = standInLiveArrays();
    char id[256], text[4096];
    raised = standInCall(f, nlhs, slots, static_cast<int>(args.size()), args.data(), id, sizeof id,
                         text, sizeof text) != 0;
    identifier = id;
    message = text;
    // MATLAB lets a plug-in fill slot 0 even when no result was asked for.
    const int writable = raised ? 0 : (nlhs > 0 ? nlhs : 1);
    for (int k = 0; k < kSlots; ++k) {
      if (k >= writable) {
        if (slots[k] != kUntouched) fault = "slot " + std::to_string(k + 1) + " was written";
        continue;
      }
      if (slots[k] == kUntouched || slots[k] == nullptr) {
        if (k < nlhs) fault = "result " + std::to_string(k + 1) + " is missing";
        continue;
      }
      results.emplace_back(slots[k]);
    }
    const long left = standInLiveArrays() - before - static_cast<long>(results.size());
    if (left != 0) fault = std::to_string(left) + " arrays were left behind";
  }
};

// ---- Checks -------------------------------------------------------------------

int passed = 0, failed = 0;

void Report(const std::string& name, const std::string& problem) {
  if (problem.empty()) {
    ++passed;
    std::cout << "ok - " << name << std::endl;
  } else {
    ++failed;
    std::cout << "FAILED - " << name << ": " << problem << std::endl;
  }
}

std::string ShapeProblem(const mxArray* a, const char* what, int classId, size_t rows,
                         size_t columns) {
  if (standInClass(a) != classId || mxIsComplex(a) || mxIsSparse(a))
    return std::string(what) + " has the wrong class";
  if (mxGetM(a) != rows || mxGetN(a) != columns)
    return std::string(what) + " is " + std::to_string(mxGetM(a)) + " x " +
           std::to_string(mxGetN(a)) + ", not " + std::to_string(rows) + " x " +
           std::to_string(columns);
  return "";
}

struct Loaded {
  MexFunction train = nullptr;
  MexFunction predict = nullptr;
};

MexFunction Load(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name + ".mexw64";
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    std::cerr << "cannot load " << path << " (error " << GetLastError() << ")" << std::endl;
    std::exit(2);
  }
  FARPROC entry = GetProcAddress(module, "mexFunction");
  if (!entry) {
    std::cerr << path << " has no mexFunction" << std::endl;
    std::exit(2);
  }
  return reinterpret_cast<MexFunction>(reinterpret_cast<void*>(entry));
}

Loaded LoadBoth(const std::string& dir) { return Loaded{Load(dir, "mexWYRLTrain"), Load(dir, "mexWYRLPredict")}; }

// A text data file's points, with the constant feature 1 appended as the
// console programs do, in compressed columns.
bool ReadData(const std::string& fileName, SparseColumns& points, std::vector<float>& labels) {
  std::ifstream in(fileName);
  size_t count = 0, features = 0;
  if (!(in >> count >> features)) return false;
  points = SparseColumns();
  points.rows = features + 1;
  labels.clear();
  for (size_t i = 0; i < count; ++i) {
    double label;
    if (!(in >> label)) return false;
    labels.push_back(static_cast<float>(label));
    for (size_t j = 0; j <= features; ++j) {
      double v = 1.0;
      if (j < features && !(in >> v)) return false;
      // As the sparse build reads them: single-precision values.
      v = static_cast<float>(v);
      if (v != 0.0) {
        points.indices.push_back(j);
        points.values.push_back(v);
      }
    }
    points.starts.push_back(points.values.size());
  }
  return true;
}

// Starting parameters in [-1, 1] from a fixed sequence.
std::vector<float> Start(size_t count, unsigned salt) {
  std::vector<float> v(count);
  uint32_t state = 12345u + salt;
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

// The arguments of a training of depth 3 on the points, with names to
// replace one of them by.
struct TrainArguments {
  Array data, labels, Theta, W, ThetaPrime, lW, lTheta, lThetaPrime, Sigma, MaxIter;
  std::vector<const mxArray*> List() const {
    return {data.get(), labels.get(), Theta.get(), W.get(), ThetaPrime.get(),
            lW.get(),   lTheta.get(), lThetaPrime.get(), Sigma.get(), MaxIter.get()};
  }
};

TrainArguments MakeTrainArguments(const SparseColumns& points, const std::vector<float>& labels) {
  const size_t dim = points.rows;
  const wyrl::TreeShape tree = wyrl::TreeShape::OfDepth(3);
  const size_t nodes = tree.numNodes, internal = tree.numInternal;
  return TrainArguments{Sparse(points),
                        Singles(1, labels.size(), labels),
                        Singles(dim, internal, Start(dim * internal, 1)),
                        Singles(dim, nodes, Start(dim * nodes, 2)),
                        Singles(dim, nodes, Start(dim * nodes, 3)),
                        Scalar(0.01),
                        Scalar(0.01),
                        Scalar(0.01),
                        Scalar(1),
                        Scalar(2000)};
}

void CheckPlugIns(const std::string& dir, const std::string& dataFile) {
  const Loaded plugins = LoadBoth(dir);
  SparseColumns points;
  std::vector<float> labels;
  if (!ReadData(dataFile, points, labels)) {
    Report("read " + dataFile, "not a data file");
    return;
  }
  const size_t dim = points.rows, n = labels.size();
  const TrainArguments train = MakeTrainArguments(points, labels);

  // Training: four results of the documented classes and sizes; the same
  // bits from a second call.
  Call first(plugins.train, 4, train.List());
  std::string problem = first.raised ? "raised " + first.identifier + ": " + first.message
                                     : first.fault;
  if (problem.empty()) {
    problem = ShapeProblem(first.results[0].get(), "W", mxSINGLE_CLASS, dim, 15);
    if (problem.empty()) problem = ShapeProblem(first.results[1].get(), "Theta", mxSINGLE_CLASS, dim, 7);
    if (problem.empty())
      problem = ShapeProblem(first.results[2].get(), "ThetaPrime", mxSINGLE_CLASS, dim, 15);
    if (problem.empty()) problem = ShapeProblem(first.results[3].get(), "time", mxDOUBLE_CLASS, 1, 1);
    if (problem.empty() && !(*mxGetPr(first.results[3].get()) >= 0)) problem = "negative time";
    if (problem.empty() && SameBits(FloatsOf(first.results[0].get()), FloatsOf(train.W.get())))
      problem = "W was not trained";
  }
  Report("mexWYRLTrain trains W, Theta, ThetaPrime on sparse data and times it", problem);
  if (!problem.empty()) return;
  {
    Call again(plugins.train, 3, train.List());
    std::string p = again.raised ? "raised " + again.identifier : again.fault;
    for (int k = 0; p.empty() && k < 3; ++k)
      if (!SameBits(FloatsOf(again.results[k].get()), FloatsOf(first.results[k].get())))
        p = "result " + std::to_string(k + 1) + " differs";
    Report("mexWYRLTrain gives the same bits for the same arguments", p);
  }
  {
    Call one(plugins.train, 0, train.List());
    std::string p = one.raised ? "raised " + one.identifier : one.fault;
    if (p.empty() && (one.results.size() != 1 ||
                      !SameBits(FloatsOf(one.results[0].get()), FloatsOf(first.results[0].get()))))
      p = "not W alone";
    Report("mexWYRLTrain asked for no result fills slot 1 alone and leaves nothing behind", p);
  }

  auto with = [](std::vector<const mxArray*> args, size_t k, const mxArray* a) {
    args[k] = a;
    return args;
  };

  // Prediction with the trained model on the training points.
  Array Sigma = Scalar(1);
  const std::vector<const mxArray*> predictArgs = {
      train.data.get(), train.labels.get(), first.results[1].get(), first.results[0].get(),
      first.results[2].get(), Sigma.get()};
  {
    Call scored(plugins.predict, 3, predictArgs);
    std::string p = scored.raised ? "raised " + scored.identifier + ": " + scored.message : scored.fault;
    if (p.empty()) p = ShapeProblem(scored.results[0].get(), "correct", mxINT32_CLASS, 1, 1);
    if (p.empty()) p = ShapeProblem(scored.results[1].get(), "time", mxDOUBLE_CLASS, 1, 1);
    if (p.empty()) p = ShapeProblem(scored.results[2].get(), "scores", mxSINGLE_CLASS, n, 1);
    if (p.empty()) {
      const int32_t correct = *reinterpret_cast<const int32_t*>(mxGetPr(scored.results[0].get()));
      const std::vector<float> scores = FloatsOf(scored.results[2].get());
      int32_t counted = 0;
      for (size_t i = 0; i < n; ++i) counted += scores[i] * labels[i] > 0;
      if (correct != counted)
        p = "counted " + std::to_string(correct) + " correct, the scores say " + std::to_string(counted);
      else if (correct < static_cast<int32_t>(n * 9 / 10))
        p = "only " + std::to_string(correct) + " of " + std::to_string(n) + " correct";
    }
    Report("mexWYRLPredict scores the training points with the trained model", p);
  }
  {
    // A label other than +1 and -1 is scored with one warning.
    std::vector<float> unlabelled = labels;
    unlabelled[0] = 0.0f;
    Array zeroFirst = Singles(1, n, unlabelled);
    char id[256], text[4096];
    const long before = standInWarnings(id, sizeof id, text, sizeof text);
    Call scored(plugins.predict, 3, with(predictArgs, 1, zeroFirst.get()));
    const long warned = standInWarnings(id, sizeof id, text, sizeof text) - before;
    const std::string expected = "1 of the " + std::to_string(n) +
                                 " labels are not +1 or -1; the count of correct points counts the "
                                 "points whose score times label is positive.";
    std::string p = scored.raised ? "raised " + scored.identifier + ": " + scored.message : scored.fault;
    if (p.empty() && warned != 1) p = std::to_string(warned) + " warnings";
    if (p.empty() && std::string(id) != "WYRL:mexWYRLPredict:labels") p = "warning " + std::string(id);
    if (p.empty() && text != expected) p = "warning \"" + std::string(text) + "\"";
    Report("mexWYRLPredict scores a point labelled 0 with one warning", p);
  }

  // Bad arguments: an error with its identifier, no result delivered,
  // nothing left behind, and the host goes on.
  Array denseData = DenseOf(points);
  Array singleDense = Singles(dim, n, std::vector<float>(dim * n, 0.5f));
  Array complexData = Sparse(points, true);
  Array cube = Full(mxDOUBLE_CLASS, {dim, n, 2});
  Array shortLabels = Singles(1, n - 1, std::vector<float>(labels.begin(), labels.end() - 1));
  Array doubleLabels = Full(mxDOUBLE_CLASS, {1, n});
  std::vector<float> twoFirst = labels;
  twoFirst[0] = 2.0f;
  Array labelTwo = Singles(1, n, twoFirst);
  Array twoColumns = Singles(dim, 2, std::vector<float>(dim * 2, 0.0f));
  Array smallW = Singles(dim, 3, std::vector<float>(dim * 3, 0.0f));
  Array zero = Scalar(0);
  Array five = Scalar(5);
  Array word = Text("one");
  const std::vector<const mxArray*> good = train.List();
  std::vector<const mxArray*> nine = good;
  nine.pop_back();
  const struct {
    const char* name;
    MexFunction f;
    int nlhs;
    std::vector<const mxArray*> args;
    const char* identifier;
    const char* message;  // the whole message, or its start when it ends in "..."
  } rejections[] = {
      {"full data to the sparse training", plugins.train, 4, with(good, 0, denseData.get()),
       "WYRL:mexWYRLTrain:storageKind",
       "Compiled with SPARSE = 1 in include\\Utils but the input data is dense."},
      {"full data to the sparse prediction", plugins.predict, 3, with(predictArgs, 0, singleDense.get()),
       "WYRL:mexWYRLPredict:storageKind",
       "Compiled with SPARSE = 1 in include\\Utils but the input data is dense."},
      {"nine arguments", plugins.train, 4, nine, "WYRL:mexWYRLTrain:argumentCount",
       "Expected 10 arguments (data, labels, Theta, W, ThetaPrime, lW, lTheta, lThetaPrime, "
       "Sigma, MaxIter), got 9."},
      {"five results", plugins.train, 5, good, "WYRL:mexWYRLTrain:resultCount", "At most 4 results..."},
      {"four results", plugins.predict, 4, predictArgs, "WYRL:mexWYRLPredict:resultCount",
       "At most 3 results..."},
      {"complex sparse data", plugins.train, 4, with(good, 0, complexData.get()),
       "WYRL:mexWYRLTrain:data", "Argument 1 (data) must be real, not complex."},
      {"three-dimensional data", plugins.predict, 3, with(predictArgs, 0, cube.get()),
       "WYRL:mexWYRLPredict:data", "Argument 1 (data) must be a sparse matrix of class double..."},
      {"a label short", plugins.train, 4, with(good, 1, shortLabels.get()), "WYRL:mexWYRLTrain:labels",
       "Argument 2 (labels) must hold one label per column..."},
      {"a label of 2 for training", plugins.train, 4, with(good, 1, labelTwo.get()),
       "WYRL:mexWYRLTrain:labels",
       "Argument 2 (labels) must hold +1 or -1 for training; element 1 is 2."},
      {"double labels", plugins.predict, 3, with(predictArgs, 1, doubleLabels.get()),
       "WYRL:mexWYRLPredict:labels", "Argument 2 (labels) must be a real array of class single."},
      {"Theta of two columns", plugins.train, 4, with(good, 2, twoColumns.get()),
       "WYRL:mexWYRLTrain:parameter", "Argument 3 (Theta) must have 2^D - 1 columns..."},
      {"W too small", plugins.predict, 3, with(predictArgs, 3, smallW.get()),
       "WYRL:mexWYRLPredict:parameter", "Argument 4 (W) must hold at least..."},
      {"lW of 0", plugins.train, 4, with(good, 5, zero.get()), "WYRL:mexWYRLTrain:setting",
       "Argument 6 (lW) ..."},
      {"MaxIter of 5 for depth 3", plugins.train, 4, with(good, 9, five.get()),
       "WYRL:mexWYRLTrain:setting", "Argument 10 (MaxIter) ..."},
      {"Sigma as text", plugins.predict, 3, with(predictArgs, 5, word.get()),
       "WYRL:mexWYRLPredict:setting", "Argument 6 (Sigma) must be a real numeric scalar."},
  };
  for (const auto& r : rejections) {
    Call call(r.f, r.nlhs, r.args);
    std::string p = call.fault;
    const std::string expected = r.message;
    const bool prefix = expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0;
    if (!call.raised)
      p = "no error raised";
    else if (call.identifier != r.identifier)
      p = "identifier " + call.identifier + ", not " + r.identifier;
    else if (prefix ? call.message.compare(0, expected.size() - 3, expected, 0, expected.size() - 3) != 0
                    : call.message != expected)
      p = "message \"" + call.message + "\"";
    Report(std::string("rejects ") + r.name + " with " + r.identifier, p);
  }

  // After the errors the plug-ins still work, and each has locked itself so
  // that the host cannot unload its OpenMP runtime under its threads.
  {
    Call after(plugins.train, 3, good);
    std::string p = after.raised ? "raised " + after.identifier : after.fault;
    if (p.empty() && !SameBits(FloatsOf(after.results[0].get()), FloatsOf(first.results[0].get())))
      p = "W differs from the first call's";
    Report("mexWYRLTrain trains as before after the rejected calls", p);
  }
  Report("both plug-ins lock themselves on their first call",
         standInLocked(plugins.train) && standInLocked(plugins.predict) ? "" : "not locked");
}

// ---- Cases for the comparison with the core -----------------------------------

std::vector<std::string> Words(const std::string& fileName) {
  std::ifstream in(fileName);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

struct Reader {
  std::vector<std::string> words;
  size_t next = 0;
  bool ok = true;
  const std::string& Word() {
    static const std::string none;
    if (next >= words.size()) {
      ok = false;
      return none;
    }
    return words[next++];
  }
  uint64_t Count() { return std::strtoull(Word().c_str(), nullptr, 10); }
  uint64_t Hex() { return std::strtoull(Word().c_str(), nullptr, 16); }
  float Float() {
    const uint32_t bits = static_cast<uint32_t>(Hex());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  double Double() {
    const uint64_t bits = Hex();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  std::vector<float> Floats(size_t n) {
    std::vector<float> v(n);
    for (float& f : v) f = Float();
    return v;
  }
};

// A case: "dim numPoints stored", the column starts and row indices in
// decimal, the stored values (doubles), the labels, "thetaColumns", Theta0,
// W0, ThetaPrime0 (floats), lW lTheta lThetaPrime Sigma (doubles), MaxIter
// in decimal.
// Results: W, Theta, ThetaPrime (floats), then the correct count in decimal
// and the scores (floats).
int TrainCase(const std::string& dir, const std::string& caseFile, const std::string& resultFile) {
  Reader in{Words(caseFile)};
  SparseColumns points;
  points.rows = in.Count();
  const size_t n = in.Count(), stored = in.Count();
  points.starts.assign(n + 1, 0);
  for (uint64_t& s : points.starts) s = in.Count();
  points.indices.resize(stored);
  for (uint64_t& i : points.indices) i = in.Count();
  points.values.resize(stored);
  for (double& v : points.values) v = in.Double();
  const std::vector<float> labels = in.Floats(n);
  const size_t thetaColumns = in.Count(), dim = points.rows;
  const size_t nodes = wyrl::TreeShape::OfLeaves(static_cast<int>(thetaColumns + 1)).numNodes;
  TrainArguments args{Sparse(points), Singles(1, n, labels),
                      Singles(dim, thetaColumns, in.Floats(dim * thetaColumns)),
                      Singles(dim, nodes, in.Floats(dim * nodes)),
                      Singles(dim, nodes, in.Floats(dim * nodes)),
                      nullptr, nullptr, nullptr, nullptr, nullptr};
  args.lW = Scalar(in.Double());
  args.lTheta = Scalar(in.Double());
  args.lThetaPrime = Scalar(in.Double());
  const double Sigma = in.Double();
  args.Sigma = Scalar(Sigma);
  args.MaxIter = Scalar(static_cast<double>(in.Count()));
  if (!in.ok) {
    std::cerr << caseFile << " is not a whole case" << std::endl;
    return 2;
  }
  const Loaded plugins = LoadBoth(dir);
  Call trained(plugins.train, 3, args.List());
  if (trained.raised || !trained.fault.empty()) {
    std::cerr << "training: " << trained.identifier << " " << trained.message << trained.fault << std::endl;
    return 1;
  }
  Array sigma = Scalar(Sigma);
  Call scored(plugins.predict, 3,
              {args.data.get(), args.labels.get(), trained.results[1].get(), trained.results[0].get(),
               trained.results[2].get(), sigma.get()});
  if (scored.raised || !scored.fault.empty()) {
    std::cerr << "prediction: " << scored.identifier << " " << scored.message << scored.fault << std::endl;
    return 1;
  }
  std::ofstream out(resultFile);
  auto put = [&out](const std::vector<float>& values) {
    for (float f : values) {
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      char word[16];
      std::snprintf(word, sizeof word, "%08" PRIx32, bits);
      out << word << '\n';
    }
  };
  for (int k = 0; k < 3; ++k) put(FloatsOf(trained.results[k].get()));
  out << *reinterpret_cast<const int32_t*>(mxGetPr(scored.results[0].get())) << '\n';
  put(FloatsOf(scored.results[2].get()));
  return out ? 0 : 1;
}

int Usage() {
  std::cerr << "usage: wyrl_mex_host check PLUGIN_DIR DATA_FILE\n"
               "       wyrl_mex_host train PLUGIN_DIR CASE_FILE RESULT_FILE\n"
               "       wyrl_mex_host rand SEED COUNT"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "check") {
    CheckPlugIns(args[1], args[2]);
    std::cout << "wyrl_mex_host: " << passed << " checks passed, " << failed << " failed" << std::endl;
    return failed == 0 && passed > 0 ? 0 : 1;
  }
  if (args.size() == 4 && args[0] == "train") return TrainCase(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "rand") {
    std::srand(static_cast<unsigned>(std::strtoul(args[1].c_str(), nullptr, 10)));
    const long count = std::strtol(args[2].c_str(), nullptr, 10);
    for (long k = 0; k < count; ++k) std::cout << std::rand() << '\n';
    std::cout << "RAND_MAX " << RAND_MAX << std::endl;
    return 0;
  }
  return Usage();
}
