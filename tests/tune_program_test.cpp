// WYRLTune as a real process: its cross-validation against WYRLTrain run on
// the folds, its ranking, its final models against WYRLTrain's bytes, and
// its rejections. Each case runs in a scratch directory of its own on the
// first 120 points of the example data, with few iterations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramSupport.h"
#include "Runs.h"
#include "Utils.h"

namespace fs = std::filesystem;

namespace {

using wyrl::kExitCountMismatch;
using wyrl::kExitFileError;
using wyrl::kExitOutOfMemory;
using wyrl_test::Lines;
using wyrl_test::TextData;
using wyrl_test::ReadFile;
using wyrl_test::RunResult;
using wyrl_test::SplitLines;

const char kTune[] = WYRL_TUNE_EXE;
const char kTrain[] = WYRL_TRAIN_EXE;
const int kPoints = 120;

Lines Words(const std::string& line) {
  Lines words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The header and the first kPoints data lines of the example training file.
Lines ExampleLines() {
  Lines lines = SplitLines(ReadFile(std::string(WYRL_EXAMPLES) + "/moons.train"));
  lines.resize(kPoints + 1);
  lines[0] = std::to_string(kPoints) + " 2";
  return lines;
}

void WriteLines(const fs::path& path, const Lines& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
}

// A scratch directory holding data.txt, the first points of the example
// data; programs run in it with their console and errors in one stream.
class ScratchDir : public wyrl_test::ScratchDir {
 public:
  ScratchDir() : wyrl_test::ScratchDir("tune") { WriteLines(*this / "data.txt", ExampleLines()); }

  RunResult Run(const std::string& program, const Lines& args, const std::string& env = "") const {
    return wyrl_test::ScratchDir::Run(program, args, env, true);
  }
};

// A progress line: "[i/n] SETTING : folds a b ... : mean m sd s : time...".
struct Progress {
  std::string setting;
  Lines folds;
  std::string mean, sd;
};

std::vector<Progress> ProgressLines(const Lines& console) {
  std::vector<Progress> found;
  for (const std::string& line : console) {
    if (line.empty() || line[0] != '[') continue;
    const size_t settingStart = line.find("] ") + 2;
    const size_t foldsAt = line.find(" : folds ");
    const size_t meanAt = line.find(" : mean ");
    Progress p;
    p.setting = line.substr(settingStart, foldsAt - settingStart);
    p.folds = Words(line.substr(foldsAt + 9, meanAt - foldsAt - 9));
    const Lines rest = Words(line.substr(meanAt + 3));  // mean m sd s : ...
    p.mean = rest.at(1);
    p.sd = rest.at(3);
    found.push_back(p);
  }
  return found;
}

std::string Fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string After(const Lines& console, const std::string& label) {
  for (const std::string& line : console)
    if (line.compare(0, label.size(), label) == 0) return line.substr(label.size());
  ADD_FAILURE() << "no line " << label;
  return "";
}

// A one-setting search is one cross-validation: each fold's accuracy is that
// of the ensemble of the models that WYRLTrain itself writes for a file of
// the fold's training points, scored on the held-out points. Few iterations
// keep the accuracies sensitive to any change of seeding or points.
TEST(TuneProgramTest, OneSettingIsOneCrossValidationByTheTrainer) {
  ScratchDir dir;
  const Lines setting = {"-D", "2", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S", "1"};
  const RunResult tuned =
      dir.Run(kTune, {"-D", "2", "-l", "0.01", "-S", "1", "-F", "3", "-N", "2", "-I", "20",
                      "data.txt"});
  ASSERT_EQ(tuned.exitCode, 0) << ::testing::PrintToString(tuned.console);
  const std::vector<Progress> progress = ProgressLines(tuned.console);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].setting, "-D 2 -lW 0.01 -lT 0.01 -lP 0.01 -S 1");

  const Lines lines = ExampleLines();
  std::vector<int> fold(kPoints);
  {
    const TextData all((dir / "data.txt").string());
    ASSERT_TRUE(all.ok());
    wyrl::StratifiedFolds(all.set().labels, kPoints, 3, wyrl::kFoldSeed, fold.data());
  }

  std::vector<double> accuracies;
  for (int f = 0; f < 3; ++f) {
    Lines train = {""}, held = {""};
    for (int i = 0; i < kPoints; ++i) (fold[i] == f ? held : train).push_back(lines[i + 1]);
    train[0] = std::to_string(train.size() - 1) + " 2";
    held[0] = std::to_string(held.size() - 1) + " 2";
    const std::string name = "fold" + std::to_string(f);
    WriteLines(dir / (name + ".train"), train);
    WriteLines(dir / (name + ".test"), held);
    Lines args = setting;
    args.insert(args.end(), {"-N", "2", "-I", "20", name + ".train", name});
    ASSERT_EQ(dir.Run(kTrain, args).exitCode, 0);

    const TextData test((dir / (name + ".test")).string());
    ASSERT_TRUE(test.ok());
    const int numTest = test.set().numPoints;
    std::vector<std::vector<float>> scores(2, std::vector<float>(numTest));
    for (int j = 1; j <= 2; ++j) {
      wyrl::Model model;
      ASSERT_TRUE(
          wyrl::ReadModel((dir / (name + ".model" + std::to_string(j))).c_str(), model).ok());
      wyrl::WYRLEvaluate(wyrl::ViewOf(model), test.set(), scores[j - 1].data());
    }
    const float* models[2] = {scores[0].data(), scores[1].data()};
    std::vector<float> mean(numTest);
    const int correct =
        wyrl::EnsembleScores(models, 2, test.set().labels, numTest, mean.data());
    accuracies.push_back(100.0 * correct / numTest);
  }
  Lines expected;
  double mean = 0, squares = 0;
  for (double a : accuracies) {
    expected.push_back(Fixed2(a));
    mean += a;
  }
  mean /= 3;
  for (double a : accuracies) squares += (a - mean) * (a - mean);
  EXPECT_EQ(progress[0].folds, expected);
  EXPECT_EQ(progress[0].mean, Fixed2(mean));
  EXPECT_EQ(progress[0].sd, Fixed2(std::sqrt(squares / 2)));
}

// Lines without their times, for comparing two searches.
Lines WithoutTimes(const Lines& console) {
  Lines kept;
  for (const std::string& line : console) {
    if (line.find("Training Time : ") != std::string::npos) continue;
    kept.push_back(line[0] == '[' ? line.substr(0, line.rfind(" : ")) : line);
  }
  return kept;
}

TEST(TuneProgramTest, RanksSettingsAndWritesTheTrainersModels) {
  ScratchDir dir;
  const Lines args = {"-D", "1,2", "-l", "0.1,0.001", "-lP", "0.01", "-S", "1", "-F", "3",
                      "-N", "2", "-I", "300", "data.txt", "out"};
  const RunResult tuned = dir.Run(kTune, args);
  ASSERT_EQ(tuned.exitCode, 0) << ::testing::PrintToString(tuned.console);

  // Depth varies fastest; -lP keeps its own value while -l sets lW and lTheta.
  const std::vector<Progress> progress = ProgressLines(tuned.console);
  Lines settings;
  std::map<std::string, std::string> means;
  for (const Progress& p : progress) {
    settings.push_back(p.setting);
    means[p.setting] = p.mean;
  }
  EXPECT_EQ(settings, (Lines{"-D 1 -lW 0.1 -lT 0.1 -lP 0.01 -S 1", "-D 2 -lW 0.1 -lT 0.1 -lP 0.01 -S 1",
                             "-D 1 -lW 0.001 -lT 0.001 -lP 0.01 -S 1",
                             "-D 2 -lW 0.001 -lT 0.001 -lP 0.01 -S 1"}));

  // The table: every setting once, by falling mean, each with its mean.
  const auto header = std::find(tuned.console.begin(), tuned.console.end(), "Rank    Mean      SD  Setting");
  ASSERT_NE(header, tuned.console.end());
  Lines ranked;
  double previous = 101;
  for (auto row = header + 1; row != tuned.console.end() && !row->empty(); ++row) {
    const Lines words = Words(*row);
    ASSERT_GE(words.size(), 4u) << *row;
    EXPECT_EQ(words[0], std::to_string(ranked.size() + 1));
    const std::string setting = row->substr(row->find(" -D ") + 1);
    EXPECT_EQ(words[1], means[setting]) << *row;
    EXPECT_LE(std::stod(words[1]), previous) << *row;
    previous = std::stod(words[1]);
    ranked.push_back(setting);
  }
  Lines sortedSettings = settings, sortedRanked = ranked;
  std::sort(sortedSettings.begin(), sortedSettings.end());
  std::sort(sortedRanked.begin(), sortedRanked.end());
  EXPECT_EQ(sortedRanked, sortedSettings);
  ASSERT_FALSE(ranked.empty());
  const std::string best = After(tuned.console, "Best setting : ");
  EXPECT_EQ(best.substr(0, best.find(" (mean ")), ranked[0]);

  // The printed command, run as it stands, writes the same bytes.
  const std::string command = After(tuned.console, "WYRLTrain command : ");
  EXPECT_EQ(command, "WYRLTrain " + ranked[0] + " -N 2 -I 300 data.txt out");
  Lines trainArgs = Words(command);
  trainArgs.erase(trainArgs.begin());
  trainArgs.back() = "trained";
  ASSERT_EQ(dir.Run(kTrain, trainArgs).exitCode, 0);
  for (const char* j : {"1", "2"}) {
    const std::string tunedModel = ReadFile(dir / (std::string("out.model") + j));
    EXPECT_FALSE(tunedModel.empty());
    EXPECT_EQ(tunedModel, ReadFile(dir / (std::string("trained.model") + j))) << "model " << j;
  }
  EXPECT_EQ(After(tuned.console, "Model files : "), "out.model1 ... out.model2");
  const std::set<std::string> names = dir.Names();
  EXPECT_EQ(names, (std::set<std::string>{"data.txt", "out.model1", "out.model2", "trained.model1",
                                          "trained.model2"}));

  // The same search on one thread prints the same, times aside.
  ScratchDir again;
  const RunResult repeated = again.Run(kTune, args, "OMP_NUM_THREADS=1");
  EXPECT_EQ(WithoutTimes(repeated.console), WithoutTimes(tuned.console));
  EXPECT_EQ(ReadFile(again / "out.model2"), ReadFile(dir / "out.model2"));
}

struct Rejection {
  std::string name;
  Lines args;
  int exitCode;
  std::string line;  // the whole console
};

void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

class TuneRejectionTest : public ::testing::TestWithParam<Rejection> {};

TEST_P(TuneRejectionTest, OneLineAndNoFiles) {
  const Rejection& c = GetParam();
  ScratchDir dir;
  fs::create_directory(dir / "bad");
  std::ofstream(dir / "bad/short.txt") << "3 2\n1 0.5 0.5\n-1 0.5\n1 1 1\n";
  std::ofstream(dir / "bad/zero_one.txt") << "3 1\n1 0.5\n1 0.5\n0 1\n";
  const std::set<std::string> before = dir.Names();
  const RunResult r = dir.Run(kTune, c.args);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.console, Lines{c.line});
  EXPECT_EQ(dir.Names(), before);
}

