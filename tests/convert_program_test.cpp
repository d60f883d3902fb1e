// WYRLConvert as a real process: values that read back to the same float,
// label mappings, the dimension, the tolerated line forms, and every
// rejection, which must leave an existing output file as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DataText.h"
#include "ProgramSupport.h"
#include "Status.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using wyrl_test::Bits;
using wyrl::kExitCountMismatch;
using wyrl::kExitFileError;
using wyrl::kExitOutOfMemory;
using wyrl_test::Lines;
using wyrl_test::TextData;
using wyrl_test::ReadFile;
using wyrl_test::RunResult;
using wyrl_test::SplitLines;

// Path of the converter, set by the build. RunProgram changes into the scratch directory before
// starting it, so a relative path would be looked up there.
const char kConvert[] = WYRL_CONVERT_EXE;

// Hides the shared class of the same name and adds the converter's fixed file names, in.svm and
// out.txt. The base class removes the directory, so each test that declares one starts with an
// empty place.
class ScratchDir : public wyrl_test::ScratchDir {
 public:
  ScratchDir() : wyrl_test::ScratchDir("convert") {}

  // Replaces any file of that name. The temporary stream is closed at the end of the statement, so
  // the text is on disk before a program is started. Binary mode keeps the CR LF line ends of the
  // input exactly as given.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name, std::ios::binary) << text;
  }

  // Converts in.svm (holding sparse) to out.txt with the options given.
  RunResult Convert(const std::string& sparse, Lines args) const {
    // args is the method's own copy, so the two file names can be appended after the options
    // without changing the caller's list. They are plain names because the process runs inside the
    // directory.
    Write("in.svm", sparse);
    args.insert(args.end(), {"in.svm", "out.txt"});
    return Run(args);
  }

  // Hides the base Run and merges standard error into console, so the tests compare messages and
  // normal output as one list of lines; the errors field stays empty.
  RunResult Run(const Lines& args) const {
    return wyrl_test::ScratchDir::Run(kConvert, args, "", true);
  }
};

// The converted file as the data reader loads it.
struct Loaded {
  // dim counts the constant that the reader puts at the end of each row, so it is one more than
  // the feature count in the file's header: 24 features give dim 25.
  int numPoints = 0, dim = 0;
  std::vector<std::vector<float>> rows;  // without the constant 1
  std::vector<float> labels;
};

Loaded Load(const fs::path& path) {
  Loaded loaded;
  wyrl::DenseData data;
  const wyrl::Status status = wyrl::ReadData(path.c_str(), data);
  EXPECT_TRUE(status.ok()) << status.message;
  if (!status.ok()) return loaded;
  loaded.numPoints = data.numPoints();
  loaded.dim = data.dim;
  for (int i = 0; i < loaded.numPoints; ++i) {
    EXPECT_EQ(data.rows[i][loaded.dim - 1], 1.0f);
    loaded.rows.emplace_back(data.rows[i], data.rows[i] + loaded.dim - 1);
    loaded.labels.push_back(data.labels[i]);
  }
  return loaded;
}

