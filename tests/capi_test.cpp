// The C interface (wyrl_c.h) against the console programs, run as real
// processes: sets that WYRLTrain writes, scored and classified through the
// interface from files and from memory, dense and sparse rows, against
// WYRLPredict's output files and the evaluator's bits; trainings through
// the interface against WYRLTrain's files; and every call on bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ModelFiles.h"
#include "ProgramSupport.h"
#include "Runs.h"
#include "Scoring.h"
#include "TextOutput.h"
#include "wyrl_c.h"

namespace {

namespace fs = std::filesystem;
using namespace wyrl_test;

const std::string kTrain = WYRL_TRAIN_EXE;
const std::string kPredict = WYRL_PREDICT_EXE;

const int kPoints = 40;
const int kFeatures = 3;
// Dense rows in the tests lie kPad floats apart beyond their features.
const size_t kPad = 2;

// The points of the tests: values of three decimals (read back from text
// as the same floats), about a fifth of them 0, and labels of two or
// three classes by the region a point lies in.
struct Points {
  std::vector<float> values;  // kPoints rows of kFeatures
  std::vector<float> labels;
};

Points MakePoints(bool threeClasses) {
  Points p;
  unsigned state = 12345;
  for (int i = 0; i < kPoints * kFeatures; ++i) {
    state = state * 1103515245u + 12345u;
    const int draw = static_cast<int>((state >> 16) % 2001) - 1000;
    p.values.push_back(draw % 5 == 0 ? 0.0f : static_cast<float>(draw) / 1000.0f);
  }
  for (int i = 0; i < kPoints; ++i) {
    const float x = p.values[i * kFeatures], y = p.values[i * kFeatures + 1];
    p.labels.push_back(threeClasses ? static_cast<float>((x > 0) + (y > 0.3f))
                                    : (x * y > 0 ? 1.0f : -1.0f));
  }
  return p;
}

std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

std::string DenseText(const Points& p) {
  std::string text = std::to_string(kPoints) + " " + std::to_string(kFeatures) + "\n";
  for (int i = 0; i < kPoints; ++i) {
    text += Number(p.labels[i]);
    for (int j = 0; j < kFeatures; ++j) text += " " + Number(p.values[i * kFeatures + j]);
    text += "\n";
  }
  return text;
}

// The same points in the sparse format, and as compressed rows (0-based).
struct Compressed {
  std::vector<int64_t> indptr{0};
  std::vector<int32_t> indices;
  std::vector<float> values;
};

Compressed CompressedOf(const Points& p) {
  Compressed c;
  for (int i = 0; i < kPoints; ++i) {
    for (int j = 0; j < kFeatures; ++j)
      if (p.values[i * kFeatures + j] != 0) {
        c.indices.push_back(j);
        c.values.push_back(p.values[i * kFeatures + j]);
      }
    c.indptr.push_back(static_cast<int64_t>(c.indices.size()));
  }
  return c;
}

std::string SparseText(const Points& p, const Compressed& c) {
  std::string text;
  for (int i = 0; i < kPoints; ++i) {
    text += Number(p.labels[i]);
    for (int64_t e = c.indptr[i]; e < c.indptr[i + 1]; ++e)
      text += " " + std::to_string(c.indices[e] + 1) + ":" + Number(c.values[e]);
    text += "\n";
  }
  return text;
}

// The rows kPad floats apart, the gaps not a number: a call that reads
// past a row's features scores NaN.
std::vector<float> PaddedRows(const Points& p) {
  std::vector<float> rows(kPoints * (kFeatures + kPad), std::numeric_limits<float>::quiet_NaN());
  for (int i = 0; i < kPoints; ++i)
    std::copy(&p.values[i * kFeatures], &p.values[(i + 1) * kFeatures],
              &rows[i * (kFeatures + kPad)]);
  return rows;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// WyrlSet: a set owned by the test.
struct SetHandle {
  wyrl_model_set* set = nullptr;
  ~SetHandle() { wyrl_free(set); }
};

struct ApiCase {
  const char* name;
  int depth;
  int runs;
  bool threeClasses;
  bool sparse;  // the rows scored as compressed rows, against WYRLPredict on the sparse file
};

const ApiCase kCases[] = {
    {"D0OneRunDense", 0, 1, false, false},
    {"D3EnsembleDense", 3, 3, false, false},
    {"D3EnsembleSparse", 3, 3, false, true},
    {"D8ThreeClassesSparse", 8, 2, true, true},
    {"D3ThreeClassesDense", 3, 2, true, false},
};

class ApiScores : public ::testing::TestWithParam<ApiCase> {};

// Scores of the set's run (0: the mean of all) on the rows of the case.
std::vector<float> Scores(const wyrl_model_set* set, const ApiCase& c, const std::vector<float>& rows,
                          const Compressed& sparse, int numRows, int run, int tasks) {
  std::vector<float> scores(static_cast<size_t>(numRows) * tasks + 1, -7.0f);
  wyrl_error error;
  const wyrl_status status =
      c.sparse ? wyrl_score_csr(set, sparse.indptr.data(), sparse.indices.data(),
                                sparse.values.data(), numRows, run, 0, scores.data(), &error)
               : wyrl_score_dense(set, rows.data(), numRows, kFeatures, kFeatures + kPad, run, 0,
                                  scores.data(), &error);
  EXPECT_EQ(status, WYRL_OK) << error.message;
  EXPECT_EQ(scores.back(), -7.0f) << "written past the scores";
  scores.pop_back();
  return scores;
}

std::vector<double> Labels(const wyrl_model_set* set, const ApiCase& c,
                           const std::vector<float>& rows, const Compressed& sparse, int run) {
  std::vector<double> labels(kPoints);
  wyrl_error error;
  const wyrl_status status =
      c.sparse ? wyrl_predict_csr(set, sparse.indptr.data(), sparse.indices.data(),
                                  sparse.values.data(), kPoints, run, 0, labels.data(), &error)
               : wyrl_predict_dense(set, rows.data(), kPoints, kFeatures, kFeatures + kPad, run, 0,
                                    labels.data(), &error);
  EXPECT_EQ(status, WYRL_OK) << error.message;
  return labels;
}

std::string Fixed(float value) {
  char text[wyrl::kFormattedSize];
  return std::string(text, wyrl::FormatFixed(text, value));
}

// WYRLPredict's output file of these scores and labels: "score label" a
// line for -1 and +1, "class score ..." for a set of classes.
std::string OutputText(const std::vector<float>& scores, const std::vector<double>& labels,
                       int tasks, bool classes) {
  std::string text;
  for (int i = 0; i < kPoints; ++i) {
    if (classes) {
      text += std::to_string(static_cast<int>(labels[i]));
      for (int t = 0; t < tasks; ++t) text += " " + Fixed(scores[i * tasks + t]);
    } else {
      text += Fixed(scores[i]) + (labels[i] > 0 ? " 1" : " -1");
    }
    text += "\n";
  }
  return text;
}

TEST_P(ApiScores, AreWYRLPredictsFromFilesAndMemory) {
  const ApiCase& c = GetParam();
  ScratchDir dir("capi");
  const Points points = MakePoints(c.threeClasses);
  const Compressed sparse = CompressedOf(points);
  const std::vector<float> rows = PaddedRows(points);
  WriteText(dir / "data.dense", DenseText(points));
  WriteText(dir / "data.sparse", SparseText(points, sparse));
  const std::string runs = std::to_string(c.runs);
  ASSERT_EQ(dir.Run(kTrain, {"-D", std::to_string(c.depth), "-lW", "0.01", "-lT", "0.01", "-lP",
                             "0.01", "-S", "1", "-I", "200", "-N", runs, "data.dense", "m"})
                .exitCode,
            0);
  Lines predict = {"m", c.sparse ? "data.sparse" : "data.dense", "-N", runs};
  if (c.runs > 1) predict.insert(predict.end(), {"-E", "1"});
  ASSERT_EQ(dir.Run(kPredict, predict).exitCode, 0);

  SetHandle fromFiles, fromMemory;
  wyrl_error error;
  ASSERT_EQ(wyrl_load((dir / "m").c_str(), 0, &fromFiles.set, &error), WYRL_OK) << error.message;
  wyrl_info info;
  ASSERT_EQ(wyrl_get_info(fromFiles.set, &info, &error), WYRL_OK);
  EXPECT_EQ(info.features, kFeatures);
  EXPECT_EQ(info.depth, c.depth);
  EXPECT_EQ(info.classes, c.threeClasses ? 3 : 2);
  EXPECT_EQ(info.tasks, c.threeClasses ? 3 : 1);
  EXPECT_EQ(info.runs, c.runs);
  std::vector<double> classes(info.classes);
  ASSERT_EQ(wyrl_get_classes(fromFiles.set, classes.data(), info.classes, &error), WYRL_OK);
  EXPECT_EQ(classes.front(), c.threeClasses ? 0.0 : -1.0);

  // The same set from the bytes of its files.
  std::vector<std::string> texts;
  for (int t = 0; t < info.tasks; ++t)
    for (int j = 1; j <= c.runs; ++j)
      texts.push_back(ReadFile(dir / (c.threeClasses ? "m." + std::to_string(t) + ".model" + std::to_string(j)
                                                     : "m.model" + std::to_string(j))));
  std::vector<const char*> bytes;
  std::vector<size_t> sizes;
  for (const std::string& text : texts) {
    bytes.push_back(text.data());
    sizes.push_back(text.size());
  }
  const std::string description = ReadFile(dir / "m.json");
  ASSERT_EQ(wyrl_load_memory("m", c.threeClasses ? description.data() : nullptr, description.size(),
                             bytes.data(), sizes.data(), static_cast<int>(texts.size()),
                             &fromMemory.set, &error),
            WYRL_OK)
      << error.message;

  for (int run = c.runs > 1 ? 0 : 1; run <= c.runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::vector<float> scores =
        Scores(fromFiles.set, c, rows, sparse, kPoints, run, info.tasks);
    const std::vector<double> labels = Labels(fromFiles.set, c, rows, sparse, run);
    const std::string output = run == 0 ? "m.outputE" : "m.output" + std::to_string(run);
    EXPECT_EQ(OutputText(scores, labels, info.tasks, c.threeClasses), ReadFile(dir / output));
    const std::vector<float> again =
        Scores(fromMemory.set, c, rows, sparse, kPoints, run, info.tasks);
    EXPECT_EQ(0, std::memcmp(scores.data(), again.data(), scores.size() * sizeof(float)));
    // One row and none.
    const std::vector<float> one = Scores(fromFiles.set, c, rows, sparse, 1, run, info.tasks);
    EXPECT_EQ(0, std::memcmp(one.data(), scores.data(), one.size() * sizeof(float)));
    EXPECT_TRUE(Scores(fromFiles.set, c, rows, sparse, 0, run, info.tasks).empty());
    if (c.sparse || c.threeClasses) continue;
    // The evaluator's bits on the rows that WYRLPredict reads from the
    // dense file, the constant stored: a run's scores, or their mean.
    TextData data((dir / "data.dense").string());
    ASSERT_TRUE(data.ok());
    std::vector<std::vector<float>> runScores;
    std::vector<const float*> scoreRows;
    for (int j = run == 0 ? 1 : run; j <= (run == 0 ? c.runs : run); ++j) {
      wyrl::Model model;
      ASSERT_TRUE(wyrl::ReadModel((dir / ("m.model" + std::to_string(j))).c_str(), model).ok());
      runScores.emplace_back(kPoints);
      wyrl::WYRLEvaluate(wyrl::ViewOf(model), data.set(), runScores.back().data());
    }
    for (const std::vector<float>& r : runScores) scoreRows.push_back(r.data());
    std::vector<float> expected(kPoints);
    wyrl::EnsembleScores(scoreRows.data(), static_cast<int>(scoreRows.size()), data.set().labels,
                         kPoints, expected.data());
    EXPECT_EQ(0, std::memcmp(expected.data(), scores.data(), kPoints * sizeof(float)));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, ApiScores, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TrainCase {
  const char* name;
  bool threeClasses;
  int runs;
  int threads;
};

class ApiTraining : public ::testing::TestWithParam<TrainCase> {};

// A training through the interface saves the files that WYRLTrain writes
// from the same values and settings.
TEST_P(ApiTraining, SavesWYRLTrainsFiles) {
  const TrainCase& c = GetParam();
  ScratchDir dir("capi_train");
  const Points points = MakePoints(c.threeClasses);
  WriteText(dir / "data.dense", DenseText(points));
  const std::string runs = std::to_string(c.runs);
  ASSERT_EQ(dir.Run(kTrain, {"-D", "2", "-lW", "0.01", "-lT", "0.02", "-lP", "0.03", "-S", "2",
                             "-I", "150", "-N", runs, "data.dense", "console"})
                .exitCode,
            0);
  wyrl_settings settings;
  wyrl_default_settings(&settings);
  settings.depth = 2;
  settings.lW = 0.01f;
  settings.lTheta = 0.02f;
  settings.lThetaPrime = 0.03f;
  settings.sigma = 2.0f;
  settings.max_iter = 150;
  settings.runs = c.runs;
  const std::vector<float> rows = PaddedRows(points);
  SetHandle trained;
  wyrl_error error;
  ASSERT_EQ(wyrl_train_dense(rows.data(), points.labels.data(), kPoints, kFeatures,
                             kFeatures + kPad, &settings, c.threads, nullptr, nullptr,
                             &trained.set, &error),
            WYRL_OK)
      << error.message;
  ASSERT_EQ(wyrl_save(trained.set, (dir / "api").c_str(), &error), WYRL_OK) << error.message;
  std::set<std::string> console, api;
  for (const std::string& name : dir.Names()) {
    if (name.rfind("console.", 0) == 0) console.insert(name.substr(8));
    if (name.rfind("api.", 0) == 0) api.insert(name.substr(4));
  }
  EXPECT_EQ(console, api);
  for (const std::string& name : console) {
    std::string expected = ReadFile(dir / ("console." + name));
    const std::string actual = ReadFile(dir / ("api." + name));
    // The description names its model files.
    for (size_t at; (at = expected.find("\"console.")) != std::string::npos;)
      expected.replace(at, 9, "\"api.");
    EXPECT_EQ(expected, actual) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, ApiTraining,
                         ::testing::Values(TrainCase{"PlusMinusOne", false, 2, 0},
                                           TrainCase{"ThreeClassesOneThread", true, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

int StopAtOnce(void* asked) {
  ++*static_cast<int*>(asked);
  return 1;
}

TEST(ApiTraining, StopsWhenItsCallbackSaysSo) {
  const Points points = MakePoints(false);
  wyrl_settings settings;
  wyrl_default_settings(&settings);
  settings.max_iter = 100000000;
  int asked = 0;
  wyrl_model_set* set = nullptr;
  wyrl_error error;
  EXPECT_EQ(wyrl_train_dense(points.values.data(), points.labels.data(), kPoints, kFeatures,
                             kFeatures, &settings, 0, StopAtOnce, &asked, &set, &error),
            WYRL_CANCELLED);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(set, nullptr);
  EXPECT_NE(std::string(error.message), "");
}

// Every call on bad input: a status other than WYRL_OK and a message,
// never a crash (the sanitizer build runs these too).
TEST(ApiBadInput, EveryCallReturnsAStatusAndAMessage) {
  ScratchDir dir("capi_bad");
  const Points points = MakePoints(false);
  const Compressed sparse = CompressedOf(points);
  wyrl_settings settings;
  wyrl_default_settings(&settings);
  settings.depth = 1;
  settings.max_iter = 20;
  SetHandle good;
  ASSERT_EQ(wyrl_train_dense(points.values.data(), points.labels.data(), kPoints, kFeatures,
                             kFeatures, &settings, 1, nullptr, nullptr, &good.set, nullptr),
            WYRL_OK);
  ASSERT_EQ(wyrl_save(good.set, (dir / "good").c_str(), nullptr), WYRL_OK);
  const std::string model = ReadFile(dir / "good.model1");
  const wyrl_model_set* set = good.set;
  const float* rows = points.values.data();
  std::vector<float> out(kPoints);
  std::vector<double> labels(kPoints);
  double classes[2];
  wyrl_info info;
  wyrl_model_set* made = nullptr;
  const int64_t* ip = sparse.indptr.data();
  const int32_t* ix = sparse.indices.data();
  const float* vx = sparse.values.data();
  const std::vector<int32_t> tooLarge(sparse.indices.size(), kFeatures);
  const std::vector<int32_t> descending = [&] {
    std::vector<int32_t> d = sparse.indices;
    for (int i = 0; i < kPoints; ++i)
      if (ip[i + 1] - ip[i] >= 2) std::swap(d[ip[i]], d[ip[i] + 1]);
    return d;
  }();
  const std::vector<int64_t> negative(kPoints + 1, -1);
  const char* truncated[] = {model.data()};
  const size_t truncatedSize[] = {model.size() / 2};
  const size_t emptySize[] = {0};
  const char* twoModels[] = {model.data(), model.data()};
  const size_t twoSizes[] = {model.size(), model.size()};
  const std::string description = "{\"format\": 1}";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> nanRows = points.values;
  nanRows[5] = nan;
  std::vector<float> nanLabels = points.labels;
  nanLabels[3] = nan;
  wyrl_settings deep = settings;
  deep.depth = 31;
  wyrl_settings noRuns = settings;
  noRuns.runs = 0;
  const std::string missing = (dir / "missing").string();
  const std::string noFolder = (dir / "no" / "such" / "folder").string();

  struct BadCall {
    const char* name;
    wyrl_status expected;
    std::function<wyrl_status(wyrl_error*)> call;
  };
  const BadCall calls[] = {
      {"load: null base", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load(nullptr, 0, &made, e); }},
      {"load: null place", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load(missing.c_str(), 0, nullptr, e); }},
      {"load: no such file", WYRL_FILE_ERROR, [&](wyrl_error* e) { return wyrl_load(missing.c_str(), 0, &made, e); }},
      {"load: more runs than there are", WYRL_FILE_ERROR, [&](wyrl_error* e) { return wyrl_load((dir / "good").c_str(), 2, &made, e); }},
      {"load: negative runs", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load((dir / "good").c_str(), -1, &made, e); }},
      {"memory: truncated model", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load_memory("good", nullptr, 0, truncated, truncatedSize, 1, &made, e); }},
      {"memory: empty model", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load_memory("good", nullptr, 0, truncated, emptySize, 1, &made, e); }},
      {"memory: null models", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load_memory("good", nullptr, 0, nullptr, twoSizes, 1, &made, e); }},
      {"memory: no models", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load_memory("good", nullptr, 0, twoModels, twoSizes, 0, &made, e); }},
      {"memory: bad description", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load_memory("good", description.data(), description.size(), twoModels, twoSizes, 2, &made, e); }},
      {"memory: null place", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_load_memory("good", nullptr, 0, twoModels, twoSizes, 2, nullptr, e); }},
      {"info: null set", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_get_info(nullptr, &info, e); }},
      {"info: null record", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_get_info(set, nullptr, e); }},
      {"classes: null set", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_get_classes(nullptr, classes, 2, e); }},
      {"classes: null array", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_get_classes(set, nullptr, 2, e); }},
      {"classes: too little room", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_get_classes(set, classes, 1, e); }},
      {"dense: null set", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(nullptr, rows, kPoints, kFeatures, kFeatures, 0, 0, out.data(), e); }},
      {"dense: null rows", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(set, nullptr, kPoints, kFeatures, kFeatures, 0, 0, out.data(), e); }},
      {"dense: null scores", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(set, rows, kPoints, kFeatures, kFeatures, 0, 0, nullptr, e); }},
      {"dense: wrong dimension", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(set, rows, kPoints, kFeatures - 1, kFeatures, 0, 0, out.data(), e); }},
      {"dense: stride below the features", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(set, rows, kPoints, kFeatures, kFeatures - 1, 0, 0, out.data(), e); }},
      {"dense: negative rows", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(set, rows, -1, kFeatures, kFeatures, 0, 0, out.data(), e); }},
      {"dense: no such run", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(set, rows, kPoints, kFeatures, kFeatures, 2, 0, out.data(), e); }},
      {"dense: negative threads", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_dense(set, rows, kPoints, kFeatures, kFeatures, 0, -1, out.data(), e); }},
      {"predict dense: null labels", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_predict_dense(set, rows, kPoints, kFeatures, kFeatures, 0, 0, nullptr, e); }},
      {"csr: null set", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_csr(nullptr, ip, ix, vx, kPoints, 0, 0, out.data(), e); }},
      {"csr: null indptr", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_csr(set, nullptr, ix, vx, kPoints, 0, 0, out.data(), e); }},
      {"csr: null indices", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_csr(set, ip, nullptr, vx, kPoints, 0, 0, out.data(), e); }},
      {"csr: index beyond the features", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_csr(set, ip, tooLarge.data(), vx, kPoints, 0, 0, out.data(), e); }},
      {"csr: indices out of order", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_csr(set, ip, descending.data(), vx, kPoints, 0, 0, out.data(), e); }},
      {"csr: negative row starts", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_score_csr(set, negative.data(), ix, vx, kPoints, 0, 0, out.data(), e); }},
      {"predict csr: null labels", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_predict_csr(set, ip, ix, vx, kPoints, 0, 0, nullptr, e); }},
      {"train: null rows", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(nullptr, points.labels.data(), kPoints, kFeatures, kFeatures, &settings, 0, nullptr, nullptr, &made, e); }},
      {"train: null settings", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(rows, points.labels.data(), kPoints, kFeatures, kFeatures, nullptr, 0, nullptr, nullptr, &made, e); }},
      {"train: null place", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(rows, points.labels.data(), kPoints, kFeatures, kFeatures, &settings, 0, nullptr, nullptr, nullptr, e); }},
      {"train: depth 31", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(rows, points.labels.data(), kPoints, kFeatures, kFeatures, &deep, 0, nullptr, nullptr, &made, e); }},
      {"train: no runs", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(rows, points.labels.data(), kPoints, kFeatures, kFeatures, &noRuns, 0, nullptr, nullptr, &made, e); }},
      {"train: no points", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(rows, points.labels.data(), 0, kFeatures, kFeatures, &settings, 0, nullptr, nullptr, &made, e); }},
      {"train: a value not a number", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(nanRows.data(), points.labels.data(), kPoints, kFeatures, kFeatures, &settings, 0, nullptr, nullptr, &made, e); }},
      {"train: a label not a number", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_train_dense(rows, nanLabels.data(), kPoints, kFeatures, kFeatures, &settings, 0, nullptr, nullptr, &made, e); }},
      {"save: null set", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_save(nullptr, missing.c_str(), e); }},
      {"save: null base", WYRL_BAD_INPUT, [&](wyrl_error* e) { return wyrl_save(set, nullptr, e); }},
      {"save: no such folder", WYRL_FILE_ERROR, [&](wyrl_error* e) { return wyrl_save(set, noFolder.c_str(), e); }},
  };
  for (const BadCall& bad : calls) {
    SCOPED_TRACE(bad.name);
    wyrl_error error;
    std::memset(&error, 0, sizeof error);
    EXPECT_EQ(bad.call(&error), bad.expected) << error.message;
    EXPECT_EQ(error.status, bad.expected);
    EXPECT_GT(std::strlen(error.message), 0u);
    EXPECT_EQ(bad.call(nullptr), bad.expected);  // no error record
    EXPECT_EQ(made, nullptr);
  }
  wyrl_free(nullptr);
  EXPECT_STREQ(wyrl_status_text(WYRL_FILE_ERROR), "file error");
}

}  // namespace
