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
#include <tuple>
#include <string>
#include <vector>

#include "ModelFiles.h"
#include "ModelSet.h"
#include "ProgramSupport.h"
#include "Records.h"
#include "Runs.h"
#include "Scoring.h"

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

// Writes fold f of the dense data file's lines (header first) as
// fold<f>.train, its training points, and fold<f>.test, its held-out
// points, each with its own header; returns the base name fold<f>.
std::string WriteFoldFiles(const ScratchDir& dir, const Lines& lines, const std::vector<int>& fold,
                           int f) {
  Lines train = {""}, held = {""};
  for (size_t i = 0; i < fold.size(); ++i)
    (fold[i] == f ? held : train).push_back(lines[i + 1]);
  train[0] = std::to_string(train.size() - 1) + " 2";
  held[0] = std::to_string(held.size() - 1) + " 2";
  const std::string name = "fold" + std::to_string(f);
  WriteLines(dir / (name + ".train"), train);
  WriteLines(dir / (name + ".test"), held);
  return name;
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
    const std::string name = WriteFoldFiles(dir, lines, fold, f);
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

// The example's points relabelled: 1 and 2 (two labels other than -1 and
// +1), or three classes, the third of the points of x above 0.5.
Lines RelabelledLines(bool threeClasses) {
  Lines lines = ExampleLines();
  for (size_t i = 1; i < lines.size(); ++i) {
    const Lines words = Words(lines[i]);
    const bool positive = std::stod(words[0]) > 0;
    const char* label = threeClasses && std::stod(words[1]) > 0.5 ? "3" : positive ? "2" : "1";
    lines[i] = label + lines[i].substr(lines[i].find(' '));
  }
  return lines;
}

// Of labels other than -1 and +1 a one-setting search is the
// cross-validation of WYRLTrain's model sets on the folds, stratified over
// the classes, each fold's accuracy the share of held-out points whose
// label is the class that WYRLPredict's ensemble predicts; the final models
// are the set, description included, that the printed command writes.
TEST(TuneProgramTest, ClassesAreCrossValidatedAsWYRLTrainsModelSets) {
  for (const bool threeClasses : {false, true}) {
    SCOPED_TRACE(threeClasses ? "three classes" : "labels 1 and 2");
    ScratchDir dir;
    const Lines lines = RelabelledLines(threeClasses);
    WriteLines(dir / "classes.txt", lines);
    const RunResult tuned = dir.Run(kTune, {"-D", "1", "-l", "0.01", "-S", "1", "-F", "3", "-N",
                                            "2", "-I", "40", "classes.txt", "out"});
    ASSERT_EQ(tuned.exitCode, 0) << ::testing::PrintToString(tuned.console);
    const std::vector<Progress> progress = ProgressLines(tuned.console);
    ASSERT_EQ(progress.size(), 1u);

    std::vector<int> fold(kPoints);
    {
      const TextData all((dir / "classes.txt").string());
      ASSERT_TRUE(all.ok());
      const wyrl::LabelClasses classes = wyrl::ClassesOfLabels(all.set().labels, kPoints);
      wyrl::StratifiedClassFolds(classes.ofPoint.data(), kPoints,
                                 static_cast<int>(classes.values.size()), 3, wyrl::kFoldSeed,
                                 fold.data());
    }
    Lines expected;
    for (int f = 0; f < 3; ++f) {
      const std::string name = WriteFoldFiles(dir, lines, fold, f);
      const Lines held = SplitLines(ReadFile(dir / (name + ".test")));
      ASSERT_EQ(dir.Run(kTrain, {"-D", "1", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S",
                                 "1", "-N", "2", "-I", "40", name + ".train", name})
                    .exitCode,
                0);
      ASSERT_EQ(dir.Run(WYRL_PREDICT_EXE, {name, name + ".test", "-N", "2", "-E", "1"}).exitCode,
                0);
      const Lines predicted = SplitLines(ReadFile(dir / (name + ".outputE")));
      ASSERT_EQ(predicted.size(), held.size() - 1);
      int correct = 0;
      for (size_t i = 0; i < predicted.size(); ++i)
        correct += Words(predicted[i])[0] == Words(held[i + 1])[0];
      expected.push_back(Fixed2(100.0 * correct / predicted.size()));
    }
    EXPECT_EQ(progress[0].folds, expected);

    const std::string command = After(tuned.console, "WYRLTrain command : ");
    Lines trainArgs = Words(command);
    trainArgs.erase(trainArgs.begin());
    trainArgs.back() = "trained";
    ASSERT_EQ(dir.Run(kTrain, trainArgs).exitCode, 0);
    const int numClasses = threeClasses ? 3 : 2;
    const std::vector<std::string> outs = wyrl::ModelSetFileNames("out", numClasses, 2);
    const std::vector<std::string> trained = wyrl::ModelSetFileNames("trained", numClasses, 2);
    for (size_t k = 0; k + 1 < outs.size(); ++k) {
      EXPECT_FALSE(ReadFile(dir / outs[k]).empty()) << outs[k];
      EXPECT_EQ(ReadFile(dir / outs[k]), ReadFile(dir / trained[k])) << outs[k];
    }
    std::string description = ReadFile(dir / "out.json");
    for (size_t at; (at = description.find("\"out.")) != std::string::npos;)
      description.replace(at, 5, "\"trained.");
    EXPECT_EQ(description, ReadFile(dir / "trained.json"));
  }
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
  const Lines args = {"-H", "0", "-D", "1,2", "-l", "0.1,0.001", "-lP", "0.01", "-S", "1",
                      "-F", "3", "-N", "2", "-I", "300", "data.txt", "out"};
  const RunResult tuned = dir.Run(kTune, args);
  ASSERT_EQ(tuned.exitCode, 0) << ::testing::PrintToString(tuned.console);

  // Depth varies fastest; -lP keeps its own value while -l sets lW and lTheta.
  // The grid comes first, then the settings that edge extension adds.
  const std::vector<Progress> progress = ProgressLines(tuned.console);
  Lines settings;
  std::map<std::string, std::string> means;
  for (const Progress& p : progress) {
    settings.push_back(p.setting);
    means[p.setting] = p.mean;
  }
  ASSERT_GE(settings.size(), 4u);
  EXPECT_EQ(Lines(settings.begin(), settings.begin() + 4),
            (Lines{"-D 1 -lW 0.1 -lT 0.1 -lP 0.01 -S 1", "-D 2 -lW 0.1 -lT 0.1 -lP 0.01 -S 1",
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

// With halving off the search prints what it printed before halving came,
// line for line (times aside), and writes the same final models: the
// fixtures are that earlier program's output on these commands.
TEST(TuneProgramTest, HalvingOffIsTheEarlierSearch) {
  const std::string fixtures = std::string(WYRL_FIXTURES) + "/tune/";
  const struct {
    const char* fixture;
    Lines args;
  } cases[] = {
      {"ext.txt", {"-D", "0,1", "-l", "0.1,0.01", "-S", "1,10", "-I", "100", "-F", "3", "data.txt"}},
      {"final.txt",
       {"-D", "1,2", "-l", "0.1,0.001", "-lP", "0.01", "-S", "1", "-F", "3", "-N", "2", "-I", "300",
        "data.txt", "out"}},
      {"cap.txt", {"-D", "7,8", "-l", "0.01", "-S", "1", "-I", "20", "data.txt"}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Lines args = {"-H", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = dir.Run(kTune, args);
    ASSERT_EQ(r.exitCode, 0) << c.fixture;
    EXPECT_EQ(WithoutTimes(r.console), SplitLines(ReadFile(fixtures + c.fixture))) << c.fixture;
    if (c.args.back() == "out") {
      for (const char* model : {"out.model1", "out.model2"})
        EXPECT_EQ(ReadFile(dir / model), ReadFile(fixtures + model)) << model;
    }
  }
}

// The lines of a halving search, rung by rung.
struct Rung {
  std::string header;
  std::vector<Progress> settings;
  Lines extensions;
};

std::vector<Rung> Rungs(const Lines& console) {
  std::vector<Rung> rungs;
  for (const std::string& line : console) {
    if (line.compare(0, 5, "Rung ") == 0) rungs.push_back(Rung{line, {}, {}});
    else if (rungs.empty()) continue;
    else if (!line.empty() && line[0] == '[') rungs.back().settings.push_back(ProgressLines({line}).at(0));
    else if (line.compare(0, 9, "Extension") == 0) rungs.back().extensions.push_back(line);
  }
  return rungs;
}

// The setting's text as the search's lines write it, and its key of the
// cheaper-first order of equal means: smaller depth, larger lW, lTheta,
// lThetaPrime.
std::tuple<int, double, double, double> CheaperKey(const std::string& setting) {
  const Lines w = Words(setting);  // -D d -lW a -lT b -lP c -S s
  return {std::stoi(w.at(1)), -std::stod(w.at(3)), -std::stod(w.at(5)), -std::stod(w.at(7))};
}

// Successive halving: every setting at a 25th of -I, the best fifth of a
// rung (by mean, equal means the cheaper first, then the search's order) at
// five times the iterations, the last rung at -I; extension only at the
// first rung; the result is the best of the last rung's settings at any
// rung they ran, equal means at the fewer iterations. The printed command
// carries those iterations and writes the final models' bytes; every rung's
// accuracies are those of a search at its iterations alone.
TEST(TuneProgramTest, HalvingPromotesTheBestFifthAndChoosesTheIterations) {
  ScratchDir dir;
  const Lines args = {"-D", "0,1,2", "-l", "1,0.1", "-S", "1,10,100", "-I", "1250", "-F", "3",
                      "-E", "1", "data.txt", "out"};
  const RunResult tuned = dir.Run(kTune, args);
  ASSERT_EQ(tuned.exitCode, 0) << ::testing::PrintToString(tuned.console);
  EXPECT_EQ(After(tuned.console, "Halving : "), "3 rungs, eta 5, -I 50, 250, 1250");
  const std::vector<Rung> rungs = Rungs(tuned.console);
  ASSERT_EQ(rungs.size(), 3u) << ::testing::PrintToString(tuned.console);
  EXPECT_EQ(rungs[0].header, "Rung 1 of 3 : -I 50, 18 settings, the best 1/5 go on");
  EXPECT_FALSE(rungs[0].extensions.empty()) << "this grid's best lies on an edge";
  EXPECT_TRUE(rungs[1].extensions.empty() && rungs[2].extensions.empty());

  std::map<std::string, size_t> searchOrder;
  for (const Progress& p : rungs[0].settings) searchOrder.emplace(p.setting, searchOrder.size());
  std::map<std::string, std::map<int, std::string>> means;  // setting: rung: mean
  for (size_t r = 0; r < rungs.size(); ++r)
    for (const Progress& p : rungs[r].settings) means[p.setting][static_cast<int>(r)] = p.mean;
  for (size_t r = 1; r < rungs.size(); ++r) {
    std::vector<Progress> before = rungs[r - 1].settings;
    std::sort(before.begin(), before.end(), [&](const Progress& a, const Progress& b) {
      if (a.mean != b.mean) return std::stod(a.mean) > std::stod(b.mean);
      if (CheaperKey(a.setting) != CheaperKey(b.setting)) return CheaperKey(a.setting) < CheaperKey(b.setting);
      return searchOrder.at(a.setting) < searchOrder.at(b.setting);
    });
    const size_t kept = (before.size() + 4) / 5;
    std::set<std::string> best;
    for (size_t i = 0; i < kept; ++i) best.insert(before[i].setting);
    std::set<std::string> promoted;
    size_t previous = 0;
    for (const Progress& p : rungs[r].settings) {
      promoted.insert(p.setting);
      EXPECT_LE(previous, searchOrder.at(p.setting)) << "a rung runs in the search's order";
      previous = searchOrder.at(p.setting);
    }
    EXPECT_EQ(promoted, best) << "rung " << r + 1;
    const std::string iterations[] = {"50", "250", "1250"};
    EXPECT_EQ(rungs[r].header, "Rung " + std::to_string(r + 1) + " of 3 : -I " + iterations[r] +
                                   ", the best " + std::to_string(kept) + " of " +
                                   std::to_string(before.size()) + " settings" +
                                   (r + 1 < rungs.size() ? ", the best " +
                                                               std::to_string((kept + 4) / 5) + " go on"
                                                         : ""));
  }

  // The best pair of a finalist and a rung.
  std::string bestSetting;
  int bestRung = -1;
  for (const Progress& p : rungs[2].settings)
    for (const auto& [rung, mean] : means[p.setting]) {
      if (bestRung >= 0) {
        const double top = std::stod(means[bestSetting][bestRung]);
        if (std::stod(mean) < top) continue;
        if (std::stod(mean) == top &&
            (rung > bestRung || (rung == bestRung && CheaperKey(p.setting) >= CheaperKey(bestSetting))))
          continue;
      }
      bestSetting = p.setting;
      bestRung = rung;
    }
  const std::string bestIterations = std::to_string(50 * (bestRung == 0 ? 1 : bestRung == 1 ? 5 : 25));
  const std::string best = After(tuned.console, "Best setting : ");
  EXPECT_EQ(best.substr(0, best.find(" (mean ")), bestSetting + " -I " + bestIterations);
  const std::string command = After(tuned.console, "WYRLTrain command : ");
  EXPECT_EQ(command, "WYRLTrain " + bestSetting + " -N 1 -I " + bestIterations + " data.txt out");
  Lines trainArgs = Words(command);
  trainArgs.erase(trainArgs.begin());
  trainArgs.back() = "trained";
  ASSERT_EQ(dir.Run(kTrain, trainArgs).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "out.model1"), ReadFile(dir / "trained.model1"));

  // The ranking: every setting once, with the last rung it reached.
  const auto header =
      std::find(tuned.console.begin(), tuned.console.end(), "Rank    Mean      SD  Rung  Setting");
  ASSERT_NE(header, tuned.console.end());
  size_t rows = 0;
  int lastRung = 3;
  for (auto row = header + 1; row != tuned.console.end() && !row->empty(); ++row, ++rows) {
    const Lines words = Words(*row);
    const int rung = std::stoi(words.at(3)) - 1;
    EXPECT_LE(rung + 1, lastRung) << *row;
    lastRung = rung + 1;
    const std::string setting = row->substr(row->find(" -D ") + 1, row->find(" -I ") - row->find(" -D ") - 1);
    EXPECT_EQ(means.at(setting).rbegin()->first, rung) << *row;
    EXPECT_EQ(words.at(1), means.at(setting).at(rung)) << *row;
  }
  EXPECT_EQ(rows, searchOrder.size());

  // A rung's cross-validation is the search at its iterations alone.
  const Lines setting = Words(bestSetting);
  Lines alone = {"-H", "0", "-E", "0", "-F", "3", "-I", bestIterations};
  alone.insert(alone.end(), setting.begin(), setting.end());
  alone.push_back("data.txt");
  const std::vector<Progress> single = ProgressLines(dir.Run(kTune, alone).console);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].mean, means[bestSetting][bestRung]);

  // The same search on one thread prints the same, times aside.
  ScratchDir again;
  const RunResult one = again.Run(kTune, args, "OMP_NUM_THREADS=1");
  EXPECT_EQ(WithoutTimes(one.console), WithoutTimes(tuned.console));
}

// A search's setting written as its lists' values: -D, -l (the regularisers
// given together) and -S.
std::map<std::string, std::string> ValuesOf(const std::string& setting) {
  const Lines w = Words(setting);  // -D d -lW a -lT a -lP a -S s
  return {{"-D", w.at(1)}, {"-l", w.at(3)}, {"-S", w.at(9)}};
}

const char* const kLists[] = {"-D", "-l", "-S"};

// The lists of more than one value whose edge every setting of the best mean
// has, as the search's own lines show them: "OPTION EDGE" and whether it is
// the largest value.
std::vector<std::pair<std::string, bool>> Edges(const std::vector<Progress>& done) {
  std::string best = done.at(0).mean;
  for (const Progress& p : done)
    if (std::stod(p.mean) > std::stod(best)) best = p.mean;
  std::vector<std::pair<std::string, bool>> edges;
  for (const char* option : kLists) {
    std::map<double, std::string> values;  // by value: the list's texts
    std::set<double> atBest;
    for (const Progress& p : done) {
      const std::string text = ValuesOf(p.setting)[option];
      values[std::stod(text)] = text;
      if (p.mean == best) atBest.insert(std::stod(text));
    }
    if (values.size() < 2 || atBest.size() != 1) continue;
    const bool up = *atBest.begin() == values.rbegin()->first;
    if (!up && *atBest.begin() != values.begin()->first) continue;
    if (!up && std::string(option) == "-D" && *atBest.begin() == 0) continue;
    const std::string& edge = up ? values.rbegin()->second : values.begin()->second;
    edges.push_back({std::string(option) + " " + edge, up});
  }
  return edges;
}

// Checks a search's lines against the rule of edge extension with at most
// limit rounds: after the grid and after each round, every list whose edge
// every setting of the best mean has gets one value past that edge (the next
// depth up to 8, ten times the largest or a tenth of the smallest value), one
// line each, and the next round searches the lists' product less the
// settings already searched; past the limit or the depth cap a line says so,
// once. Returns the number of rounds run.
int CheckExtensions(const Lines& console, int limit) {
  std::vector<Progress> done;
  std::set<std::string> stops;
  size_t line = 0;
  int round = 0;
  for (;;) {
    // The round's settings, numbered on from those before, out of the total.
    std::map<std::string, std::set<std::string>> lists;
    for (; line < console.size() && !console[line].empty() && console[line][0] == '['; ++line) {
      const std::vector<Progress> p = ProgressLines({console[line]});
      done.push_back(p.at(0));
      const std::string number = console[line].substr(1, console[line].find(']') - 1);
      EXPECT_EQ(std::stoi(number), static_cast<int>(done.size())) << console[line];
    }
    size_t product = 1;
    for (const Progress& p : done)
      for (const auto& v : ValuesOf(p.setting)) lists[v.first].insert(v.second);
    for (const auto& l : lists) product *= l.second.size();
    EXPECT_EQ(done.size(), product) << "round " << round;
    EXPECT_EQ(console[line - 1].substr(console[line - 1].find('/') + 1,
                                       console[line - 1].find(']') - console[line - 1].find('/') - 1),
              std::to_string(product));

    ++round;
    bool extended = false;
    for (const auto& [edge, up] : Edges(done)) {
      const std::string why = " (the best mean is reached only at " + edge + ")";
      const std::string option = edge.substr(0, edge.find(' '));
      const double value = std::stod(edge.substr(edge.find(' ') + 1));
      const bool capped = option == "-D" && up && value >= 8;
      if (round <= limit && !capped) {
        const std::string head = "Extension " + std::to_string(round) + " : " + option + " ";
        EXPECT_EQ(console.at(line).compare(0, head.size(), head), 0) << console[line];
        const std::string next = console[line].substr(head.size(), console[line].find(" (") - head.size());
        const double expected = option == "-D" ? value + (up ? 1 : -1) : up ? value * 10 : value / 10;
        EXPECT_NEAR(std::stod(next), expected, 1e-6 * expected) << console[line];
        EXPECT_EQ(console[line], head + next + why);
        extended = true;
        ++line;
        continue;
      }
      const std::string stop =
          "Extension stops : " +
          (round <= limit ? std::string("no depth above 8 is added")
                          : "-E " + std::to_string(limit) + " rounds done") + why;
      if (stops.insert(stop).second) {
        EXPECT_EQ(console.at(line++), stop);
      }
    }
    if (!extended) break;
  }
  EXPECT_EQ(console.at(line), "") << "no more extensions or settings";
  return round - 1;
}

struct EdgeCase {
  std::string name;
  Lines args;
  int limit;      // the rounds -E allows
  int rounds;     // the rounds the search runs
  std::string stop;  // a line that ends the extension, or empty
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class TuneEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

// Extension follows its rule, round by round, to the point where the best
// lies inside or a limit stops it; the search prints the same on one thread
// as on all, times aside.
TEST_P(TuneEdgeTest, ExtendsPastTheBestEdgeUntilInsideOrLimit) {
  const EdgeCase& c = GetParam();
  ScratchDir dir;
  Lines args = c.args;
  args.insert(args.end(), {"-F", "3", "data.txt"});
  const RunResult all = dir.Run(kTune, args);
  ASSERT_EQ(all.exitCode, 0) << ::testing::PrintToString(all.console);
  const auto first = std::find_if(all.console.begin(), all.console.end(),
                                  [](const std::string& l) { return !l.empty() && l[0] == '['; });
  ASSERT_NE(first, all.console.end());
  const Lines search(first, all.console.end());
  EXPECT_EQ(CheckExtensions(search, c.limit), c.rounds) << ::testing::PrintToString(search);
  if (!c.stop.empty()) {
    EXPECT_NE(std::find(search.begin(), search.end(), c.stop), search.end())
        << ::testing::PrintToString(search);
  }
  const RunResult one = dir.Run(kTune, args, "OMP_NUM_THREADS=1");
  EXPECT_EQ(WithoutTimes(one.console), WithoutTimes(all.console));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TuneEdgeTest,
    ::testing::Values(
        EdgeCase{"StopsAtTheRoundLimit",
                 {"-H", "0", "-D", "0,1", "-l", "0.1,0.01", "-S", "1,10", "-I", "100", "-E", "1"}, 1, 1,
                 "Extension stops : -E 1 rounds done (the best mean is reached only at -S 1)"},
        EdgeCase{"EndsInside", {"-H", "0", "-D", "0,1", "-l", "0.1,0.01", "-S", "1,10", "-I", "100"},
                 3, 2, ""},
        EdgeCase{"StopsAtTheDepthCap", {"-D", "7,8", "-l", "0.01", "-S", "1", "-I", "20"}, 3, 0,
                 "Extension stops : no depth above 8 is added (the best mean is reached only at "
                 "-D 8)"}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

// With -E 0 the search is the grid alone: the same lines as the grid's part
// of the extended search, and no extension.
TEST(TuneProgramTest, NoExtensionWithE0) {
  ScratchDir dir;
  const Lines grid = {"-H", "0", "-D", "0,1", "-l", "0.1,0.01", "-S", "1,10", "-I", "100", "-F", "3"};
  Lines off = grid, on = grid;
  off.insert(off.end(), {"-E", "0", "data.txt"});
  on.insert(on.end(), {"-E", "1", "data.txt"});
  const RunResult plain = dir.Run(kTune, off);
  const RunResult extended = dir.Run(kTune, on);
  ASSERT_EQ(plain.exitCode, 0);
  ASSERT_EQ(extended.exitCode, 0);
  Lines plainSearch, firstRound;
  for (const std::string& line : WithoutTimes(plain.console)) {
    EXPECT_NE(line.compare(0, 9, "Extension"), 0) << line;
    if (line[0] == '[') plainSearch.push_back(line);
  }
  for (const std::string& line : WithoutTimes(extended.console))
    if (line.compare(0, 3, "[1/") == 0 || (line[0] == '[' && line.find("/8]") != std::string::npos))
      firstRound.push_back(line);
  ASSERT_EQ(plainSearch.size(), 8u);
  EXPECT_EQ(plainSearch, firstRound);
  EXPECT_NE(std::find(extended.console.begin(), extended.console.end(),
                      "Extension 1 : -l 1 (the best mean is reached only at -l 0.1)"),
            extended.console.end());
}

// Points that every setting classifies without error: all means tie, and
// the cheaper setting ranks first: the smaller depth, the larger lW, then
// lTheta, then the order of the lists; an edge shared with the inside of a
// list is no reason to extend it.
TEST(TuneProgramTest, TiesRankTheCheaperSettingFirst) {
  ScratchDir dir;
  Lines separable = {"60 2"};
  for (int i = 0; i < 60; ++i)
    separable.push_back(std::string(i % 2 ? "1 1" : "-1 -1") + " " + Fixed2((i * 37 % 61) / 30.0 - 1));
  WriteLines(dir / "separable.txt", separable);
  const RunResult r = dir.Run(kTune, {"-H", "0", "-D", "2,1", "-lW", "0.01,0.1", "-lT", "1,0.1", "-lP", "0.1",
                                      "-S", "10,1", "-F", "3", "-I", "100", "separable.txt"});
  ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.console);
  const std::vector<Progress> progress = ProgressLines(r.console);
  ASSERT_EQ(progress.size(), 16u);
  std::map<std::string, size_t> gridOrder;
  for (size_t i = 0; i < progress.size(); ++i) gridOrder[progress[i].setting] = i;
  for (const std::string& line : r.console) EXPECT_NE(line.compare(0, 9, "Extension"), 0) << line;

  const auto header = std::find(r.console.begin(), r.console.end(), "Rank    Mean      SD  Setting");
  ASSERT_NE(header, r.console.end());
  std::vector<std::pair<std::string, Lines>> ranked;  // mean, setting's words
  for (auto row = header + 1; row != r.console.end() && !row->empty(); ++row) {
    const Lines words = Words(*row);
    ranked.push_back({words.at(1), Lines(words.begin() + 3, words.end())});
  }
  ASSERT_EQ(ranked.size(), 16u);
  EXPECT_EQ(ranked[0].second, Words("-D 1 -lW 0.1 -lT 1 -lP 0.1 -S 10"));
  int ties = 0;
  for (size_t i = 1; i < ranked.size(); ++i) {
    if (ranked[i].first != ranked[i - 1].first) continue;
    ++ties;
    const Lines& a = ranked[i - 1].second;
    const Lines& b = ranked[i].second;
    // -D, then -lW, -lT, -lP larger first, then the grid's order.
    const auto key = [&](const Lines& w) {
      std::string setting;
      for (const std::string& x : w) setting += (setting.empty() ? "" : " ") + x;
      return std::make_tuple(std::stoi(w[1]), -std::stod(w[3]), -std::stod(w[5]), -std::stod(w[7]),
                             gridOrder.at(setting));
    };
    EXPECT_LT(key(a), key(b)) << i;
  }
  EXPECT_GE(ties, 10);
}

// Values given twice in a list are searched once, with a line on standard
// error for each: the search is the one of the lists without them.
TEST(TuneProgramTest, DuplicateListValuesSearchedOnce) {
  ScratchDir dir;
  const Lines common = {"-H", "0", "-F", "2", "-I", "20", "-E", "0"};
  Lines repeated = common, plain = common;
  for (const char* w : {"-D", "1,1,1", "-l", "0.1,0.10", "-S", "1,1", "data.txt"})
    repeated.push_back(w);
  for (const char* w : {"-D", "1", "-l", "0.1", "-S", "1", "data.txt"}) plain.push_back(w);
  const RunResult r = dir.wyrl_test::ScratchDir::Run(kTune, repeated);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors,
            "WYRLTune: -D gives 1 3 times; it is searched once.\n"
            "WYRLTune: -l gives 0.1 2 times; it is searched once.\n"
            "WYRLTune: -S gives 1 2 times; it is searched once.\n");
  const RunResult once = dir.wyrl_test::ScratchDir::Run(kTune, plain);
  EXPECT_EQ(once.errors, "");
  EXPECT_EQ(WithoutTimes(r.console), WithoutTimes(once.console));
  EXPECT_NE(std::find(r.console.begin(), r.console.end(), "Settings : 1"), r.console.end());
}

struct Rejection {
  std::string name;
  Lines args;
  int exitCode;
  std::string line;  // the whole of standard output
  std::string errors = std::string();  // standard error
};

void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

class TuneRejectionTest : public ::testing::TestWithParam<Rejection> {};

TEST_P(TuneRejectionTest, OneLineAndNoFiles) {
  const Rejection& c = GetParam();
  ScratchDir dir;
  fs::create_directory(dir / "bad");
  std::ofstream(dir / "bad/short.txt") << "3 2\n1 0.5 0.5\n-1 0.5\n1 1 1\n";
  std::ofstream(dir / "bad/zeros.txt") << "3 1\n0 0.5\n0 0.5\n0 1\n";
  const std::set<std::string> before = dir.Names();
  const RunResult r = dir.wyrl_test::ScratchDir::Run(kTune, c.args);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.console, Lines{c.line});
  EXPECT_EQ(r.errors, c.errors);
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
        Rejection{"NegativeExtensions", {"-E", "-1", "data.txt"}, 1,
                  "Option -E must be 0 or more rounds, not -1."},
        Rejection{"NegativeRungs", {"-H", "-1", "data.txt"}, 1,
                  "Option -H must be 0 or more rungs, not -1."},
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
                  "Error in Opening file: missing.txt", "missing.txt: No such file or directory\n"},
        Rejection{"BadDataLine", {"bad/short.txt"}, 1,
                  "Dimension Mismatch while reading data from file: bad/short.txt at line "
                  "number: 3"},
        Rejection{"OneClassOtherThanPlusOrMinusOne", {"bad/zeros.txt"}, 1,
                  "Training needs two classes at least: every label of bad/zeros.txt is 0."},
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
