// WYRLTrain as a real process: command line, console lines, model files,
// rejections and exit statuses. Each test runs the program in a scratch
// directory of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ModelFiles.h"
#include "ProgramSupport.h"
#include "Random.h"
#include "Records.h"
#include "Scoring.h"
#include "Status.h"
#include "Training.h"

namespace fs = std::filesystem;

namespace {

using wyrl::kExitCountMismatch;
using wyrl::kExitFileError;
using wyrl::kExitOutOfMemory;
using wyrl_test::Lines;
using wyrl_test::TextData;
using wyrl_test::ReadFile;
using wyrl_test::SplitLines;

// The test process reads both directories itself, through copy_file and TextData. The program
// under test works on the copies placed in its scratch directory.
const std::string kFixtures = WYRL_FIXTURES;
const std::string kExamples = WYRL_EXAMPLES;

const Lines kUsage = {
    "WYRLTrain [Options] TrainingDataFile [ModelFile]",
    "",
    "Options:",
    "-D   : Depth of the WYRL tree.",
    "-lW  : \\lambdaW = regularizer for classifier parameter W  (try : 0.1, 0.01 or 0.001).",
    "-lT  : \\lambdatheta = regularizer for kernel parameter \\theta  (try : 0.1, 0.01 or 0.001).",
    "-lP  : \\lambdatheta' = regularizer for kernel parameters \\theta'  (try : 0.1, 0.01 or 0.001).",
    "-S   : \\sigma = parameter for sigmoid sharpness  (try : 1.0, 0.1 or 0.01).",
    "-N   : [Optional: default 1] Number of times to train WYRL with different random "
    "initializations.",
    "-I   : [Optional: default 15000] Number of passes through the dataset.",
    "-d   : [Optional: default the largest index] Number of features of a sparse "
    "TrainingDataFile (lines \"label index:value ...\"); a larger index is an error.",
    "-w   : [Optional: default 1] -wlabel weight: every point of that label weighs weight (0 to "
    "1e6) in training, for instance -w1 5 -w-1 0.5; several allowed.",
    "-b   : [Optional: default 0] 1: also fit the sigmoids of probability estimates (Platt "
    "scaling on 5 internal folds) and store them in ModelFile.json, for WYRLPredict -b 1.",
    "TrainingDataFile : File containing training data.",
    "ModelFile        : [Optional: default TrainingDataFile.model] Files containing the models "
    "learnt by WYRL. For example, given the command WYRLTrain -N 5 ... banana.train, WYRL will "
    "learn 5 different models and store them in banana.train.model1, ..., banana.train.model5.",
};

// Takes a by value, so the caller's list stays as it was and a braced list can be passed directly.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Read status together with exited: a 3 can be exit status 3 or signal 3, which is why the tests
// check both in one expectation.
struct Outcome {
  bool exited = false;
  int status = -1;  // exit status when exited, else the signal
  std::string out;
  std::string err;
  Lines lines;
};

// Follows the shell's convention that a process ended by a signal reports 128 plus the signal
// number: 143 becomes signal 15, SIGTERM. An exit status of 128 or more would therefore be taken
// for a signal, and a negative code also counts as not exited.
Outcome OutcomeOf(const wyrl_test::RunResult& r) {
  Outcome run;
  run.exited = r.exitCode >= 0 && r.exitCode < 128;
  run.status = run.exited ? r.exitCode : r.exitCode - 128;
  run.out = r.output;
  run.err = r.errors;
  run.lines = r.console;
  return run;
}

// Lets a failed expectation print the whole run with "<< run". Argument-dependent lookup finds it
// because it stands in the same namespace as Outcome.
std::ostream& operator<<(std::ostream& os, const Outcome& r) {
  return os << (r.exited ? "exit status " : "signal ") << r.status << ", output:\n" << r.out << r.err;
}

class TrainProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so they must end the name and the string must be
    // writable.
    std::string pattern = testing::TempDir() + "wyrl_train_XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    // Set only once the directory exists. If mkdtemp fails, the assertion leaves SetUp with root_
    // empty, and remove_all on an empty path deletes nothing.
    root_ = pattern;
    work_ = root_ / "work";
    fs::create_directory(work_);
    fs::copy_file(kFixtures + "/tiny.train", work_ / "tiny.train");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link to /dev/full
  // that one test makes is removed without touching the device.
  void TearDown() override { fs::remove_all(root_); }

  // Runs WYRLTrain in dir (the work directory by default), standard output
  // captured, standard error apart. A non-zero addressSpace limits the
  // program's virtual memory to that many bytes.
  Outcome Train(const Lines& args, const fs::path& dir = fs::path(), unsigned long long addressSpace = 0) {
    // ulimit -v counts in units of 1024 bytes, hence the division: 1 << 30 bytes become 1048576.
    // With "&&" the program does not start when the limit cannot be set.
    const std::string limit =
        addressSpace ? "ulimit -v " + std::to_string(addressSpace / 1024) + " &&" : "";
    // An empty path stands for work_, because a default argument cannot name a non-static member.
    return OutcomeOf(wyrl_test::RunProgram(dir.empty() ? work_ : dir, WYRL_TRAIN_EXE, args, limit));
  }

  // Names of the files in dir that look like model files.
  std::vector<std::string> ModelFiles(const fs::path& dir = fs::path()) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.empty() ? work_ : dir)) {
      const std::string name = entry.path().filename().string();
      // Matches ".model" anywhere in the name, so a temporary file such as big.model1.tmp, a
      // folder or a link counts as well. Tests that compare the exact list thereby also notice
      // leftovers.
      if (name.find(".model") != std::string::npos) names.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted to compare with fixed lists. The
    // order is that of plain strings: out.model10 would come before out.model2.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, work_;
};