const Lines kQuick = {"-D", "1", "-l", "0.1", "-S", "1", "-F", "2", "-I", "100"};

Lines Quick(Lines more) {
  Lines args = kQuick;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TuneRejectionTest,
    ::testing::Values(
        Rejection{"EmptyList", {"-D", "", "data.txt"}, 1, "Option -D: the list is empty."},
        Rejection{"EmptyItem", {"-l", "0.1,,0.01", "data.txt"}, 1,
                  "Option -l: empty value in the list \"0.1,,0.01\"."},
        Rejection{"NotANumber", {"-S", "1,sharp", "data.txt"}, 1,
                  "Option -S: \"sharp\" is not a finite single-precision number."},
        Rejection{"DepthNotAnInteger", {"-D", "2.5", "data.txt"}, 1,
                  "Option -D: \"2.5\" is not an integer."},
        Rejection{"DepthTheTrainerRejects", {"-D", "2,31", "data.txt"}, 1,
                  "Grid value -D 31 rejected: Option -D must be a depth from 0 to 30, not 31."},
        Rejection{"RegularizerTheTrainerRejects", {"-lT", "0.1,-1", "data.txt"}, 1,
                  "Grid value -lT -1 rejected: Option -lT must be a positive number."},
        Rejection{"SharedRegularizerOfZero", {"-l", "0", "data.txt"}, 1,
                  "Grid value -l 0 rejected: Option -lW must be a positive number."},
        Rejection{"IterationsTheTrainerRejects", {"-D", "0,3", "-I", "5", "data.txt"}, 1,
                  "Grid value -D 3 rejected: Option -I must be 0 or at least 10 when the depth "
                  "is above 0."},
        Rejection{"OneFold", {"-F", "1", "data.txt"}, 1, "Option -F must be at least 2 folds, not 1."},
        Rejection{"MoreFoldsThanPoints", {"-F", "121", "data.txt"}, 1,
                  "Option -F asks for 121 folds but data.txt holds 120 points."},
        Rejection{"NoModels", {"-N", "0", "data.txt"}, 1, "Option -N must be at least 1 model, not 0."},
        Rejection{"UnknownOption", {"-X", "1", "data.txt"}, 1,
                  "Unknown option -X (WYRLTune -h lists the options)."},
        Rejection{"OptionWithoutValue", {"-D"}, 1, "Option -D needs a value."},
        Rejection{"NoDataFile", {"-D", "2"}, 1,
                  "TrainingDataFile is missing (WYRLTune -h shows the usage)."},
        Rejection{"OptionAfterDataFile", {"data.txt", "-D", "2"}, 1,
                  "Options must come before TrainingDataFile: -D"},
        Rejection{"ExtraArgument", {"data.txt", "out", "more"}, 1,
                  "Unexpected argument after ModelFile: more"},
        Rejection{"UnreadableData", {"missing.txt"}, kExitFileError,
                  "Error in Opening file: missing.txt"},
        Rejection{"BadDataLine", {"bad/short.txt"}, 1,
                  "Dimension Mismatch while reading data from file: bad/short.txt at line "
                  "number: 3"},
        Rejection{"LabelsOtherThanPlusOrMinusOne", {"bad/zero_one.txt"}, 1,
                  "Labels must be +1 or -1 for training: bad/zero_one.txt line 4 has the label 0 "
                  "(WYRLConvert maps a file's two labels to -1 and +1)."},
        // Found before the search starts.
        Rejection{"UnwritableModelFile", Quick({"data.txt", "nodir/out"}), kExitFileError,
                  "Error in creating model file: nodir/out.model1 (No such file or directory)"}),
    [](const ::testing::TestParamInfo<Rejection>& info) { return info.param.name; });

