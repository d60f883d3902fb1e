// .npy files through the programs as real processes: WYRLConvert writes
// them from dense and sparse text, streaming, whole or not at all; WYRLTrain,
// WYRLTune and WYRLPredict on them write the bytes they write on the same
// data in text. Files that NumPy writes and loads are the Python suite's
// (python/tests/test_npy.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataText.h"
#include "ExitStatus.h"
#include "NpyFile.h"
#include "ProgramSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using wyrl_test::Bits;
using wyrl_test::Lines;
using wyrl_test::ReadFile;
using wyrl_test::RunResult;

const char kTrain[] = WYRL_TRAIN_EXE;
const char kPredict[] = WYRL_PREDICT_EXE;
const char kTune[] = WYRL_TUNE_EXE;
const char kConvert[] = WYRL_CONVERT_EXE;

class Scratch : public wyrl_test::ScratchDir {
 public:
  Scratch() : wyrl_test::ScratchDir("npy") {}
  RunResult Run(const std::string& program, const Lines& args) const {
    return wyrl_test::ScratchDir::Run(program, args, "", true);
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name, std::ios::binary) << text;
  }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> Files(const std::string& folder) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(*this / folder))
      files[entry.path().filename()] = ReadFile(entry.path());
    return files;
  }
};

// Points of two values from a fixed generator, each of a few digits from
// -2 to 2, labelled by their quadrant, so that there is something to learn.
struct PointDraws {
  uint64_t state;
  double Value() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(static_cast<int>((state >> 33) % 2001) - 1000) / 500.0;
  }
};

// n such points in a dense file, the classes those of labels (a third
// class where x > 1).
std::string DenseText(int n, const Lines& labels, uint64_t seed) {
  std::ostringstream text;
  text << n << " 2\n";
  PointDraws draws{seed};
  for (int i = 0; i < n; ++i) {
    const double x = draws.Value(), y = draws.Value();
    const size_t c = (x * y > 0 ? 0 : 1) + (labels.size() > 2 && x > 1 ? 1 : 0);
    text << labels[c % labels.size()] << " " << x << " " << y << "\n";
  }
  return text.str();
}

// n such points in the sparse format over six features, the values on the
// first and last, labels -1 and +1.
std::string SparseText(int n, uint64_t seed) {
  std::ostringstream text;
  PointDraws draws{seed};
  for (int i = 0; i < n; ++i) {
    const double x = draws.Value(), y = draws.Value();
    text << (x * y > 0 ? "+1" : "-1") << " 1:" << x << " 6:" << y << (i % 3 ? "" : " # note") << "\n";
  }
  return text.str();
}

// The mapped files against the text file as the dense reader reads it.
void ExpectSameData(const fs::path& text, const fs::path& npy) {
  wyrl::DenseData dense;
  ASSERT_TRUE(wyrl::ReadData(text.c_str(), dense).ok());
  wyrl::NpyData mapped;
  const wyrl::Status status = wyrl::MapNpyData(npy.string(), mapped);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(mapped.numPoints, dense.numPoints());
  ASSERT_EQ(mapped.numFeatures + 1, dense.dim);
  for (int i = 0; i < mapped.numPoints; ++i) {
    EXPECT_EQ(Bits(mapped.labels[i]), Bits(dense.labels[i])) << i;
    for (int j = 0; j < mapped.numFeatures; ++j)
      EXPECT_EQ(Bits(mapped.points[i].features[j]), Bits(dense.rows[i][j])) << i << ", " << j;
  }
}

// A training and a test file given in text; the text that the .npy files
// are checked against is the file itself when dense, WYRLConvert's dense
// file of it when sparse.
struct SameBytesCase {
  std::string name;
  std::string train, test;  // file names with their format's extension
  std::string trainText, testText;
  Lines convertOptions;  // of both conversions
  Lines trainOptions = {};  // WYRLTrain's, after the settings
};

class NpySameBytesTest : public ::testing::TestWithParam<SameBytesCase> {};