// Puts the twelve values at the odd indices 1 to 23 of the first point, and a single entry at
// index 24 of the second. The even columns of the first row are therefore gaps to be filled with
// zeros, and index 24 alone sets the dimension.
TEST(ConvertProgramTest, ValuesReadBackToTheSameFloat) {
  // Edge cases of float conversion: 1e-45 rounds to the smallest subnormal, 16777217 is 2^24 + 1
  // and has no float of its own, -0 must keep its sign, and 1e-400 is too small even for a double
  // and becomes 0.
  const Lines values = {"0.1",          "-2.5e-3",        "1e-45",          "3.4028234e38",
                        "16777217",     "0.333333333333333333", "-0",     "1e-400",
                        "1.17549435e-38", "+123456.789",  "7",              "-1.0000001"};
  std::string line = "1";
  for (size_t j = 0; j < values.size(); ++j) line += " " + std::to_string(2 * j + 1) + ":" + values[j];
  ScratchDir dir;
  const RunResult r = dir.Convert(line + "\n-1 24:5\n", {});
  ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.console);
  EXPECT_EQ(r.console, (Lines{"Converted in.svm to out.txt", "Points : 2", "Features : 24",
                              "Labels : -1 -> -1, 1 -> +1"}));
  const Loaded loaded = Load(dir / "out.txt");
  ASSERT_EQ(loaded.numPoints, 2);
  ASSERT_EQ(loaded.dim, 25);
  for (size_t j = 0; j < values.size(); ++j) {
    // The expected float is rounded by way of double. Bits are compared because == would take -0
    // and 0 as equal.
    const float expected = static_cast<float>(std::strtod(values[j].c_str(), nullptr));
    EXPECT_EQ(Bits(loaded.rows[0][2 * j]), Bits(expected)) << values[j];
    EXPECT_EQ(Bits(loaded.rows[0][2 * j + 1]), Bits(0.0f));
  }
  // In the fewest digits that do it.
  const Lines text = SplitLines(ReadFile(dir / "out.txt"));
  // The header and one line per point. The 16 characters compared below cover the label, the first
  // value, the zero of column 2 and -2.5e-3 written as -0.0025.
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0], "2 24");
  EXPECT_EQ(text[1].substr(0, 16), "1 0.1 0 -0.0025 ");
  std::string second = "-1";
  for (int j = 1; j < 24; ++j) second += " 0";
  EXPECT_EQ(text[2], second + " 5");
}

// The output is formatted in pieces of tokens on the cores: a line of tens
// of thousands of features spans several pieces, and so do many short
// lines; every byte is that of one line after another, for any number of
// threads.
TEST(ConvertProgramTest, LongLinesAndManyLinesAreWrittenWhole) {
  // A line of features features with the entries given, the rest 0.
  auto line = [](const char* label, int features, std::vector<std::pair<int, const char*>> entries) {
    std::string text = label;
    // e moves on only when its entry's index is reached, so entries must be in increasing order of
    // index; one out of order would be left out together with all after it.
    size_t e = 0;
    for (int j = 1; j <= features; ++j) {
      text += ' ';
      text += e < entries.size() && entries[e].first == j ? entries[e++].second : "0";
    }
    return text + "\n";
  };
  // For i = 4 the input line is "1 5:0.25" and the expected line "1 0 0 0 0 0.25 0 0". Label and
  // column change from line to line, so lines written in the wrong order would show.
  std::string manySparse, manyExpected = "3000 7\n";
  for (int i = 0; i < 3000; ++i) {
    manySparse += (i % 3 ? "1 " : "-1 ") + std::to_string(i % 7 + 1) + ":0.25\n";
    manyExpected += line(i % 3 ? "1" : "-1", 7, {{i % 7 + 1, "0.25"}});
  }
  const struct {
    const char* what;
    std::string sparse;
    std::string expected;
  } cases[] = {
      {"two lines of 40000 features",
       "1 1:0.5 16384:2 16385:-3 33000:-1.5 40000:7\n-1 16383:3\n",
       "2 40000\n" +
           line("1", 40000, {{1, "0.5"}, {16384, "2"}, {16385, "-3"}, {33000, "-1.5"}, {40000, "7"}}) +
           line("-1", 40000, {{16383, "3"}})},
      {"3000 lines of 7 features", manySparse, manyExpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.Write("in.svm", c.sparse);
    for (const char* threads : {"1", "3", "15"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      // The converter inherits the variable through the shell that RunProgram starts. It is unset
      // before the assertion, which may leave the test early, so that it does not reach later
      // runs.
      setenv("OMP_NUM_THREADS", threads, 1);
      const RunResult r = dir.Run({"in.svm", "out.txt"});
      unsetenv("OMP_NUM_THREADS");
      ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.console);
      // Compared inside EXPECT_TRUE, so a failure does not print the two texts, about 160000
      // characters each for the long lines.
      EXPECT_TRUE(ReadFile(dir / "out.txt") == c.expected);
    }
  }
}

// One run of the converter that must succeed. The name becomes part of the test's name, so it must
// be unique and hold only characters that GoogleTest allows there.
struct LabelCase {
  std::string name;
  Lines labels;  // one point per label, each with the feature 1:1
  Lines options;
  std::vector<float> expected;
  // Only the part after "Labels : ", which the test puts in front.
  std::string mapping;  // the "Labels : " line
};

// GoogleTest finds this by the type of its argument and shows the case by name in its messages
// instead of as raw bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class ConvertLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ConvertLabelTest, MapsLabels) {
  const LabelCase& c = GetParam();
  std::string sparse;
  for (const std::string& label : c.labels) sparse += label + " 1:1\n";
  ScratchDir dir;
  const RunResult r = dir.Convert(sparse, c.options);
  ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.console);
  // The label line is the fourth, after the lines for the files, points and features; the count is
  // checked first so that index 3 exists.
  ASSERT_EQ(r.console.size(), 4u);
  EXPECT_EQ(r.console[3], "Labels : " + c.mapping);
  EXPECT_EQ(Load(dir / "out.txt").labels, c.expected);
}

