// WYRLTrain and WYRLPredict on labels other than -1 and +1, as real
// processes: the set of files, the output files' columns, and the sets
// that WYRLPredict refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ModelSet.h"
#include "ProgramSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace wyrl_test;

const std::string kTrain = WYRL_TRAIN_EXE;
const std::string kPredict = WYRL_PREDICT_EXE;
const Lines kQuick = {"-D", "1", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "-I", "60",
                      "-N", "2"};

Lines With(const Lines& args) {
  Lines all = kQuick;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

struct LabelCase {
  const char* name;
  const char* data;   // the training file, which is also scored
  size_t points;
  Lines classes;      // the description's classes; empty: WYRLTrain's own files
};

const LabelCase kCases[] = {
    {"TwoLabelsNotPlusMinusOne", "4 2\n0 0.1 0.2\n1 0.9 0.8\n0 0.2 0.1\n1 0.8 0.9\n", 4, {"0", "1"}},
    {"TwoSparseLabels", "7 1:0.9 2:0.8\n3 1:0.1\n7 2:0.9\n3 1:0.2 2:0.1\n", 4, {"3", "7"}},
    {"ThreeClasses", "6 2\n1 0.1 0.2\n2 0.5 0.5\n3 0.9 0.9\n1 0.2 0.1\n2 0.6 0.4\n3 0.8 0.9\n", 6,
     {"1", "2", "3"}},
    {"AClassOfOnePoint", "5 2\n-2 0.1 0.2\n0.5 0.5 0.5\n4 0.9 0.1\n-2 0.2 0.1\n0.5 0.6 0.4\n", 5,
     {"-2.0", "0.5", "4.0"}},
    {"NumbersWrittenInSeveralWays", "+1 1:0.1\n1.0 1:0.2\n2 2:0.9\n2e0 2:0.8\n", 4, {"1", "2"}},
    {"PlusMinusOneWrittenInSeveralWays", "+1 1:0.1\n1.0 1:0.2\n-1 2:0.9\n-1e0 2:0.8\n", 4, {}},
};

class LabelSetTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelSetTest, TrainsAndPredictsTheClasses) {
  const LabelCase& c = GetParam();
  ScratchDir dir("labels");
  std::ofstream(dir / "d.txt") << c.data;
  const RunResult train = dir.Run(kTrain, With({"d.txt", "m"}));
  ASSERT_EQ(train.exitCode, 0) << train.output;
  const int numClasses = static_cast<int>(c.classes.size());
  std::set<std::string> expected = {"d.txt"};
  for (const std::string& name :
       numClasses ? wyrl::ModelSetFileNames("m", numClasses, 2)
                  : std::vector<std::string>{"m.model1", "m.model2"})
    expected.insert(name);
  EXPECT_EQ(dir.Names(), expected);
  if (numClasses) {
    wyrl::ModelSetDescription d;
    ASSERT_TRUE(wyrl::ReadModelSetDescription((dir / "m.json").string(), d).ok());
    EXPECT_EQ(d.classTexts, c.classes);
  }

  const RunResult predict = dir.Run(kPredict, {"m", "d.txt", "-N", "2", "-E", "1"});
  ASSERT_EQ(predict.exitCode, 0) << predict.output << predict.errors;
  EXPECT_EQ(predict.console.size(), 9u) << predict.output;
  EXPECT_EQ(predict.errors, "");
  const int columns = numClasses == 0 ? 2 : 1 + wyrl::TasksOf(numClasses);
  for (const char* output : {"m.output1", "m.output2", "m.outputE"}) {
    const Lines lines = SplitLines(ReadFile(dir / output));
    EXPECT_EQ(lines.size(), c.points) << output;
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      ASSERT_EQ(static_cast<int>(words.size()), columns) << line;
      if (numClasses == 0) continue;
      // The first column is the class of the largest score.
      std::vector<double> scores;
      for (size_t k = 1; k < words.size(); ++k) scores.push_back(std::stod(words[k]));
      const size_t top = scores.size() == 1 ? (scores[0] > 0 ? 1 : 0)
                                            : std::max_element(scores.begin(), scores.end()) -
                                                  scores.begin();
      EXPECT_EQ(words[0], c.classes[top]) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LabelSetTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LabelCase>& info) {
                           return std::string(info.param.name);
                         });