TEST_P(NpySameBytesTest, TrainTuneAndPredictWriteTheBytesOfTheText) {
  const SameBytesCase& c = GetParam();
  Scratch dir;
  dir.Write(c.train, c.trainText);
  dir.Write(c.test, c.testText);
  std::map<std::string, std::string> dense = {{c.train, c.train}, {c.test, c.test}};
  for (const std::string& name : {c.train, c.test}) {
    const std::string stem = name.substr(0, name.find('.'));
    Lines args = c.convertOptions;
    args.insert(args.end(), {name, stem + ".npy"});
    const RunResult npy = dir.Run(kConvert, args);
    ASSERT_EQ(npy.exitCode, 0) << ::testing::PrintToString(npy.console);
    if (name.find(".svm") != std::string::npos) {
      dense[name] = stem + ".txt";
      args.back() = dense[name];
      ASSERT_EQ(dir.Run(kConvert, args).exitCode, 0);
    }
    ExpectSameData(dir / dense[name], dir / (stem + ".npy"));
  }
  const Lines settings = {"-D", "2", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S", "1",
                          "-N", "2", "-I", "300"};
  for (const std::string form : {"text", "npy"}) {
    fs::create_directory(dir / form);
    const auto file = [&](const std::string& name) {
      return form == "npy" ? "../" + name.substr(0, name.find('.')) + ".npy" : "../" + dense[name];
    };
    const fs::path folder = dir / form;
    Lines train = settings;
    train.insert(train.end(), c.trainOptions.begin(), c.trainOptions.end());
    train.insert(train.end(), {file(c.train), "m"});
    ASSERT_EQ(wyrl_test::RunProgram(folder, kTrain, train).exitCode, 0) << form;
    const RunResult predict =
        wyrl_test::RunProgram(folder, kPredict, {"m", file(c.test), "-N", "2", "-E", "1"});
    ASSERT_EQ(predict.exitCode, 0) << form << ": " << predict.output;
    fs::remove(folder / "Result.txt");  // its times differ
    const Lines tune = {"-D", "1,2", "-l", "0.01", "-S", "1", "-F", "2", "-I", "200", "-H", "0",
                        "-E", "0", file(c.train), "t"};
    const RunResult tuned = wyrl_test::RunProgram(folder, kTune, tune);
    ASSERT_EQ(tuned.exitCode, 0) << form << ": " << tuned.output;
  }
  const auto text = dir.Files("text"), npy = dir.Files("npy");
  EXPECT_GE(text.size(), 5u);
  EXPECT_EQ(text, npy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NpySameBytesTest,
    ::testing::Values(
        SameBytesCase{"DenseTwoClasses", "train.dat", "test.dat", DenseText(300, {"-1", "1"}, 1),
                      DenseText(100, {"-1", "1"}, 2), {}},
        SameBytesCase{"DenseThreeClasses", "train.dat", "test.dat",
                      DenseText(300, {"0", "2.5", "7"}, 3), DenseText(100, {"0", "2.5", "7"}, 4), {}},
        SameBytesCase{"Sparse", "train.svm", "test.svm", SparseText(300, 5), SparseText(100, 6),
                      {"-d", "6"}},
        SameBytesCase{"WeightedAndCalibrated", "train.dat", "test.dat",
                      DenseText(300, {"-1", "1"}, 7), DenseText(100, {"-1", "1"}, 8), {},
                      {"-w1", "3", "-b", "1"}}),
    [](const ::testing::TestParamInfo<SameBytesCase>& info) { return info.param.name; });

// A sparse file without -d is read twice, for its largest index: the same
// files as with it; -c maps its labels.
TEST(NpyConvertTest, SparseFilesTakeTheirLargestIndexAndMapLabelsWithC) {
  Scratch dir;
  dir.Write("in.svm", "3 2:0.5 4:-1.25\n# a comment\n\n-2 1:7 qid:3\n3\n");
  RunResult r = dir.Run(kConvert, {"in.svm", "a.npy"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.console, (Lines{"Converted in.svm (sparse) to a.npy and a.labels.npy", "Points : 3",
                              "Features : 4", "Labels : as read"}));
  ASSERT_EQ(dir.Run(kConvert, {"-d", "4", "in.svm", "b.npy"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "a.npy"), ReadFile(dir / "b.npy"));
  EXPECT_EQ(ReadFile(dir / "a.labels.npy"), ReadFile(dir / "b.labels.npy"));
  wyrl::NpyData data;
  ASSERT_TRUE(wyrl::MapNpyData((dir / "a.npy").string(), data).ok());
  EXPECT_EQ(std::vector<float>(data.rows, data.rows + 12),
            (std::vector<float>{0, 0.5f, 0, -1.25f, 7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<float>(data.labels, data.labels + 3), (std::vector<float>{3, -2, 3}));
  r = dir.Run(kConvert, {"-c", "3", "in.svm", "c.npy"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.console.back(), "Labels : 3 -> +1, every other label -> -1");
  ASSERT_TRUE(wyrl::MapNpyData((dir / "c.npy").string(), data).ok());
  EXPECT_EQ(std::vector<float>(data.labels, data.labels + 3), (std::vector<float>{1, -1, 1}));
}

// Bad input: one line naming the file (and line), a non-zero status, and
// the outputs as they were: old ones kept, no new or temporary file.
TEST(NpyConvertTest, BadInputLeavesTheOutputsAsTheyWere) {
  const struct {
    std::string input;
    Lines options;
    int status;
    std::string line;
  } cases[] = {
      {"2 1\n1 0.5\n-1 x\n", {}, wyrl::kExitUsage,
       "Not a number while reading data from file: in.txt at line number: 3: \"x\""},
      {"2 1\n1 0.5\n-1 1 2\n", {}, wyrl::kExitUsage,
       "Dimension Mismatch while reading data from file: in.txt at line number: 3"},
      {"3 1\n1 0.5\n-1 1\n", {}, wyrl::kExitCountMismatch,
       "Mismatch in total number of datapoints in file: in.txt"},
      {"1 1:1\n-1 3:1 2:1\n", {}, wyrl::kExitUsage,
       "Error in in.txt at line 2: index 2 after index 3: indices must increase along a line"},
      {"1 1:1\n-1 3:1\n", {"-d", "2"}, wyrl::kExitUsage,
       "Error in in.txt at line 2: index 3 is above the 2 features given by -d"},
      {"2 1\n1 0.5\n-1 1\n", {"-d", "2"}, wyrl::kExitUsage,
       "Option -d gives 2 features but in.txt declares 1 in its header."},
      {"1 1:1\n-1 3:1\n", {"-c", "2"}, wyrl::kExitUsage,
       "The label 2 given by -c is not in in.txt."},
  };
  for (const auto& c : cases) {
    Scratch dir;
    dir.Write("in.txt", c.input);
    dir.Write("out.npy", "old");
    Lines args = c.options;
    args.insert(args.end(), {"in.txt", "out.npy"});
    const RunResult r = dir.Run(kConvert, args);
    EXPECT_EQ(r.exitCode, c.status) << c.line;
    EXPECT_EQ(r.console, Lines{c.line});
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.txt", "out.npy"})) << c.line;
    EXPECT_EQ(ReadFile(dir / "out.npy"), "old");
  }
}

// A .npy file the programs cannot read is told in one line naming it, as
// each program tells a file error.
TEST(NpyProgramTest, FilesThatCannotBeReadAreNamed) {
  Scratch dir;
  dir.Write("in.txt", DenseText(20, {"-1", "1"}, 7));
  ASSERT_EQ(dir.Run(kConvert, {"in.txt", "d.npy"}).exitCode, 0);
  ASSERT_EQ(dir.Run(kTrain, {"-D", "1", "-lW", "1", "-lT", "1", "-lP", "1", "-S", "1", "-I", "10",
                             "d.npy", "m"})
                .exitCode,
            0);
  std::string truncated = ReadFile(dir / "d.labels.npy");
  truncated.pop_back();
  dir.Write("t.npy", ReadFile(dir / "d.npy"));
  dir.Write("t.labels.npy", truncated);
  fs::copy_file(dir / "d.npy", dir / "n.npy");
  fs::copy_file(dir / "d.npy", dir / "nan.npy");
  std::string labels = ReadFile(dir / "d.labels.npy");
  const float notANumber = std::nanf("");
  std::memcpy(&labels[labels.size() - 19 * sizeof(float)], &notANumber, sizeof notANumber);
  dir.Write("nan.labels.npy", labels);
  const struct {
    std::string program;
    Lines args;
    std::string line;
  } cases[] = {
      {kPredict, {"m", "t.npy"}, "Error in t.labels.npy: the data is truncated: the shape (20,) "
                                 "takes 80 bytes, the file holds 79"},
      {kTrain, {"-D", "1", "-lW", "1", "-lT", "1", "-lP", "1", "-S", "1", "n.npy", "m"},
       "Error in opening file: n.labels.npy"},
      {kTrain, {"-D", "1", "-lW", "1", "-lT", "1", "-lP", "1", "-S", "1", "nan.npy", "m"},
       "Labels must be finite numbers for training: nan.labels.npy row 1 has the label nan."},
      {kTune, {"-D", "1", "t.npy"}, "Error in t.labels.npy: the data is truncated: the shape "
                                    "(20,) takes 80 bytes, the file holds 79"},
  };
  for (const auto& c : cases) {
    const RunResult r = dir.Run(c.program, c.args);
    EXPECT_NE(r.exitCode, 0) << c.line;
    ASSERT_FALSE(r.console.empty());
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
  }
}

}  // namespace