// A final model that cannot be written leaves none of the others, and no
// temporary file, behind; a destination that cannot be created at all is
// found before the search.
TEST(TuneProgramTest, FailedFinalModelLeavesNoFiles) {
  ScratchDir dir;
  fs::create_symlink("/dev/full", dir / "out.model2");
  const RunResult r = dir.Run(kTune, Quick({"-N", "2", "data.txt", "out"}));
  EXPECT_EQ(r.exitCode, kExitFileError);
  ASSERT_FALSE(r.console.empty());
  EXPECT_EQ(r.console.back(), "Error in writing model file: out.model2 (No space left on device)");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"data.txt", "out.model2"}));

  fs::remove(dir / "out.model2");
  fs::create_directory(dir / "out.model1");
  const RunResult early = dir.Run(kTune, Quick({"-N", "2", "data.txt", "out"}));
  EXPECT_EQ(early.exitCode, kExitFileError);
  EXPECT_EQ(early.console, Lines{"Error in creating model file: out.model1 (Is a directory)"});
  EXPECT_TRUE(fs::is_empty(dir / "out.model1"));
}

TEST(TuneProgramTest, Usage) {
  ScratchDir dir;
  const RunResult help = dir.Run(kTune, {"-h"});
  EXPECT_EQ(help.exitCode, 0);
  ASSERT_FALSE(help.console.empty());
  EXPECT_EQ(help.console[0], "WYRLTune [Options] TrainingDataFile [ModelFile]");
  const RunResult none = dir.Run(kTune, {});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.console, help.console);
}

}  // namespace
