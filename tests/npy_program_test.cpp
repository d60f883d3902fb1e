// .npy files through the programs as real processes: WYRLConvert writes
// them from dense and sparse text, streaming, whole or not at all. Files that NumPy writes and loads are the Python suite's
// (python/tests/test_npy.py).
#include <gtest/gtest.h>

#include <cstdint>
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
};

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

}  // namespace
