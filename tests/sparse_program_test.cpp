// WYRLTrain, WYRLPredict and WYRLTune on files of the sparse text format, as
// real processes: the models are those of the core's sparse points, models
// pass between the two formats, WYRLTune's final models are WYRLTrain's,
// and every error names its file and line. Each test runs in a scratch
// directory of its own on small generated files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ModelFiles.h"
#include "ProgramSupport.h"
#include "Random.h"
#include "Records.h"
#include "Runs.h"
#include "Scoring.h"
#include "SparseText.h"

#include <sys/stat.h>

namespace {

using wyrl_test::Lines;
using wyrl_test::ReadFile;
using wyrl_test::RunResult;
using wyrl_test::SplitLines;

const char kTrain[] = WYRL_TRAIN_EXE;
const char kPredict[] = WYRL_PREDICT_EXE;
const char kTune[] = WYRL_TUNE_EXE;
const char kConvert[] = WYRL_CONVERT_EXE;

// A two-class problem in the sparse format from a fixed generator: each
// point stores `stored` of `features` features, most from a block of its
// class, with values of a few digits; the largest index is features unless
// the generator never draws it.
void WriteSparse(const std::string& path, int numPoints, int features, int stored,
                 uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  uint64_t state = seed;
  auto below = [&state](int n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
  };
  for (int i = 0; i < numPoints; ++i) {
    const int label = below(2) ? 1 : -1;
    std::set<int> chosen;
    while (static_cast<int>(chosen.size()) < stored) {
      const int block = features / 2;
      chosen.insert(below(3) ? (label > 0 ? 0 : block) + below(block) : below(features));
    }
    out << (label > 0 ? "+1" : "-1");
    for (int f : chosen) out << " " << f + 1 << ":" << (1 + below(999)) / 1000.0;
    out << "\n";
  }
}

const int kFeatures = 60;
const Lines kSettings = {"-D", "2", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S", "1"};

Lines With(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The points of a sparse file over the given features, as the programs
// hold them.
wyrl::SparsePoints ReadPoints(const std::string& path, int features) {
  wyrl::SparseText text;
  EXPECT_TRUE(wyrl::ReadSparseText(path.c_str(), -1, text).ok());
  return wyrl::MakeSparsePoints(std::move(text), features);
}

class Scratch : public wyrl_test::ScratchDir {
 public:
  Scratch() : wyrl_test::ScratchDir("sparse") {
    WriteSparse(*this / "train.svm", 400, kFeatures, 8, 11);
    WriteSparse(*this / "test.svm", 200, kFeatures, 8, 12);
  }
  RunResult Run(const std::string& program, const Lines& args) const {
    return wyrl_test::ScratchDir::Run(program, args, "", true);
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name, std::ios::binary) << text;
  }
};

// The model files of WYRLTrain on a sparse file are those of the core's
// runs on the file's sparse points: over the largest index, or over -d
// features, the constant feature 1 last; the same bytes on every run.
TEST(SparseProgramTest, TrainsTheSparsePointsOfTheFile) {
  Scratch dir;
  const int largest = ReadPoints(dir / "train.svm", kFeatures).dim - 1;
  ASSERT_EQ(largest, kFeatures);
  for (const int features : {-1, kFeatures + 15}) {
    SCOPED_TRACE(features);
    Lines args = With(kSettings, {"-N", "2", "-I", "300"});
    if (features >= 0) args = With(args, {"-d", std::to_string(features)});
    const RunResult r = dir.Run(kTrain, With(args, {"train.svm", "m"}));
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.console);
    ASSERT_GE(r.console.size(), 12u);
    EXPECT_EQ(r.console[11], "Data Loading done. ");

    const wyrl::SparsePoints points =
        ReadPoints(dir / "train.svm", features >= 0 ? features : largest);
    const wyrl::DataSet<wyrl::SparsePoint> data = points.set();
    wyrl::Settings settings;
    settings.depth = 2;
    settings.lW = settings.lTheta = settings.lThetaPrime = 0.01f;
    settings.Sigma = 1.0f;
    settings.MaxIter = 300;
    settings.NRun = 2;
    std::vector<wyrl::RandomStream> streams =
        wyrl::RunStreams(settings, data.numPoints, data.dim, 1);
    for (int j = 0; j < 2; ++j) {
      double milliseconds;
      const wyrl::Model model = wyrl::TrainRun(data, settings, streams[j], &milliseconds, 1);
      const std::string expected = dir / ("core.model" + std::to_string(j + 1));
      ASSERT_TRUE(wyrl::WriteModel(expected.c_str(), model).ok());
      const std::string written = ReadFile(dir / ("m.model" + std::to_string(j + 1)));
      EXPECT_EQ(SplitLines(written).at(0),
                std::to_string(data.dim) + " 4");  // dim and numLeaves
      EXPECT_TRUE(written == ReadFile(expected)) << "model " << j + 1 << " differs from the core's";
    }
    const std::string first = ReadFile(dir / "m.model1");
    ASSERT_EQ(dir.Run(kTrain, With(args, {"train.svm", "m"})).exitCode, 0);
    EXPECT_TRUE(ReadFile(dir / "m.model1") == first) << "a second training differs";
  }
}

struct Scored {
  Lines lines;
  std::vector<float> scores;
};

Scored ReadOutput(const std::string& path) {
  Scored s;
  s.lines = SplitLines(ReadFile(path));
  for (const std::string& line : s.lines) {
    float score = 0;
    int label = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%f %d", &score, &label), 2) << line;
    s.scores.push_back(score);
  }
  return s;
}

std::string Formatted(float score) {
  char text[64];
  std::snprintf(text, sizeof text, "%f %d", static_cast<double>(score), score > 0 ? 1 : -1);
  return text;
}

// A model trained on either format scores either format. On a sparse file
// the scores are those of the core's sparse points over the model's
// features; the two formats add in different orders, so their scores agree
// to rounding.
TEST(SparseProgramTest, ModelsPassBetweenTheFormats) {
  Scratch dir;
  const std::string features = std::to_string(kFeatures + 4);
  for (const std::string name : {"train", "test"})
    ASSERT_EQ(dir.Run(kConvert, {"-d", features, name + ".svm", name + ".txt"}).exitCode, 0);
  const Lines args = With(kSettings, {"-I", "1000", "-d", features});
  ASSERT_EQ(dir.Run(kTrain, With(args, {"train.svm", "sparse"})).exitCode, 0);
  ASSERT_EQ(dir.Run(kTrain, With(args, {"train.txt", "dense"})).exitCode, 0);

  for (const std::string model : {"sparse", "dense"}) {
    SCOPED_TRACE(model);
    wyrl::Model read;
    ASSERT_TRUE(wyrl::ReadModel((dir / (model + ".model1")).c_str(), read).ok());
    ASSERT_EQ(read.dim, kFeatures + 5);
    Scored byFormat[2];
    for (int f = 0; f < 2; ++f) {
      const std::string test = f ? "test.txt" : "test.svm";
      const RunResult r = dir.Run(kPredict, {model, test});
      ASSERT_EQ(r.exitCode, 0) << test << ": " << ::testing::PrintToString(r.console);
      byFormat[f] = ReadOutput(dir / (model + ".output1"));
      ASSERT_EQ(byFormat[f].scores.size(), 200u);
    }
    // The sparse file's scores, bit for bit through the printed digits.
    wyrl::SparsePoints points = ReadPoints(dir / "test.svm", kFeatures);
    ASSERT_TRUE(wyrl::FitSparsePoints(points, read.dim - 1, "test.svm", "").ok());
    std::vector<float> scores(200);
    const int correct = wyrl::WYRLEvaluate(wyrl::ViewOf(read), points.set(), scores.data());
    EXPECT_GT(correct, 180) << "the classes are learnt, not guessed";
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(byFormat[0].lines[i], Formatted(scores[i])) << "point " << i;
      EXPECT_NEAR(byFormat[1].scores[i], byFormat[0].scores[i],
                  1e-5 * std::max(1.0f, std::fabs(byFormat[0].scores[i])))
          << "point " << i;
    }
  }
}