// With two labels the smaller number becomes -1 and the larger +1. Labels are compared as numbers,
// so 1, 1.0 and +1 are one label, shown here in its first spelling, and -c 7 also takes 7.0. A
// lone -1 or +1 keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertLabelTest,
    ::testing::Values(
        LabelCase{"ZeroAndOne", {"0", "1", "0"}, {}, {-1, 1, -1}, "0 -> -1, 1 -> +1"},
        LabelCase{"SmallerIsNegative", {"2", "-3", "2"}, {}, {1, -1, 1}, "-3 -> -1, 2 -> +1"},
        LabelCase{"SameNumberWrittenThreeWays", {"1", "1.0", "+1", "-1"}, {}, {1, 1, 1, -1},
                  "-1 -> -1, 1 -> +1"},
        LabelCase{"LoneMinusOneStays", {"-1", "-1"}, {}, {-1, -1}, "-1 -> -1"},
        LabelCase{"LonePlusOneStays", {"+1"}, {}, {1}, "+1 -> +1"},
        LabelCase{"OneAgainstTheRest", {"3", "7", "5", "7.0"}, {"-c", "7"}, {-1, 1, -1, 1},
                  "7 -> +1, every other label -> -1"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

// Comments, qid fields, tabs, runs of blanks, CR LF line ends and blank or
// comment-only lines; -d pads the rows with zeros.
TEST(ConvertProgramTest, LineFormsAndDimension) {
  // Three points: the last is a label with no entries and becomes a row of zeros. The largest
  // index outside comments is 3; if the text after # were read, 4:9 would make the dimension 4.
  const std::string sparse =
      "# a comment line\n"
      "+1 qid:3 1:0.5\t3:2 # trailing comment 4:9\r\n"
      "\n"
      "  -1   2:-1  \r\n"
      "-1\n";
  ScratchDir dir;
  ASSERT_EQ(dir.Convert(sparse, {}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "3 3\n1 0.5 0 2\n-1 0 -1 0\n-1 0 0 0\n");
  ASSERT_EQ(dir.Convert(sparse, {"-d", "5"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "3 5\n1 0.5 0 2 0 0\n-1 0 -1 0 0 0\n-1 0 0 0 0 0\n");
  // An empty input is accepted and gives just the header.
  ASSERT_EQ(dir.Convert("", {"-d", "0"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "0 0\n");
}

// One run that must fail. line is the whole console output, not a part of it.
struct RejectCase {
  std::string name;
  std::string sparse;  // the content of in.svm
  Lines options;
  int exitCode;
  std::string line;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ConvertRejectionTest : public ::testing::TestWithParam<RejectCase> {};

// An out.txt with known content is put in place first, so opening it for writing too early would
// show as lost text. The list of names also catches a temporary file left behind.
TEST_P(ConvertRejectionTest, OneLineAndTheOutputUntouched) {
  const RejectCase& c = GetParam();
  ScratchDir dir;
  dir.Write("out.txt", "old\n");
  const RunResult r = dir.Convert(c.sparse, c.options);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.console, Lines{c.line});
  EXPECT_EQ(ReadFile(dir / "out.txt"), "old\n");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.svm", "out.txt"}));
}

// The cases that use this put two good points before the bad line. It is a char array, so the text
// added to it must be a std::string.
const char kLine3[] = "Error in in.svm at line 3: ";

// The largest dimension is 2147483646, one below the largest 32-bit int, which leaves room for the
// constant. 4294967297 is 2^32 + 1 and would wrap to index 1 if cut to 32 bits. 1e39 is finite as
// a double but above the largest float. In ExtraArguments the options already hold two file names,
// so Convert's own two come on top of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertRejectionTest,
    ::testing::Values(
        RejectCase{"MissingColon", "1 1:1\n-1 1:1\n1 2:1 3\n", {}, 1,
                   kLine3 + std::string("\"3\" has no colon (index:value expected)")},
        RejectCase{"IndexNotANumber", "1 1:1\n-1 1:1\n1 x:1\n", {}, 1,
                   kLine3 + std::string("the index in \"x:1\" is not a whole number")},
        RejectCase{"IndexZero", "1 1:1\n-1 1:1\n1 0:1\n", {}, 1,
                   kLine3 + std::string("the index in \"0:1\" is below 1 (indices start at 1)")},
        RejectCase{"IndexRepeated", "1 1:1\n-1 1:1\n1 2:1 2:3\n", {}, 1,
                   kLine3 + std::string("index 2 appears twice")},
        RejectCase{"IndexOutOfOrder", "1 1:1\n-1 1:1\n1 3:1 2:1\n", {}, 1,
                   kLine3 + std::string("index 2 after index 3: indices must increase along a line")},
        RejectCase{"IndexAboveDimension", "1 1:1\n-1 1:1\n1 3:1\n", {"-d", "2"}, 1,
                   kLine3 + std::string("index 3 is above the 2 features given by -d")},
        RejectCase{"ValueNotANumber", "1 1:1\n-1 1:1\n1 2:abc\n", {}, 1,
                   kLine3 + std::string("the value in \"2:abc\" is not a finite number")},
        RejectCase{"ValueInfinite", "1 1:1\n-1 1:1\n1 2:inf\n", {}, 1,
                   kLine3 + std::string("the value in \"2:inf\" is not a finite number")},
        RejectCase{"ValueBeyondFloat", "1 1:1\n-1 1:1\n1 2:1e39\n", {}, 1,
                   kLine3 + std::string("the value in \"2:1e39\" is beyond single precision")},
        RejectCase{"NoLabel", "1 1:1\n-1 1:1\n2:1 3:1\n", {}, 1,
                   kLine3 + std::string("the line begins with \"2:1\" where the label is expected")},
        RejectCase{"LabelNotANumber", "1 1:1\n-1 1:1\nyes 1:1\n", {}, 1,
                   kLine3 + std::string("the label \"yes\" is not a number")},
        RejectCase{"ThreeLabels", "0 1:1\n1.5 1:2\n0 1:1\n2 1:3\n", {}, 1,
                   "More than two labels in in.svm: 0, 1.5, 2; use -c LABEL to take one label "
                   "against the rest."},
        RejectCase{"OneLabelOtherThanPlusOrMinusOne", "3 1:1\n3 2:1\n", {}, 1,
                   "Only one label in in.svm: 3; use -c LABEL to say which label is +1."},
        RejectCase{"DimensionNotANumber", "1 1:1\n", {"-d", "many"}, 1,
                   "Option -d must be a number of features (0 to 2147483646), not \"many\"."},
        RejectCase{"NegativeDimension", "1 1:1\n", {"-d", "-4"}, 1,
                   "Option -d must be a number of features (0 to 2147483646), not \"-4\"."},
        RejectCase{"ClassAbsentFromFile", "3 1:1\n5 1:1\n3 2:1\n", {"-c", "9"}, 1,
                   "The label 9 given by -c is not in in.svm, whose labels are: 3, 5."},
        RejectCase{"ClassOfAnEmptyFile", "# nothing\n", {"-c", "1"}, 1,
                   "The label 1 given by -c is not in in.svm, whose labels are: none (it holds "
                   "no point)."},
        RejectCase{"DimensionAboveTheLargest", "1 1:1\n", {"-d", "2147483647"}, 1,
                   "Option -d must be a number of features (0 to 2147483646), not "
                   "\"2147483647\"."},
        RejectCase{"IndexLeavingNoRoomForTheConstant", "1 1:1\n-1 1:1\n1 2147483647:0.5\n", {}, 1,
                   kLine3 + std::string("index 2147483647 is above the largest number of "
                                        "features, 2147483646")},
        RejectCase{"IndexBeyond32Bits", "1 1:1\n-1 1:1\n1 4294967297:0.5\n", {}, 1,
                   kLine3 + std::string("the index in \"4294967297:0.5\" is not a whole number")},
        RejectCase{"ClassNotANumber", "1 1:1\n", {"-c", "even"}, 1,
                   "Option -c must be a label (a number), not \"even\"."},
        RejectCase{"UnknownOption", "1 1:1\n", {"-x", "1"}, 1,
                   "Unknown option -x (WYRLConvert -h lists the options)."},
        RejectCase{"ExtraArguments", "1 1:1\n", {"in.svm", "out.txt", "-d"}, 1,
                   "Give SparseFile and OutputFile after the options (WYRLConvert -h shows the "
                   "usage)."}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(ConvertProgramTest, FileErrors) {
  ScratchDir dir;
  dir.Write("in.svm", "1 1:1\n-1 2:1\n");
  // A directory serves both as an input, which opens but cannot be read, and as an output name
  // that cannot be replaced by a file.
  fs::create_directory(dir / "taken");
  const struct {
    Lines args;
    std::string line;
  } cases[] = {
      {{"missing.svm", "out.txt"}, "Error in opening file: missing.svm (No such file or directory)"},
      {{"taken", "out.txt"}, "Error in reading file: taken (Is a directory)"},
      {{"in.svm", "nodir/out.txt"}, "Error in creating file: nodir/out.txt (No such file or directory)"},
      {{"in.svm", "taken"}, "Error in creating file: taken (Is a directory)"},
  };
  // The cases share one directory, so each run must leave it as it found it: no out.txt, and
  // nothing placed inside taken.
  for (const auto& c : cases) {
    const RunResult r = dir.Run(c.args);
    EXPECT_EQ(r.exitCode, kExitFileError) << c.line;
    EXPECT_EQ(r.console, Lines{c.line});
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.svm", "taken"}));
    EXPECT_TRUE(fs::is_empty(dir / "taken"));
  }
}

TEST(ConvertProgramTest, Usage) {
  ScratchDir dir;
  const RunResult help = dir.Run({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  ASSERT_FALSE(help.console.empty());
  EXPECT_EQ(help.console[0], "WYRLConvert [Options] SparseFile OutputFile");
  // Without arguments the same usage text is printed, but the exit code is 1, so a script that
  // forgets the file names sees a failure.
  const RunResult none = dir.Run({});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.console, help.console);
}

}  // namespace