// The words of a line.
Lines Words(const std::string& line) {
  std::istringstream in(line);
  Lines words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// WYRLTrain -b 1 on -1/+1, on two other labels and on three classes: the
// same model files as without it, the sigmoids in the description, and
// WYRLPredict -b 1's probabilities beside the class of the largest score.
TEST(ProbabilityTest, SigmoidsDescribedAndProbabilitiesWritten) {
  const struct {
    const char* name;
    const LabelCase& labels;
    Lines classes;
  } cases[] = {
      {"PlusMinusOne", kCases[5], {"-1", "1"}},
      {"TwoLabelsNotPlusMinusOne", kCases[0], {"0", "1"}},
      {"ThreeClasses", kCases[2], {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("probabilities");
    std::ofstream(dir / "d.txt") << c.labels.data;
    ASSERT_EQ(dir.Run(kTrain, With({"d.txt", "s"})).exitCode, 0);
    const RunResult train = dir.Run(kTrain, With({"-b", "1", "d.txt", "m"}));
    ASSERT_EQ(train.exitCode, 0) << train.output;
    const int numClasses = static_cast<int>(c.classes.size());
    const std::vector<std::string> names = wyrl::ModelSetFileNames("m", numClasses, 2);
    for (size_t k = 0; k + 1 < names.size(); ++k)
      EXPECT_EQ(ReadFile(dir / names[k]), ReadFile(dir / ("s" + names[k].substr(1))));
    wyrl::ModelSetDescription d;
    ASSERT_TRUE(wyrl::ReadModelSetDescription((dir / "m.json").string(), d).ok());
    EXPECT_EQ(d.classTexts, c.classes);
    EXPECT_EQ(d.probA.size(), static_cast<size_t>(d.Tasks()));
    EXPECT_EQ(d.probB.size(), static_cast<size_t>(d.Tasks()));

    for (const char* b : {"0", "1"}) {
      const RunResult predict = dir.Run(kPredict, {"m", "d.txt", "-N", "2", "-E", "1", "-b", b});
      ASSERT_EQ(predict.exitCode, 0) << predict.output << predict.errors;
      const std::string prefix = b[0] == '0' ? "m.score" : "m.probability";
      for (const char* output : {"m.output1", "m.outputE"})
        fs::rename(dir / output, dir / (prefix + std::string(output).substr(8)));
    }
    for (const char* output : {"1", "E"}) {
      const Lines scoreLines = SplitLines(ReadFile(dir / ("m.score" + std::string(output))));
      const Lines lines = SplitLines(ReadFile(dir / ("m.probability" + std::string(output))));
      ASSERT_EQ(lines.size(), c.labels.points);
      for (size_t i = 0; i < lines.size(); ++i) {
        const Lines words = Words(lines[i]);
        ASSERT_EQ(static_cast<int>(words.size()), 1 + numClasses) << lines[i];
        // The class of the largest score: WYRLTrain's own files' lines end
        // with it.
        const Lines scoreWords = Words(scoreLines[i]);
        EXPECT_EQ(words[0], c.labels.classes.empty() ? scoreWords.back() : scoreWords[0]);
        double sum = 0;
        for (int k = 1; k <= numClasses; ++k) {
          const double p = std::stod(words[k]);
          EXPECT_GE(p, 0.0);
          EXPECT_LE(p, 1.0);
          sum += p;
        }
        EXPECT_NEAR(sum, 1.0, 0.5e-6 * numClasses) << lines[i];
      }
    }
  }
}

// WYRLPredict -b 1 on models without sigmoids: one line, status 1, no
// output file.
TEST(ProbabilityTest, RefusedWithoutSigmoids) {
  const struct {
    const LabelCase& labels;
    std::string line;
  } cases[] = {
      {kCases[5], "Option -b 1 needs the sigmoids of WYRLTrain -b 1 in m.json, and there is no "
                  "such file."},
      {kCases[2], "Option -b 1 needs the sigmoids of WYRLTrain -b 1, and m.json records none."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScratchDir dir("no-sigmoids");
    std::ofstream(dir / "d.txt") << c.labels.data;
    ASSERT_EQ(dir.Run(kTrain, With({"d.txt", "m"})).exitCode, 0);
    const RunResult r = dir.Run(kPredict, {"m", "d.txt", "-b", "1"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.console, Lines{c.line});
    EXPECT_FALSE(fs::exists(dir / "m.output1"));
  }
}

// A set that is not one: model files of another training, a description
// that is no JSON, classes that are not numbers. Each is one line, status
// 1, before any output file is written.
TEST(ModelSetRefusalTest, OneLineAndNoOutput) {
  const struct {
    const char* name;
    std::function<void(const ScratchDir&)> spoil;
    std::string line;
  } cases[] = {
      {"MixedSet",
       [](const ScratchDir& dir) { fs::copy_file(dir / "m.0.model2", dir / "m.1.model1",
                                                 fs::copy_options::overwrite_existing); },
       "m.1.model1 is not the model file that m.json was written with: the files at this path "
       "mix two sets (another save or training wrote over part of it)."},
      {"MalformedDescription",
       [](const ScratchDir& dir) { std::ofstream(dir / "m.json") << "{\"format\": \"wyrl-estimator-2\",\n \"classes\": [1, 2"; },
       "Not a WYRL model set's description: m.json: malformed JSON: an array is not closed "
       "(line 2, column 18)."},
      {"NonNumericClasses",
       [](const ScratchDir& dir) {
         std::string text = ReadFile(dir / "m.json");
         for (const char* c : {"1", "2", "3"}) {
           const std::string from = "  " + std::string(c) + ",", last = "  " + std::string(c) + "\n";
           size_t at = text.find(from);
           if (at == std::string::npos) at = text.find(last);
           text.replace(at + 2, 1, "\"" + std::string(c) + "\"");
         }
         std::ofstream(dir / "m.json") << text;
       },
       "The model set m.json has classes that are not numbers ([\"1\", \"2\", \"3\"]); the console "
       "programs read sets of numeric classes only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("refusal");
    std::ofstream(dir / "d.txt") << kCases[2].data;
    ASSERT_EQ(dir.Run(kTrain, With({"d.txt", "m"})).exitCode, 0);
    c.spoil(dir);
    const RunResult r = dir.Run(kPredict, {"m", "d.txt", "-N", "2"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    ASSERT_FALSE(r.console.empty());
    EXPECT_EQ(r.console.back(), c.line);
    EXPECT_FALSE(fs::exists(dir / "m.output1"));
  }
}

}  // namespace