// A data file that reaches the programs through a FIFO, standard input or a
// process substitution, which can be read only once, trains the model and
// scores the output of the plain file, in either format; a sparse file
// whose first line is a label alone (a point whose features are all 0)
// among them.
TEST(SparseProgramTest, PipesAndFifosReadAsThePlainFile) {
  Scratch dir;
  std::string train = "-1 # every feature 0\n" + ReadFile(dir / "train.svm");
  dir.Write("train.svm", train);
  ASSERT_EQ(dir.Run(kConvert, {"train.svm", "train.txt"}).exitCode, 0);
  ASSERT_EQ(dir.Run(kConvert, {"-d", std::to_string(kFeatures), "test.svm", "test.txt"}).exitCode, 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The shell words before the program, for the data file, and after the
  // command, {} standing for the plain file.
  const struct {
    const char* what;
    std::string before, word, after;
  } sources[] = {
      {"a FIFO", "{ timeout 60 cat {} > fifo; } </dev/null >/dev/null 2>&1 & ", "fifo", ""},
      {"standard input", "", "/dev/stdin", " < {}"},
      {"a process substitution", "", "<(cat {})", ""},
  };
  const Lines trainArgs = With(kSettings, {"-I", "200"});
  for (const std::string format : {"svm", "txt"}) {
    SCOPED_TRACE(format);
    const std::string trainFile = "train." + format, testFile = "test." + format;
    ASSERT_EQ(dir.Run(kTrain, With(trainArgs, {trainFile, "plain"})).exitCode, 0);
    ASSERT_EQ(dir.Run(kPredict, {"plain", testFile}).exitCode, 0);
    const std::string model = ReadFile(dir / "plain.model1");
    const std::string output = ReadFile(dir / "plain.output1");
    ASSERT_FALSE(model.empty());
    for (const auto& source : sources) {
      SCOPED_TRACE(source.what);
      // Runs the program with the words before the data file, the data
      // file as the source gives it, and the words after it.
      auto run = [&](const std::string& program, const Lines& before, const std::string& data,
                     const Lines& after) {
        auto filled = [&](std::string text) {
          const size_t at = text.find("{}");
          return at == std::string::npos ? text : text.replace(at, 2, data);
        };
        std::string line = "cd " + wyrl_test::Quote((dir / "").string()) + " || exit 1; " +
                           filled(source.before) + "timeout 60 " + wyrl_test::Quote(program);
        for (const std::string& w : before) line += " " + wyrl_test::Quote(w);
        line += " " + filled(source.word);
        for (const std::string& w : after) line += " " + wyrl_test::Quote(w);
        line += filled(source.after) + " >/dev/null 2>&1";
        return std::system(("bash -c " + wyrl_test::Quote(line)).c_str());
      };
      ASSERT_EQ(run(kTrain, trainArgs, trainFile, {"piped"}), 0);
      EXPECT_TRUE(ReadFile(dir / "piped.model1") == model);
      ASSERT_EQ(run(kPredict, {"plain"}, testFile, {}), 0);
      EXPECT_TRUE(ReadFile(dir / "plain.output1") == output);
    }
  }
}

// WYRLTune reads a sparse file as WYRLTrain does: the command it prints
// (with -d when given) writes the same model as its final model.
TEST(SparseProgramTest, TunesOnSparseFilesAsTheTrainerTrains) {
  Scratch dir;
  const RunResult tuned = dir.Run(kTune, {"-D", "1,2", "-l", "0.01", "-S", "1", "-F", "3", "-I",
                                          "100", "-d", "70", "train.svm", "best"});
  ASSERT_EQ(tuned.exitCode, 0) << ::testing::PrintToString(tuned.console);
  std::string command;
  for (const std::string& line : tuned.console)
    if (line.rfind("WYRLTrain command : ", 0) == 0) command = line.substr(20);
  ASSERT_NE(command.find(" -d 70 train.svm best"), std::string::npos) << command;
  Lines words;
  for (size_t at = 0; at < command.size();) {
    const size_t space = command.find(' ', at);
    words.push_back(command.substr(at, space == std::string::npos ? space : space - at));
    at = space == std::string::npos ? command.size() : space + 1;
  }
  words.erase(words.begin());   // the program
  words.back() = "again";      // the model name
  ASSERT_EQ(dir.Run(kTrain, words).exitCode, 0);
  EXPECT_TRUE(ReadFile(dir / "again.model1") == ReadFile(dir / "best.model1"));
  EXPECT_EQ(SplitLines(ReadFile(dir / "best.model1")).at(0).substr(0, 3), "71 ");
}

// Scoring takes any label, as for a dense file: one line on standard error
// counts those that are not +1 or -1.
TEST(SparseProgramTest, ScoringTakesAnyLabelWithOneWarning) {
  Scratch dir;
  dir.Write("small.svm", "1 1:1 2:0.5\n-1 3:1\n");
  ASSERT_EQ(dir.Run(kTrain, With(kSettings, {"-I", "10", "-d", "4", "small.svm", "m4"})).exitCode, 0);
  dir.Write("unlabelled.svm", "0 1:1\n# a comment\n1 2:1\n2.5 4:1\n");
  const RunResult r = dir.wyrl_test::ScratchDir::Run(kPredict, {"m4", "unlabelled.svm"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors,
            "WYRLPredict: 2 of the 3 labels in unlabelled.svm are not +1 or -1; the accuracy "
            "counts the points whose score times label is positive.\n");
  EXPECT_EQ(SplitLines(ReadFile(dir / "m4.output1")).size(), 3u);
}

struct ErrorCase {
  std::string name;
  std::string program;
  std::string data;  // written to the file the arguments name, x.svm
  Lines args;
  int exitCode;
  std::string line;  // the program's last line
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SparseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SparseErrorTest, OneLineNamingTheFileAndLine) {
  const ErrorCase& c = GetParam();
  Scratch dir;
  dir.Write("x.svm", c.data);
  dir.Write("dense.txt", "2 2\n1 0.5 1\n-1 1 0\n");
  // A model over 4 features, for scoring.
  dir.Write("small.svm", "1 1:1 2:0.5\n-1 3:1\n");
  ASSERT_EQ(dir.Run(kTrain, With(kSettings, {"-I", "10", "-d", "4", "small.svm", "m4"})).exitCode, 0);
  const std::set<std::string> before = dir.Names();
  const RunResult r = dir.Run(c.program, c.args);
  EXPECT_EQ(r.exitCode, c.exitCode);
  ASSERT_FALSE(r.console.empty());
  EXPECT_EQ(r.console.back(), c.line);
  std::set<std::string> after = dir.Names();
  after.erase("Result.txt");  // created before the first model is read
  EXPECT_EQ(after, before) << "no model or output file is written";
}

const char kBadLine3[] = "1 1:1\n-1 2:1\n1 2:1 3\n";
const char kLabelTwoAlone[] = "2 1:1\n\n2 2:1\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseErrorTest,
    ::testing::Values(
        ErrorCase{"TrainMalformedLine", kTrain, kBadLine3, With(kSettings, {"x.svm"}), 1,
                  "Error in x.svm at line 3: \"3\" has no colon (index:value expected)"},
        ErrorCase{"TrainOneClassOtherThanPlusOrMinusOne", kTrain, kLabelTwoAlone,
                  With(kSettings, {"x.svm"}), 1,
                  "Training needs two classes at least: every label of x.svm is 2."},
        ErrorCase{"TrainOneClassWrittenInSeveralWays", kTrain, "+2 1:1\n# c\n2.0 1:1\n2e0 2:1\n",
                  With(kSettings, {"x.svm"}), 1,
                  "Training needs two classes at least: every label of x.svm is 2."},
        ErrorCase{"TrainLabelNotFinite", kTrain, "1 1:1\n-1 2:1\nnan 1:1\n",
                  With(kSettings, {"x.svm"}), 1,
                  "Error in x.svm at line 3: the label \"nan\" is not a finite number"},
        ErrorCase{"TrainValueWithADecimalComma", kTrain, "1 1:1\n-1 2:0,5\n",
                  With(kSettings, {"x.svm"}), 1,
                  "Error in x.svm at line 2: the value in \"2:0,5\" is not a finite number"},
        ErrorCase{"TrainIndexAboveDashD", kTrain, "1 1:1\n-1 7:1\n",
                  With(kSettings, {"-d", "5", "x.svm"}), 1,
                  "Error in x.svm at line 2: index 7 is above the 5 features given by -d"},
        ErrorCase{"TrainDashDNotACount", kTrain, "1 1:1\n", With(kSettings, {"-d", "x", "x.svm"}),
                  1, "Option -d must be a number of features (0 to 2147483646), not \"x\"."},
        ErrorCase{"TrainDashDAgainstADenseHeader", kTrain, "", With(kSettings, {"-d", "9", "dense.txt"}),
                  1, "Option -d gives 9 features but dense.txt declares 2 in its header."},
        ErrorCase{"PredictIndexBeyondTheModel", kPredict, "1 1:1 4:2\n# fine so far\n-1 2:1 9:1\n",
                  {"m4", "x.svm"}, 1,
                  "Error in x.svm at line 3: index 9 is above the 4 features of model file "
                  "m4.model1"},
        ErrorCase{"PredictMalformedLine", kPredict, "1 1:1\n-1 1:1 1:2\n", {"m4", "x.svm"}, 1,
                  "Error in x.svm at line 2: index 1 appears twice"},
        ErrorCase{"TuneMalformedLine", kTune, kBadLine3, {"-D", "1", "x.svm"}, 1,
                  "Error in x.svm at line 3: \"3\" has no colon (index:value expected)"},
        ErrorCase{"TuneOneClassOtherThanPlusOrMinusOne", kTune, kLabelTwoAlone,
                  {"-D", "1", "x.svm"}, 1,
                  "Training needs two classes at least: every label of x.svm is 2."}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

}  // namespace