// Every required option with a value, then the given words.
Lines Required(const Lines& more, const std::string& depth = "1") {
  // The extra words come last, and the program keeps the last value of a repeated option. A test
  // can therefore override a default by naming it again: "-lW", "0" replaces the 0.01 given here.
  // The depth has a parameter of its own.
  return Concat({"-D", depth, "-lW", "0.01", "-lT", "0.1", "-lP", "0.001", "-S", "1"}, more);
}

// True when line is label followed by a finite, non-negative number.
bool LabelAndTime(const std::string& line, const std::string& label) {
  // A line shorter than the label compares unequal and returns here, so the substr below cannot
  // start past the end.
  if (line.compare(0, label.size(), label) != 0) return false;
  const std::string value = line.substr(label.size());
  // strtod would also accept leading blanks, a sign, "nan" and "inf"; asking for a digit first
  // rules these out.
  if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return false;
  char* end = nullptr;
  const double time = std::strtod(value.c_str(), &end);
  // The end check refuses trailing text such as "0.5s", and isfinite refuses a number too large
  // for a double, which strtod turns into infinity.
  return *end == '\0' && std::isfinite(time) && time >= 0;
}

TEST_F(TrainProgramTest, UsageTextForAnIncompleteCommandLine) {
  // Without arguments the usage alone; otherwise a line naming what is
  // missing comes first.
  const struct {
    const char* what;
    Lines args;
    // Lines expected ahead of the usage text; empty when the usage stands alone.
    Lines before;
  } cases[] = {
      {"no arguments", {}, {}},
      {"ten arguments",
       {"-D", "1", "-lW", "1", "-lT", "1", "-S", "1", "tiny.train", "out"},
       {"Option -lP is missing: give the regularizer for ThetaPrime (try 0.1, 0.01 or 0.001)."}},
      {"missing depth",
       {"-lW", "1", "-lT", "1", "-lP", "1", "-S", "1", "-N", "1", "tiny.train"},
       {"Option -D is missing: give the depth of the tree (0 to 30)."}},
      {"missing Sigma",
       {"-D", "1", "-lW", "1", "-lT", "1", "-lP", "1", "-N", "1", "tiny.train"},
       {"Option -S is missing: give Sigma, the sharpness of the embeddings (try 1.0, 0.1 or 0.01)."}},
      {"option without a value",
       {"-D", "1", "-lW", "1", "-lT", "1", "-lP", "1", "-S", "1", "-N"},
       {"Option -N needs a value."}},
      {"no training file", Required({"-N", "1"}), {"TrainingDataFile is missing."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Train(c.args);
    EXPECT_TRUE(run.exited && run.status == 1) << run;
    // Compares the complete console, so an extra line, such as a second complaint, fails the test
    // too.
    EXPECT_EQ(run.lines, Concat(c.before, kUsage));
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_TRUE(ModelFiles().empty());
  }
}

// Every option value is read whole and in range; the line names the option.
TEST_F(TrainProgramTest, OptionValuesAreWholeNumbers) {
  // The numbers sit just past a limit. 2147483648 is one more than the largest 32-bit int, and
  // 1e39 exceeds the largest float, about 3.4e38. 1e-39 is still a finite float, but 1 / (1.414 *
  // 1e-39) is about 7e38 and overflows, so it gets a message of its own.
  const struct {
    Lines args;
    const char* line;
  } cases[] = {
      {Required({"-I", "2147483648", "tiny.train"}), "Option -I: \"2147483648\" is not an integer."},
      {Required({"-I", "abc", "tiny.train"}), "Option -I: \"abc\" is not an integer."},
      {Required({"-N", "1e9", "tiny.train"}), "Option -N: \"1e9\" is not an integer."},
      {Required({"tiny.train"}, "abc"), "Option -D: \"abc\" is not an integer."},
      {Required({"tiny.train"}, "2.7"), "Option -D: \"2.7\" is not an integer."},
      {Required({"-lW", "0,5", "tiny.train"}),
       "Option -lW: \"0,5\" is not a finite single-precision number."},
      {Required({"-S", "nan", "tiny.train"}),
       "Option -S: \"nan\" is not a finite single-precision number."},
      {Required({"-lT", "1e39", "tiny.train"}),
       "Option -lT: \"1e39\" is not a finite single-precision number."},
      {Required({"-lW", "1e-39", "tiny.train"}),
       "Option -lW is too small: its step size 1 / (sqrt(2) * value) overflows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome run = Train(c.args);
    EXPECT_TRUE(run.exited && run.status == 1) << run;
    EXPECT_EQ(run.lines, Lines{c.line});
    EXPECT_TRUE(ModelFiles().empty());
  }
  // What the command line defines on purpose stays: options known by their
  // prefix, a negative -I training nothing as 0 does, a leading '+'.
  const Outcome run = Train(Required({"-Iterations", "-5", "-Nruns", "+1", "tiny.train"}));
  EXPECT_TRUE(run.exited && run.status == 0) << run;
  EXPECT_EQ(ModelFiles(), (std::vector<std::string>{"tiny.train.model1"}));
}

TEST_F(TrainProgramTest, UnknownOptionsThenUsage) {
  // The bad option stands before the required ones in two cases and after them in the third, so it
  // must be reported wherever it appears. An unknown -l option prints one more empty line before
  // the usage than the others do.
  const struct {
    Lines args;
    Lines expected;
  } cases[] = {
      {Concat({"-x", "1"}, Required({"tiny.train"})), Concat({"Unknown option: x"}, kUsage)},
      {Concat({"-lx", "1"}, Required({"tiny.train"})), Concat({"Unknown option: -x", ""}, kUsage)},
      {Required({"-Q", "1", "tiny.train"}), Concat({"Unknown option: Q"}, kUsage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome run = Train(c.args);
    EXPECT_TRUE(run.exited && run.status == 1) << run;
    EXPECT_EQ(run.lines, c.expected);
    EXPECT_TRUE(ModelFiles().empty());
  }
}

TEST_F(TrainProgramTest, ParameterBlockRunLinesAndModelFiles) {
  const Outcome run = Train({"-D", "2", "-lW", "0.01", "-lT", "0.1", "-lP", "0.001", "-S", "1.5", "-N",
                         "2", "-I", "20", "tiny.train", "out"});
  ASSERT_TRUE(run.exited && run.status == 0) << run;
  EXPECT_EQ(run.err, "");
  // These 13 lines fill indexes 0 to 12. Each further index below counts on that: 13 is the time
  // of run 1, 14 and 15 belong to run 2, and 16 is the average. A line added to the block shifts
  // them all.
  const Lines head = {"Running WYRL with following parameters on tiny.train",
                      "D : 2",
                      "Sigma : 1.5",
                      "lW : 0.01",
                      "lThetaPrime : 0.001",
                      "lTheta : 0.1",
                      "NRun : 2",
                      "MaxIter : 20",
                      "DataFile : tiny.train",
                      "ModelFile : out.model",
                      "Loading Data",
                      "Data Loading done. ",
                      "Run : 1"};
  // Must be fatal: the iterator arithmetic and the indexes below would run past the end of a
  // shorter output.
  ASSERT_EQ(run.lines.size(), head.size() + 4);
  EXPECT_EQ(Lines(run.lines.begin(), run.lines.begin() + head.size()), head);
  EXPECT_TRUE(LabelAndTime(run.lines[13], "Training Time : ")) << run.lines[13];
  EXPECT_EQ(run.lines[14], "Run : 2");
  EXPECT_TRUE(LabelAndTime(run.lines[15], "Training Time : ")) << run.lines[15];
  EXPECT_TRUE(LabelAndTime(run.lines[16], "Average Training Time : ")) << run.lines[16];
  EXPECT_EQ(ModelFiles(), (std::vector<std::string>{"out.model1", "out.model2"}));

  // A depth-2 model over three values: header, scalars, 7 + 7 + 3 rows.
  const Lines model = SplitLines(ReadFile(work_ / "out.model1"));
  // A tree of depth d has 2^(d+1) - 1 nodes, 2^d - 1 of them internal. Two leading lines, two
  // matrices with a row per node and one with a row per internal node make 5 * 2^d - 1 lines: 19
  // for depth 2 and 9 for depth 1.
  ASSERT_EQ(model.size(), 19u);
  EXPECT_EQ(model[0], "3 4");
  // The order is lW, lThetaPrime, lTheta, Sigma, as in the printed block, while the command line
  // gave -lT before -lP. The four values differ, so a swap would show.
  EXPECT_EQ(model[1], "0.01 0.001 0.1 1.5");
}

TEST_F(TrainProgramTest, OptionsAndModelFileNames) {
  // The default model name drops the folder of the training file. The model of data/banana.train
  // must appear in the working directory, the one place ModelFiles looks, since it does not
  // descend into folders.
  fs::create_directory(work_ / "data");
  fs::copy_file(work_ / "tiny.train", work_ / "data" / "banana.train");
  const struct {
    const char* what;
    Lines args;
    Lines expectedLines;  // each must appear in the output
    // Must be written in sorted order, because it is compared with the sorted result of
    // ModelFiles.
    std::vector<std::string> files;
  } cases[] = {
      {"base name from the training file",
       Required({"-I", "10", "data/banana.train"}),
       {"Running WYRL with following parameters on data/banana.train", "DataFile : data/banana.train",
        "ModelFile : banana.train.model", "NRun : 1", "MaxIter : 10"},
       {"banana.train.model1"}},
      {"three runs",
       Required({"-N", "3", "-I", "10", "tiny.train", "out"}),
       {"Run : 1", "Run : 2", "Run : 3", "ModelFile : out.model"},
       {"out.model1", "out.model2", "out.model3"}},
      {"words after the model file are ignored",
       Required({"-I", "10", "tiny.train", "out", "-N", "3"}),
       {"NRun : 1", "Run : 1"},
       {"out.model1"}},
      {"depth 0 and the default of 15000 iterations",
       Required({"tiny.train"}, "0"),
       {"D : 0", "MaxIter : 15000"},
       {"tiny.train.model1"}},
      {"option word read by its first letter",
       {"-Depth", "3", "-lWx", "0.01", "-lTheta", "0.1", "-lP", "0.001", "-Sigma", "1", "-Iter", "10",
        "tiny.train"},
       {"D : 3", "MaxIter : 10", "lTheta : 0.1"},
       {"tiny.train.model1"}},
      {"last value wins, negative values by position",
       Required({"-S", "-0.5", "-I", "40", "-I", "10", "tiny.train"}),
       {"Sigma : -0.5", "MaxIter : 10"},
       {"tiny.train.model1"}},
      {"few iterations are fine for depth 0",
       Required({"-I", "5", "tiny.train"}, "0"),
       {"MaxIter : 5"},
       {"tiny.train.model1"}},
      {"no iterations", Required({"-I", "0", "tiny.train"}, "2"), {"MaxIter : 0"}, {"tiny.train.model1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Train(c.args);
    EXPECT_TRUE(run.exited && run.status == 0) << run;
    // Looks each line up anywhere in the output, so neither the order nor additional lines matter
    // here.
    for (const std::string& line : c.expectedLines)
      EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), line), run.lines.end()) << line << "\n" << run;
    EXPECT_EQ(ModelFiles(), c.files);
    // The cases share one directory, so each one clears its models for the next. Going by the
    // actual listing, not by c.files, also removes unexpected files, which would otherwise fail
    // the cases after it.
    for (const std::string& f : ModelFiles()) fs::remove(work_ / f);
  }
}

TEST_F(TrainProgramTest, NoRunsWritesNoModel) {
  const Outcome run = Train(Required({"-N", "0", "tiny.train"}));
  EXPECT_TRUE(run.exited && run.status == 0) << run;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[run.lines.size() - 2], "Data Loading done. ");
  // An average over no runs is NaN, and whether its sign is printed depends on the platform, so
  // both spellings pass.
  EXPECT_TRUE(run.lines.back() == "Average Training Time : nan" ||
              run.lines.back() == "Average Training Time : -nan")
      << run.lines.back();
  EXPECT_TRUE(ModelFiles().empty());
}

TEST_F(TrainProgramTest, RejectsUnusableSettingsBeforeTraining) {
  for (const char* f : {"empty.train", "bad_header.train", "zero_points.train"})
    fs::copy_file(kFixtures + "/" + f, work_ / f);
  // Depth 30 lies within the range that -D accepts but fails on size: a matrix with a row per node
  // has 2^31 - 1 rows, and three values in each exceed a 32-bit count.
  const struct {
    const char* what;
    Lines args;
    // Searched for as a part of the last line, so the wording of a message may change as long as
    // it still names the option, file or depth.
    const char* named;  // the last line names this
  } cases[] = {
      {"negative depth", Required({"tiny.train"}, "-1"), "-D"},
      {"depth above 30", Required({"tiny.train"}, "31"), "-D"},
      {"zero lW", Required({"-lW", "0", "tiny.train"}), "-lW"},
      {"lW not a number", Required({"-lW", "abc", "tiny.train"}), "-lW"},
      {"negative lT", Required({"-lT", "-0.5", "tiny.train"}), "-lT"},
      {"NaN lP", Required({"-lP", "nan", "tiny.train"}), "-lP"},
      {"too few iterations for a depth above 0", Required({"-I", "5", "tiny.train"}), "-I"},
      {"nine iterations", Required({"-I", "9", "tiny.train"}, "3"), "-I"},
      {"negative run count", Required({"-N", "-1", "tiny.train"}), "-N"},
      {"no header line", Required({"empty.train"}), "empty.train"},
      {"header without two counts", Required({"bad_header.train"}), "bad_header.train"},
      {"header of 0 points", Required({"zero_points.train"}), "zero_points.train"},
      {"matrices too large for 32-bit counts", Required({"tiny.train"}, "30"), "30"},
      {"matrices too large, depth 28", Required({"tiny.train"}, "28"), "28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Train(c.args);
    EXPECT_TRUE(run.exited && run.status != 0) << run;
    ASSERT_FALSE(run.lines.empty()) << run;
    EXPECT_NE(run.lines.back().find(c.named), std::string::npos) << run;
    // The absence of "Run : 1" shows that the setting was refused before the first run began,
    // which the exit status alone would not tell.
    EXPECT_EQ(std::find(run.lines.begin(), run.lines.end(), "Run : 1"), run.lines.end()) << run;
    EXPECT_TRUE(ModelFiles().empty());
  }
}

TEST_F(TrainProgramTest, WeightsOfLabels) {
  // -w1 1 -w-1 1 trains the bytes of no -w; a weight other than 1 others.
  const Outcome bare = Train(Required({"-I", "100", "tiny.train", "bare"}));
  ASSERT_TRUE(bare.exited && bare.status == 0) << bare;
  const struct {
    const char* what;
    Lines weights;
    bool sameModel;
  } cases[] = {
      {"weights of 1", {"-w1", "1", "-w-1", "1"}, true},
      {"one label weighed", {"-w-1", "0.5"}, false},
      {"both labels weighed", {"-w1", "5", "-w-1", "0.5"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Train(Required(Concat(c.weights, {"-I", "100", "tiny.train", "weighed"})));
    ASSERT_TRUE(run.exited && run.status == 0) << run;
    // The parameter block names each weight after MaxIter, in the order given.
    const auto maxIter = std::find(run.lines.begin(), run.lines.end(), "MaxIter : 100");
    ASSERT_NE(maxIter, run.lines.end());
    for (size_t w = 0; w < c.weights.size(); w += 2)
      EXPECT_EQ(*(maxIter + 1 + w / 2), "w" + c.weights[w].substr(2) + " : " + c.weights[w + 1]);
    EXPECT_EQ(ReadFile(work_ / "weighed.model1") == ReadFile(work_ / "bare.model1"), c.sameModel);
  }
}

TEST_F(TrainProgramTest, RefusesWeightsItCannotUse) {
  const struct {
    const char* what;
    Lines weights;
    const char* line;  // the last line
  } cases[] = {
      {"a label of no point", {"-w2", "3"}, "Option -w2: no point of tiny.train has the label 2."},
      {"a negative weight", {"-w1", "-3"},
       "Option -w1: the weight must be a number from 0 to 1e6, not -3."},
      {"a weight above 1e6", {"-w-1", "2e6"},
       "Option -w-1: the weight must be a number from 0 to 1e6, not 2e6."},
      {"a weight that is not a number", {"-w1", "abc"},
       "Option -w1: \"abc\" is not a finite single-precision number."},
      {"no label", {"-w", "3"}, "Option -w: \"\" is not a label (-wlabel weight, for instance -w1 5)."},
      {"a label twice", {"-w1", "2", "-w+1", "3"},
       "Option -w+1: the label +1 is already weighted by -w1."},
      {"every weight 0", {"-w1", "0", "-w-1", "0"},
       "Every weight is 0: at least one point must weigh more than 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Train(Required(Concat(c.weights, {"tiny.train"})));
    EXPECT_TRUE(run.exited && run.status == wyrl::kExitUsage) << run;
    ASSERT_FALSE(run.lines.empty()) << run;
    EXPECT_EQ(run.lines.back(), c.line) << run;
    EXPECT_TRUE(ModelFiles().empty());
  }
}

TEST_F(TrainProgramTest, DataFileErrors) {
  for (const char* f : {"short.train", "bad_line.train"}) fs::copy_file(kFixtures + "/" + f, work_ / f);
  std::ofstream(work_ / "zero_then_data.train") << "0 2\n1 0.5 0.5\n";
  // Labels of one class other than -1 or +1, or NaN, would train a model
  // that scores every point alike; training refuses them, the NaN named.
  fs::create_directory(work_ / "folder.train");
  std::ofstream(work_ / "two_two.train") << "2 1\n2 0.5\n2 0.25\n";
  std::ofstream(work_ / "nan.train") << "2 1\n1 0.5\nnan 0.25\n";
  std::ofstream(work_ / "word.train") << "2 1\n1 0.5\n-1 0,25\n";
  const struct {
    const char* file;
    int status;
    std::string lastLine;
  } cases[] = {
      {"nosuch.train", 3, "Error in Opening file: nosuch.train"},
      {"folder.train", 3, "Error in Opening file: folder.train (it is a folder)"},
      {"bad_line.train", 1, "Dimension Mismatch while reading data from file: bad_line.train at line number: 3"},
      {"short.train", 2, "Mismatch in total number of datapoints in file: short.train"},
      {"zero_then_data.train", 2, "Mismatch in total number of datapoints in file: zero_then_data.train"},
      {"two_two.train", 1, "Training needs two classes at least: every label of two_two.train is 2."},
      {"nan.train", 1, "Labels must be finite numbers for training: nan.train line 3 has the label "
                       "nan."},
      {"word.train", 1, "Not a number while reading data from file: word.train at line number: 3: "
                        "\"0,25\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome run = Train(Required({c.file}));
    EXPECT_TRUE(run.exited && run.status == c.status) << run;
    ASSERT_GE(run.lines.size(), 2u) << run;
    EXPECT_TRUE(run.lines[run.lines.size() - 2] == "Loading Data" ||
                run.lines[run.lines.size() - 2] == "Data Loading done. ")
        << run;
    EXPECT_EQ(run.lines.back(), c.lastLine);
    EXPECT_TRUE(ModelFiles().empty());
  }
}

TEST_F(TrainProgramTest, ModelFileThatCannotBeWritten) {
  {
    // The program does not create missing folders for its model files.
    const Outcome run = Train(Required({"-I", "10", "tiny.train", "nodir/out"}));
    EXPECT_TRUE(run.exited && run.status == 3) << run;
    EXPECT_EQ(run.lines.back(), "Error in opening file: nodir/out.model1 (No such file or directory)");
  }
  {
    // The second run's file is a full device: the first file stays complete.
    fs::create_symlink("/dev/full", work_ / "out.model2");
    const Outcome run = Train(Required({"-N", "3", "-I", "10", "tiny.train", "out"}));
    EXPECT_TRUE(run.exited && run.status == 3) << run;
    EXPECT_EQ(run.lines.back(), "Error in opening file: out.model2 (No space left on device)");
    // The first failed write ends the program; the third run must not start.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "Run : 3"), 0);
    // out.model2 is the link made above, still in place. The exact list also shows that no
    // temporary file stayed behind.
    EXPECT_EQ(ModelFiles(), (std::vector<std::string>{"out.model1", "out.model2"}));
    EXPECT_EQ(SplitLines(ReadFile(work_ / "out.model1")).size(), 9u);  // 5 * 2 - 1 lines
  }
}

// Every model file is checked before the training: it can be created, and
// it is not the training file.
TEST_F(TrainProgramTest, ModelFilesAreCheckedBeforeTraining) {
  // The training file carries the very name that model name "x" and run number 1 produce, so
  // training would destroy its own input.
  fs::copy_file(work_ / "tiny.train", work_ / "x.model1");
  const Outcome same = Train(Required({"x.model1", "x"}));
  EXPECT_TRUE(same.exited && same.status == 1) << same;
  // This one line is the whole output: the refusal comes even before the parameter block is
  // printed.
  EXPECT_EQ(same.lines, Lines{"ModelFile x.model1 would overwrite TrainingDataFile x.model1."});
  // It blocks the second of two models, so the check has to cover the files of later runs too,
  // before the first run starts.
  fs::create_directory(work_ / "out.model2");
  const Outcome folder = Train(Required({"-N", "2", "tiny.train", "out"}));
  EXPECT_TRUE(folder.exited && folder.status == 3) << folder;
  EXPECT_EQ(folder.lines, Lines{"Error in opening file: out.model2 (Is a directory)"});
  // out.model1 could have been created, yet it is missing here: checking a destination must not
  // leave an empty file behind.
  EXPECT_EQ(ModelFiles(), (std::vector<std::string>{"out.model2", "x.model1"}));
}

// Killed while it writes a large model, the program leaves the previous
// model file as it was and no temporary file.
TEST_F(TrainProgramTest, InterruptedWriteLeavesTheOldFile) {
  std::ofstream(work_ / "big.model1") << "the previous model\n";
  // Depth 18 over three values: about 40 MB of text, written after no
  // training at all, on one thread so that the write lasts long enough to
  // be interrupted (on every core it takes a few tens of milliseconds).
  std::string command = "cd " + wyrl_test::Quote(work_.string()) + " && { OMP_NUM_THREADS=1 " +
                        wyrl_test::Quote(WYRL_TRAIN_EXE);
  // The braces after "cd" make the program alone the background job, so $! is its process number.
  // The loop polls for the temporary file up to 2000 times at 5 ms, about ten seconds, and then
  // sends SIGTERM. The program's own status goes into a file.
  for (const std::string& word : Required({"-I", "0", "tiny.train", "big"}, "18"))
    command += " " + wyrl_test::Quote(word);
  command +=
      " >/dev/null & pid=$!; for i in $(seq 2000); do ls big.model1.tmp* >/dev/null 2>&1 && break; "
      "sleep 0.005; done; kill -TERM $pid; wait $pid; echo $? >status; }";
  // The script ends with an echo, so 0 says merely that the script ran through; how the program
  // ended is in the status file.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // 128 + 15. A program that had finished before the signal would have left 0 here, and the test
  // would have proved nothing about interruption.
  EXPECT_EQ(ReadFile(work_ / "status"), "143\n");  // ended by SIGTERM
  EXPECT_EQ(ReadFile(work_ / "big.model1"), "the previous model\n");
  // A leftover big.model1.tmp file would contain ".model" and so appear in this list.
  EXPECT_EQ(ModelFiles(), (std::vector<std::string>{"big.model1"}));
}

TEST_F(TrainProgramTest, LongFileNamesEndCleanly) {
  // Common file systems allow names of up to 255 bytes, so a name of 2000 cannot be opened or
  // created. It is tried as the training file and then as the model file.
  const std::string longName(2000, 'a');
  for (const Lines& args : {Required({longName}), Required({"tiny.train", longName})}) {
    const Outcome run = Train(args);
    // Any failing exit status passes, but an end by a signal, such as a crash on an overlong name,
    // does not.
    EXPECT_TRUE(run.exited && run.status != 0) << run;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ModelFiles().empty());
  }
}

TEST_F(TrainProgramTest, AllocationFailureIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#endif
  // Depth 26 over three values needs about 4 GB of parameters.
  const Outcome run = Train(Required({"-I", "10", "tiny.train"}, "26"), fs::path(), 1ull << 30);
  EXPECT_TRUE(run.exited && run.status != 0) << run;
  ASSERT_FALSE(run.lines.empty());
  // The failure belongs to the run itself: this depth passes the size check that turns away depth
  // 28 before any run.
  EXPECT_EQ(run.lines[run.lines.size() - 2], "Run : 1");
  EXPECT_NE(run.lines.back().find("memory"), std::string::npos) << run;
  EXPECT_TRUE(ModelFiles().empty());
}

// A header that declares gigabytes of values per point in a file of a few
// bytes gets the first line's mismatch, before a row of that size is made,
// even under a small address-space limit.
TEST_F(TrainProgramTest, HeaderClaimingGigabytesPerPointIsRefusedBeforeAllocating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#endif
  std::ofstream(work_ / "wide.train") << "3 826860942\n1 2 5 43 21\n";
  const Outcome run = Train(Required({"wide.train"}), fs::path(), 1ull << 30);
  EXPECT_TRUE(run.exited && run.status == 1) << run;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "Dimension Mismatch while reading data from file: wide.train at line number: 2");
}

// A model file that is a symbolic link: the link is kept and the file it
// names replaced, keeping its mode, except in a world-writable sticky
// folder (/tmp) where the link's owner is neither the caller nor the
// folder's owner: anyone may plant a link there, and the program refuses
// it as the kernel's protected_symlinks refuses to follow it.
TEST_F(TrainProgramTest, ModelFileBehindASymbolicLink) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  const uid_t other = 4321;
  const struct {
    const char* what;
    bool sticky;       // the link's folder is world-writable and sticky
    uid_t folderOwner;
    uid_t linkOwner;
    bool viaSecondLink;  // the link names a link of another user in a sticky folder
    bool followed;
  } cases[] = {
      {"another user's link in a plain folder", false, 0, other, false, true},
      {"another user's link in a sticky folder", true, 0, other, false, false},
      {"the caller's link in a sticky folder", true, 0, 0, false, true},
      {"the folder owner's link in a sticky folder", true, other, other, false, true},
      {"the caller's link to another user's link in a sticky folder", true, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = root_ / "shared", victim = root_ / "victim";
    fs::remove_all(dir);
    fs::create_directory(dir);
    ASSERT_EQ(chown(dir.c_str(), c.folderOwner, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.sticky ? 01777 : 0755), 0);
    std::ofstream(victim) << "private\n";
    ASSERT_EQ(chmod(victim.c_str(), 0640), 0);
    fs::path named = victim;
    if (c.viaSecondLink) {
      named = dir / "planted";
      fs::create_symlink(victim, named);
      ASSERT_EQ(lchown(named.c_str(), other, 0), 0);
    }
    fs::create_symlink(named, dir / "m.model1");
    ASSERT_EQ(lchown((dir / "m.model1").c_str(), c.linkOwner, 0), 0);

    const Outcome run = Train(Required({"-I", "10", "tiny.train", (dir / "m").string()}));
    EXPECT_TRUE(fs::is_symlink(dir / "m.model1"));
    struct stat status;
    ASSERT_EQ(stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(ModelFiles(dir), (std::vector<std::string>{"m.model1"}));
    if (c.followed) {
      EXPECT_TRUE(run.exited && run.status == 0) << run;
      EXPECT_EQ(SplitLines(ReadFile(victim)).size(), 9u) << "the model of depth 1";
    } else {
      EXPECT_TRUE(run.exited && run.status == kExitFileError) << run;
      EXPECT_EQ(run.lines, Lines{"Error in opening file: " + (dir / "m.model1").string() +
                                 " (a symbolic link that another user owns in a world-writable "
                                 "sticky folder is not followed)"});
      EXPECT_EQ(ReadFile(victim), "private\n");
    }
  }
}

// A new model file gets the mode that the umask gives; a replaced one
// keeps its own.
TEST_F(TrainProgramTest, ReplacedModelFileKeepsItsMode) {
  std::ofstream(work_ / "kept.model1") << "old\n";
  ASSERT_EQ(chmod((work_ / "kept.model1").c_str(), 0600), 0);
  for (const char* base : {"kept", "fresh"}) {
    const Outcome run = Train(Required({"-I", "10", "tiny.train", base}), work_);
    EXPECT_TRUE(run.exited && run.status == 0) << run;
  }
  const Outcome masked =
      OutcomeOf(wyrl_test::RunProgram(work_, WYRL_TRAIN_EXE, Required({"-I", "10", "tiny.train", "masked"}),
                                      "umask 027 &&"));
  EXPECT_TRUE(masked.exited && masked.status == 0) << masked;
  const struct {
    const char* file;
    unsigned mode;
  } cases[] = {{"kept.model1", 0600}, {"masked.model1", 0640}};
  for (const auto& c : cases) {
    struct stat status;
    ASSERT_EQ(stat((work_ / c.file).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode) << c.file;
  }
  EXPECT_NE(ReadFile(work_ / "kept.model1"), "old\n");
}

// Past the file size limit (ulimit -f) a write fails with "File too large":
// reported as the failed write it is, status 3, the previous file kept and
// no temporary file left, rather than the program ended by SIGXFSZ.
TEST_F(TrainProgramTest, FileSizeLimitIsAFailedWrite) {
  std::ofstream(work_ / "big.model1") << "the previous model\n";
  // 300 points for a test file, whose output lines pass 2 KB.
  std::ofstream test(work_ / "t.txt");
  test << "300 2\n";
  for (int i = 0; i < 300; ++i) test << (i % 2 ? "1 " : "-1 ") << i << " 0.5\n";
  test.close();
  ASSERT_EQ(Train(Required({"-I", "10", "tiny.train", "small"})).status, 0);
  const struct {
    const char* program;
    Lines args;
    std::string line;
    const char* kept;
  } cases[] = {
      {WYRL_TRAIN_EXE, Required({"-I", "0", "tiny.train", "big"}, "8"),
       "Error in opening file: big.model1 (File too large)", "big.model1"},
      {WYRL_PREDICT_EXE, {"small", "t.txt"},
       "Error in writing output file: small.output1 (File too large)", "small.model1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::set<std::string> before = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(work_)) names.insert(e.path().filename().string());
      return names;
    }();
    const std::string kept = ReadFile(work_ / c.kept);
    const Outcome run = OutcomeOf(wyrl_test::RunProgram(work_, c.program, c.args, "ulimit -f 2 &&"));
    EXPECT_TRUE(run.exited && run.status == kExitFileError) << run;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), c.line);
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(work_)) after.insert(e.path().filename().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadFile(work_ / c.kept), kept);
  }
}

// A model name as long as a folder entry allows, less its ".model1", is
// written: the temporary file's name is cut to fit beside it.
TEST_F(TrainProgramTest, LongestModelNameIsWritten) {
  for (const size_t length : {240u, 248u}) {
    const std::string base(length, 'm');
    const Outcome run = Train(Required({"-I", "10", "tiny.train", base}));
    EXPECT_TRUE(run.exited && run.status == 0) << run;
    EXPECT_EQ(ModelFiles(), (std::vector<std::string>{base + ".model1"}));
    fs::remove(work_ / (base + ".model1"));
  }
}

// A program whose standard output cannot be written (/dev/full) has not
// done its work whole: status 3 and a line on standard error, its files
// written as ever.
TEST_F(TrainProgramTest, EveryProgramFailsWhenStandardOutputCannotBeWritten) {
  std::ofstream(work_ / "s.svm") << "1 1:2\n-1 2:1\n";
  const struct {
    const char* program;
    Lines args;
    const char* written;
  } cases[] = {
      {WYRL_TRAIN_EXE, Required({"-I", "10", "tiny.train", "m"}), "m.model1"},
      {WYRL_PREDICT_EXE, {"m", "tiny.train"}, "m.output1"},
      {WYRL_TUNE_EXE, {"-D", "0", "-l", "0.1", "-S", "1", "-F", "2", "-I", "10", "tiny.train", "t"},
       "t.model1"},
      {WYRL_TUNE_EXE, {"-h"}, nullptr},
      {WYRL_CONVERT_EXE, {"s.svm", "s.txt"}, "s.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
    std::string command = "cd " + wyrl_test::Quote(work_.string()) + " && " + wyrl_test::Quote(c.program);
    for (const std::string& a : c.args) command += " " + wyrl_test::Quote(a);
    command += " >/dev/full 2>" + wyrl_test::Quote((root_ / "errors").string());
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitFileError);
    EXPECT_EQ(ReadFile(root_ / "errors"), "Error in writing standard output\n");
    if (c.written) {
      EXPECT_TRUE(fs::exists(work_ / c.written)) << c.written;
    }
  }
}

// A tree too deep for 32-bit counts is told with the data's real number of
// values per point, or, when no data could hold it, as too deep whatever
// the data; before the data is read, the trainer and the search say the
// latter rather than a count of one value.
TEST_F(TrainProgramTest, TooDeepATreeNamesTheRealValuesPerPoint) {
  std::ofstream(work_ / "s.svm") << "1 1:1\n-1 2:1\n";
  const struct {
    const char* program;
    Lines args;
    std::string line;
  } cases[] = {
      {WYRL_TRAIN_EXE, Required({"tiny.train"}, "30"),
       "A tree of depth 30 has more parameters than 32-bit counts hold, whatever the number of "
       "values per point."},
      {WYRL_TUNE_EXE, {"-D", "1,29", "tiny.train"},
       "Grid value -D 29 rejected: A tree of depth 29 has more parameters than 32-bit counts "
       "hold, whatever the number of values per point."},
      {WYRL_TRAIN_EXE, Required({"-d", "200000", "s.svm"}, "14"),
       "A tree of depth 14 over 200001 values per point has more parameters than 32-bit counts "
       "hold."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome run = OutcomeOf(wyrl_test::RunProgram(work_, c.program, c.args));
    EXPECT_TRUE(run.exited && run.status == 1) << run;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), c.line);
    EXPECT_TRUE(ModelFiles().empty());
  }
}

// Degenerate models still train, score and write as ever (stored files
// rely on them), with a line on standard error: a Sigma of 0 in single
// precision makes every score 0; parameters or scores that are not finite
// are counted.
TEST_F(TrainProgramTest, DegenerateModelsAndScoresAreToldOnStandardError) {
  std::ofstream(work_ / "huge.train") << "4 2\n1 1e30 1e30\n-1 -1e30 1e30\n1 1e30 -1e30\n-1 1 1\n";
  std::ofstream(work_ / "huge.test") << "2 2\n1 3e38 3e38\n-1 1 1\n";
  // Depth 0 over three values, its first weight NaN.
  std::ofstream(work_ / "nan.model1") << "3 1\n0.1 0.1 0.1 1\nnan 1 1\n1 1 1\n";
  std::ofstream(work_ / "one.model1") << "3 1\n0.1 0.1 0.1 1\n1 1 1\n1 1 1\n";
  const struct {
    const char* what;
    const char* program;
    Lines args;
    std::string errors;
  } cases[] = {
      {"Sigma 0", WYRL_TRAIN_EXE,
       {"-D", "1", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "0", "-I", "10", "tiny.train", "z"},
       "WYRLTrain: with Sigma 0 (-S 0) every score of the models will be 0.\n"},
      {"a Sigma that is 0 as a float", WYRL_TRAIN_EXE,
       {"-D", "1", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1e-50", "-I", "10", "tiny.train", "z"},
       "WYRLTrain: with Sigma 0 (-S 1e-50) every score of the models will be 0.\n"},
      {"Sigma 0 in a search", WYRL_TUNE_EXE,
       {"-D", "1", "-l", "0.1", "-S", "0,1", "-F", "2", "-I", "10", "tiny.train"},
       "WYRLTune: with Sigma 0 (-S 0) every score of its settings will be 0.\n"},
      {"a training that overflows", WYRL_TRAIN_EXE,
       {"-D", "1", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "-I", "20", "huge.train", "h"},
       "WYRLTrain: 2 of the parameters in h.model1 are not finite; its scores will not be either.\n"},
      {"a model of a NaN weight", WYRL_PREDICT_EXE, {"nan", "tiny.train", "-E", "1"},
       "WYRLPredict: 40 of the 40 scores of model file nan.model1 are not finite.\n"
       "WYRLPredict: 40 of the 40 scores of the ensemble are not finite.\n"},
      {"points whose score overflows", WYRL_PREDICT_EXE, {"one", "huge.test"},
       "WYRLPredict: 1 of the 2 scores of model file one.model1 are not finite.\n"},
      {"finite scores", WYRL_PREDICT_EXE, {"one", "tiny.train"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = OutcomeOf(wyrl_test::RunProgram(work_, c.program, c.args));
    EXPECT_TRUE(run.exited && run.status == 0) << run;
    EXPECT_EQ(run.err, c.errors);
  }
  EXPECT_EQ(SplitLines(ReadFile(work_ / "nan.output1")).front(), "nan -1");
}

TEST_F(TrainProgramTest, SameCommandSameModelFiles) {
  const Lines args = Required({"-N", "2", "-I", "150", "tiny.train", "m"}, "2");
  // A second folder lets both runs use identical arguments and relative names without one
  // overwriting the other's files.
  const fs::path second = root_ / "second";
  fs::create_directory(second);
  fs::copy_file(work_ / "tiny.train", second / "tiny.train");
  const Outcome a = Train(args);
  const Outcome b = Train(args, second);
  ASSERT_TRUE(a.exited && a.status == 0) << a;
  ASSERT_TRUE(b.exited && b.status == 0) << b;
  for (const char* f : {"m.model1", "m.model2"}) EXPECT_EQ(ReadFile(work_ / f), ReadFile(second / f)) << f;
  // The two runs of one command must differ. If each run started the random sequence afresh, both
  // files would be equal.
  EXPECT_NE(ReadFile(work_ / "m.model1"), ReadFile(work_ / "m.model2"));
}

TEST_F(TrainProgramTest, RunsContinueOneRandomSequence) {
  // The program's files equal the core's training done here: the generator
  // seeded with 1 once, then per run initialisation, training and writing.
  const Outcome run = Train({"-D", "2", "-lW", "0.01", "-lT", "0.02", "-lP", "0.03", "-S", "0.7", "-N",
                         "2", "-I", "120", "tiny.train", "p"});
  ASSERT_TRUE(run.exited && run.status == 0) << run;

  const TextData data((work_ / "tiny.train").string());
  ASSERT_TRUE(data.ok());
  wyrl::Settings settings;
  settings.depth = 2;
  settings.lW = 0.01f;
  settings.lTheta = 0.02f;
  settings.lThetaPrime = 0.03f;
  settings.Sigma = 0.7f;
  settings.MaxIter = 120;
  wyrl::RandomStream stream(1);
  for (int r = 1; r <= 2; ++r) {
    wyrl::Model model = wyrl::InitModel(settings, data.set().dim, stream);
    wyrl::WYRLTrain(data.set(), settings, model.W.data(), model.ThetaPrime.data(),
                    model.Theta.data(), stream);
    const fs::path mine = root_ / ("mine" + std::to_string(r));
    ASSERT_TRUE(wyrl::WriteModel(mine.c_str(), model).ok());
    EXPECT_EQ(ReadFile(work_ / ("p.model" + std::to_string(r))), ReadFile(mine)) << "run " << r;
  }
}

TEST_F(TrainProgramTest, TrainedModelBeatsChanceOnTheExample) {
  fs::copy_file(kExamples + "/moons.train", work_ / "moons.train");
  const Outcome run = Train({"-D", "2", "-lW", "0.001", "-lT", "0.001", "-lP", "0.001", "-S", "1", "-I",
                         "2000", "moons.train"});
  ASSERT_TRUE(run.exited && run.status == 0) << run;

  const TextData test(kExamples + "/moons.test");
  ASSERT_TRUE(test.ok());
  wyrl::Model model;
  const wyrl::Status read = wyrl::ReadModel((work_ / "moons.train.model1").c_str(), model);
  ASSERT_TRUE(read.ok()) << read.message;
  ASSERT_EQ(model.dim, 3);
  std::vector<float> scores(test.set().numPoints);
  const int correct = wyrl::WYRLEvaluate(wyrl::ViewOf(model), test.set(), scores.data());
  const double accuracy = static_cast<double>(correct) / test.set().numPoints;
  std::cout << "test accuracy " << accuracy << std::endl;
  EXPECT_GT(accuracy, 0.9);
}

}  // namespace
