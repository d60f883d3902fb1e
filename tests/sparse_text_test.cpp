// The reader of the sparse text format, the format recognised by content
// and the sparse points made from a file, on small files written by the
// tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "DataText.h"
#include "ProgramSupport.h"
#include "Readers.h"
#include "ReadingPlans.h"
#include "Records.h"
#include "SparseText.h"
#include "Status.h"
#include "TestSupport.h"

#include <sys/stat.h>

namespace {

using wyrl::DataFormat;
using FileStatus = wyrl::Status;
using wyrl::SparsePoints;
using wyrl::SparseRow;
using wyrl::SparseText;
using wyrl_test::Bits;

using Entries = std::vector<std::pair<int, float>>;  // 0-based index, value

// Fixture that puts each content in a scratch file and has the tests read it back by name, so
// opening, reading and parsing are exercised together. GoogleTest builds a new fixture for each
// test, so the folder and the file counter start afresh and no test sees the files of another.
class SparseTextTest : public testing::Test {
 protected:
  // A file of its own for each content.
  std::string Write(const std::string& content) {
    // The counter goes up with each call, so a later content in the same test gets data1.svm,
    // data2.svm and so on instead of overwriting the file before it.
    const std::string name = (scratch_ / ("data" + std::to_string(written_++) + ".svm")).string();
    // Binary mode keeps the "\r\n" and "\n" of a content as written. The stream is a temporary,
    // destroyed at the end of this statement, so the content is flushed and the file closed before
    // the name is handed to a reader.
    std::ofstream(name, std::ios::binary) << content;
    return name;
  }

  // Turns one point back into pairs that can be compared with a table. Point i owns the half-open
  // range from starts[i] to starts[i + 1], so starts needs one element more than there are points;
  // two equal starts give an empty list.
  static Entries EntriesOf(const SparseText& text, int i) {
    Entries entries;
    for (size_t j = text.starts[i]; j < text.starts[i + 1]; ++j)
      entries.push_back({text.indices[j], text.values[j]});
    return entries;
  }

  // Must stay above dir_: members are initialised in the order of declaration and dir_ takes its
  // path from this one.
  wyrl_test::ScratchDir scratch_{"sparse"};
  // Joining an empty name leaves a trailing separator, which parent_path() then removes.
  const std::string dir_ = (scratch_ / "").parent_path().string();  // the folder itself
  int written_ = 0;
};

// Indices count from 1 in the files and from 0 in the expected entries, so "3:-2" is expected as
// {2, -2.0f}. Labels are told apart by value, and the text kept is that of the first appearance:
// "1", "1.0" and "+1" make one distinct label, "1".
TEST_F(SparseTextTest, ReadsPointsLabelsAndLines) {
  const struct {
    const char* what;
    std::string content;
    // -1 stands for no limit; 0 and above are real limits.
    int featureLimit;
    std::vector<double> labels;
    std::vector<long> lines;
    std::vector<Entries> points;
    // The largest 1-based index found, not the limit: with limit 9 and the single entry "2:1" it
    // is 2. Without entries it is 0.
    int features;
    std::vector<std::string> distinct;  // the text of each distinct label
  } cases[] = {
      {"worked example", "1 1:0.5 3:-2\n-1 2:4\n", -1, {1, -1}, {1, 2},
       {{{0, 0.5f}, {2, -2.0f}}, {{1, 4.0f}}}, 3, {"1", "-1"}},
      {"comments, qid, tabs, blanks and CR LF",
       "# a comment line\n+1 qid:3 1:0.5\t3:2 # trailing comment 4:9\r\n\n  -1   2:-1  \r\n-1\n",
       -1, {1, -1, -1}, {2, 4, 5}, {{{0, 0.5f}, {2, 2.0f}}, {{1, -1.0f}}, {}}, 3, {"+1", "-1"}},
      {"a label alone is a point without entries", "-1\n1\n", -1, {-1, 1}, {1, 2}, {{}, {}}, 0,
       {"-1", "1"}},
      {"last line without a line end", "1 7:1.5", -1, {1}, {1}, {{{6, 1.5f}}}, 7, {"1"}},
      {"-d above every index", "1 2:1\n", 9, {1}, {1}, {{{1, 1.0f}}}, 2, {"1"}},
      {"-d equal to the largest index", "1 2:1\n", 2, {1}, {1}, {{{1, 1.0f}}}, 2, {"1"}},
      {"one label written three ways", "1 1:1\n1.0 1:1\n+1 1:1\n", -1, {1, 1, 1}, {1, 2, 3},
       {{{0, 1.0f}}, {{0, 1.0f}}, {{0, 1.0f}}}, 1, {"1"}},
      {"the largest index on any line", "1 5:1\n-1 9:1 12:1\n1 3:1\n", -1, {1, -1, 1},
       {1, 2, 3}, {{{4, 1.0f}}, {{8, 1.0f}, {11, 1.0f}}, {{2, 1.0f}}}, 12, {"1", "-1"}},
      {"an empty file", "", -1, {}, {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SparseText text;
    const FileStatus status = wyrl::ReadSparseText(Write(c.content).c_str(), c.featureLimit, text);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(text.labels, c.labels);
    EXPECT_EQ(text.lines, c.lines);
    // Both sizes are asserted before the loop below, which indexes c.points and, through
    // EntriesOf, starts[i + 1].
    ASSERT_EQ(text.numPoints(), static_cast<int>(c.points.size()));
    ASSERT_EQ(text.starts.size(), c.points.size() + 1);
    for (int i = 0; i < text.numPoints(); ++i) EXPECT_EQ(EntriesOf(text, i), c.points[i]) << i;
    EXPECT_EQ(text.features, c.features);
    std::vector<std::string> distinct;
    for (const wyrl::LabelSeen& seen : text.distinct) distinct.push_back(seen.text);
    EXPECT_EQ(distinct, c.distinct);
  }
}

TEST_F(SparseTextTest, ValuesAreRoundedOnceToSingle) {
  const char* values[] = {"0.1", "-2.5e-3", "1e-45", "3.4028234e38", "16777217", "-0",
                          "1e-400", "0.333333333333333333", "+123456.789"};
  std::string line = "1";
  // All nine values go on one line under the indices 1 to 9, because indices must increase along a
  // line: "1 1:0.1 2:-2.5e-3 ...".
  for (int j = 0; j < 9; ++j) line += " " + std::to_string(j + 1) + ":" + values[j];
  SparseText text;
  ASSERT_TRUE(wyrl::ReadSparseText(Write(line + "\n").c_str(), -1, text).ok());
  ASSERT_EQ(text.values.size(), 9u);
  // Bits are compared because == would take -0 and 0 for equal and so miss a lost sign.
  for (int j = 0; j < 9; ++j)
    EXPECT_EQ(Bits(text.values[j]), Bits(static_cast<float>(std::strtod(values[j], nullptr))))
        << values[j];
}

TEST_F(SparseTextTest, ALineThatCannotBeReadIsAnErrorOfItsLine) {
  const struct {
    const char* what;
    std::string content;
    int featureLimit;
    long line;
    std::string problem;
  } cases[] = {
      {"missing colon", "1 1:1\n-1 1:1\n1 2:1 3\n", -1, 3,
       "\"3\" has no colon (index:value expected)"},
      {"index not a number", "1 x:1\n", -1, 1, "the index in \"x:1\" is not a whole number"},
      {"index beyond 32 bits", "1 2147483648:1\n", -1, 1,
       "the index in \"2147483648:1\" is not a whole number"},
      {"index zero", "# header comment\n\n1 0:1\n", -1, 3,
       "the index in \"0:1\" is below 1 (indices start at 1)"},
      {"index repeated", "1 2:1 2:3\n", -1, 1, "index 2 appears twice"},
      {"index out of order", "1 3:1 2:1\n", -1, 1,
       "index 2 after index 3: indices must increase along a line"},
      {"index above -d", "1 1:1\n-1 3:1\n", 2, 2, "index 3 is above the 2 features given by -d"},
      {"every index above -d 0", "1 1:1\n", 0, 1, "index 1 is above the 0 features given by -d"},
      {"index leaving no room for the constant", "1 2147483647:0.5\n", -1, 1,
       "index 2147483647 is above the largest number of features, 2147483646"},
      {"value not a number", "1 2:abc\n", -1, 1, "the value in \"2:abc\" is not a finite number"},
      {"value infinite", "1 2:inf\n", -1, 1, "the value in \"2:inf\" is not a finite number"},
      {"value empty", "1 2:\n", -1, 1, "the value in \"2:\" is not a finite number"},
      {"value beyond single", "1 2:1e39\n", -1, 1,
       "the value in \"2:1e39\" is beyond single precision"},
      {"no label", "2:1 3:1\n", -1, 1, "the line begins with \"2:1\" where the label is expected"},
      {"label not a number", "1 1:1\nyes 1:1\n", -1, 2, "the label \"yes\" is not a number"},
      {"label not finite", "nan 1:1\n", -1, 1, "the label \"nan\" is not a finite number"},
      {"label with two signs", "+-1 1:1\n", -1, 1, "the label \"+-1\" is not a number"},
      {"value with a decimal comma", "1 2:0,5\n", -1, 1,
       "the value in \"2:0,5\" is not a finite number"},
      {"value in hexadecimal", "1 2:0x10\n", -1, 1, "the value in \"2:0x10\" is not a finite number"},
      {"value with two signs", "1 2:--0.5\n", -1, 1,
       "the value in \"2:--0.5\" is not a finite number"},
      {"value with a unit", "1 2:0.5x\n", -1, 1, "the value in \"2:0.5x\" is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Write(c.content);
    SparseText text;
    const FileStatus status = wyrl::ReadSparseText(name.c_str(), c.featureLimit, text);
    EXPECT_EQ(status.kind, wyrl::StatusKind::BadInput);
    EXPECT_EQ(status.message, "Error in " + name + " at line " + std::to_string(c.line) + ": " +
                                  c.problem);
  }
}

// The file is read in blocks cut at line ends, each parsed in pieces on
// the cores and joined in file order: any blocks, pieces and threads give
// the points, the lines, the distinct labels in order of first appearance
// and the first problem of a reading line after line.
TEST_F(SparseTextTest, AnyBlocksPiecesAndThreadsReadAlike) {
  // Line n (from 1) holds a point of label n % 3 - 1 (label 7 first on line
  // 31) with entries at n % 5 + 1 and n + 2, a comment now and then, and
  // every seventh line is blank.
  auto lines = [](int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) {
      if (n % 7 == 0) {
        text += n % 2 ? "\n" : "# a comment line\n";
        continue;
      }
      text += std::to_string(n == 31 ? 7 : n % 3 - 1) + (n % 4 ? " qid:2" : "") + " " +
              std::to_string(n % 5 + 1) + ":0." + std::to_string(n) + " " + std::to_string(n + 2) +
              ":-" + std::to_string(n) + "e-2" + (n % 6 ? "" : " # note") + "\n";
    }
    return text;
  };
  const struct {
    const char* what;
    std::string content;
    int featureLimit;
    const char* problem;  // after "Error in NAME at line ", or null
  } cases[] = {
      {"many lines", lines(1, 60), -1, nullptr},
      {"many lines, -d", lines(1, 60), 62, nullptr},
      {"an index above -d late in the file", lines(1, 60), 50,
       "50: index 52 is above the 50 features given by -d"},
      {"indices that go down late in the file", lines(1, 40) + "1 9:1 3:1\n" + lines(42, 60), -1,
       "41: index 3 after index 9: indices must increase along a line"},
      {"two problems: the first is told", lines(1, 25) + "1 2:x\n" + lines(27, 44) + "z\n", -1,
       "26: the value in \"2:x\" is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Write(c.content);
    SparseText whole;
    const FileStatus expected = wyrl::ReadSparseText(name.c_str(), c.featureLimit, whole);
    EXPECT_EQ(expected.message,
              c.problem ? "Error in " + name + " at line " + c.problem : std::string());
    if (!c.problem) {
      ASSERT_EQ(whole.numPoints(), 52);
      ASSERT_EQ(whole.distinct.size(), 4u);
      EXPECT_EQ(whole.distinct[3].text, "7");
      EXPECT_EQ(whole.distinct[3].line, 31);
    }
    for (const wyrl::ReadingPlan& plan : wyrl_test::SmallPlans()) {
      SCOPED_TRACE(wyrl_test::PlanName(plan));
      SparseText text;
      const FileStatus status = wyrl::ReadSparseText(name.c_str(), c.featureLimit, text, plan);
      EXPECT_EQ(status.kind, expected.kind);
      EXPECT_EQ(status.message, expected.message);
      if (!expected.ok()) continue;
      EXPECT_EQ(text.labels, whole.labels);
      EXPECT_EQ(text.lines, whole.lines);
      EXPECT_EQ(text.starts, whole.starts);
      EXPECT_EQ(text.indices, whole.indices);
      EXPECT_EQ(text.values, whole.values);
      EXPECT_EQ(text.features, whole.features);
      ASSERT_EQ(text.distinct.size(), whole.distinct.size());
      for (size_t k = 0; k < whole.distinct.size(); ++k) {
        EXPECT_EQ(text.distinct[k].text, whole.distinct[k].text);
        EXPECT_EQ(text.distinct[k].line, whole.distinct[k].line);
      }
    }
  }
}

TEST_F(SparseTextTest, FilesThatCannotBeReadAreFileErrors) {
  const std::string missing = dir_ + "/missing.svm";
  SparseText text;
  FileStatus status = wyrl::ReadSparseText(missing.c_str(), -1, text);
  EXPECT_EQ(status.kind, wyrl::StatusKind::FileError);
  EXPECT_EQ(status.message, "Error in opening file: " + missing + " (No such file or directory)");
  status = wyrl::ReadSparseText(dir_.c_str(), -1, text);
  EXPECT_EQ(status.kind, wyrl::StatusKind::FileError);
  EXPECT_EQ(status.message, "Error in reading file: " + dir_ + " (Is a directory)");
}

TEST_F(SparseTextTest, FormatIsRecognisedByTheFirstDecidingLine) {
  const struct {
    const char* what;
    std::string content;
    DataFormat format;
  } cases[] = {
      {"dense header", "3 2\n1 0.5 1\n", DataFormat::Dense},
      {"dense header with more after it", "1 1 whatever 3:4\n1 2\n", DataFormat::Dense},
      {"sparse line", "1 1:0.5 3:2\n", DataFormat::Sparse},
      {"sparse line with qid", "-1 qid:4 2:1\n", DataFormat::Sparse},
      {"comment and blank lines first", "# made by hand\n\n  \n+1 3:1\n", DataFormat::Sparse},
      {"no label before the fields", "2:1 3:1\n", DataFormat::Sparse},
      // A label alone is a point whose features are all 0: the next lines
      // decide.
      {"a label alone first", "1\n-1 2:1\n", DataFormat::Sparse},
      {"a label and a comment with a colon", "1 # 2:3\n-1 1:1\n", DataFormat::Sparse},
      {"labels alone, tabs and CR LF, then a sparse line", "-1\r\n\t+1 \r\n\n1 4:1\r\n",
       DataFormat::Sparse},
      {"labels alone only", "-1\n1\n", DataFormat::Sparse},
      {"a label alone, then a dense header", "1\n2 3\n", DataFormat::Dense},
      {"a label alone, then two numbers", "1\n-1 0.5\n", DataFormat::Dense},
      {"a colon after the header's counts", "1 2 3:4\n", DataFormat::Dense},
      {"bad dense header", "abc def\n1 2\n", DataFormat::Dense},
      {"comments only", "# 1:2\n", DataFormat::Dense},
      {"empty file", "", DataFormat::Dense},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wyrl::DataFormatOf(Write(c.content).c_str()), c.format);
    EXPECT_EQ(wyrl::DataFormatOfText(c.content.data(), c.content.data() + c.content.size()),
              c.format);
  }
  EXPECT_EQ(wyrl::DataFormatOf((dir_ + "/missing").c_str()), DataFormat::Dense);
}

// One opening tells the format and reads the points: a stream that can be
// read only once gives the points of the plain file, for any way of
// cutting it into blocks and pieces.
TEST_F(SparseTextTest, DataFileOfEitherFormatReadOnceFromAStream) {
  std::string sparse = "-1 # every feature 0\n";
  std::string dense = "300 2\n";
  for (int i = 0; i < 300; ++i) {
    sparse += (i % 2 ? "1 " : "-1 ") + std::to_string(i % 7 + 1) + ":0." + std::to_string(i) + "\n";
    dense += (i % 2 ? "1 " : "-1 ") + std::to_string(i) + " 0.5\n";
  }
  for (const std::string* content : {&sparse, &dense}) {
    const std::string name = Write(*content);
    wyrl::DataText plain;
    ASSERT_TRUE(wyrl::ReadDataFile(name.c_str(), -1, plain).ok());
    const std::string fifo = (scratch_ / ("fifo" + std::to_string(written_++))).string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const wyrl::ReadingPlan& plan : wyrl_test::SmallPlans()) {
      SCOPED_TRACE(wyrl_test::PlanName(plan));
      // The writer is a process of its own, as a producer of a pipe is.
      const std::string writer = "{ timeout 60 cat " + wyrl_test::Quote(name) + " > " +
                                 wyrl_test::Quote(fifo) + "; } </dev/null >/dev/null 2>&1 &";
      ASSERT_EQ(std::system(writer.c_str()), 0);
      wyrl::DataText piped;
      ASSERT_TRUE(wyrl::ReadDataFile(fifo.c_str(), -1, piped, plan).ok());
      EXPECT_EQ(piped.format, plain.format);
      EXPECT_EQ(piped.sparse.indices, plain.sparse.indices);
      EXPECT_EQ(piped.sparse.values, plain.sparse.values);
      EXPECT_EQ(piped.sparse.lines, plain.sparse.lines);
      EXPECT_EQ(piped.dense.labels, plain.dense.labels);
      ASSERT_EQ(piped.dense.numPoints(), plain.dense.numPoints());
      for (int i = 0; i < plain.dense.numPoints(); ++i)
        EXPECT_EQ(std::vector<float>(piped.dense.rows[i], piped.dense.rows[i] + 3),
                  std::vector<float>(plain.dense.rows[i], plain.dense.rows[i] + 3));
    }
    EXPECT_EQ(plain.format, content == &sparse ? DataFormat::Sparse : DataFormat::Dense);
  }
  EXPECT_EQ(wyrl::DataText().format, DataFormat::Dense);
}

// The points the sparse plug-in builds from a compressed-column matrix of
// the same entries with the constant feature 1 as its last row.
struct ColumnMatrix {
  // The leading 0 lets point i span starts[i] to starts[i + 1] from the first point on, and makes
  // the array valid for no points at all.
  std::vector<int64_t> starts{0}, rows;
  std::vector<double> values;
};

// The constant takes row number features, one past the last 0-based feature, so rows still
// increase within a point. With 3 features, {0, 0.5} and {2, -2} give rows 0, 2, 3 and values 0.5,
// -2, 1. A point without entries still gets its constant.
ColumnMatrix WithConstantRow(const std::vector<Entries>& points, int features) {
  ColumnMatrix m;
  for (const Entries& point : points) {
    for (const auto& e : point) {
      m.rows.push_back(e.first);
      m.values.push_back(e.second);
    }
    m.rows.push_back(features);
    m.values.push_back(1.0);
    m.starts.push_back(static_cast<int64_t>(m.rows.size()));
  }
  return m;
}

// Checks points against those BuildSparseData makes from the same entries. The ASSERT macros
// return from this helper alone, so the calling test carries on after a failure here.
void ExpectSamePoints(const SparsePoints& points, const std::vector<Entries>& entries,
                      int features) {
  const ColumnMatrix m = WithConstantRow(entries, features);
  const int numPoints = static_cast<int>(entries.size());
  SparseRow* expected =
      wyrl::BuildSparseData(m.starts.data(), m.rows.data(), m.values.data(), numPoints);
  ASSERT_EQ(points.rows.size(), entries.size());
  // The constant counts as a dimension, hence one more than the features.
  EXPECT_EQ(points.dim, features + 1);
  for (int i = 0; i < numPoints; ++i) {
    const SparseRow& row = points.rows[i];
    // Asserted first because the loop uses row.nnz as the bound for both rows.
    ASSERT_EQ(row.nnz, expected[i].nnz) << "point " << i;
    for (int j = 0; j < row.nnz; ++j) {
      EXPECT_EQ(row.indices[j], expected[i].indices[j]) << "point " << i << " entry " << j;
      EXPECT_EQ(Bits(row.values[j]), Bits(expected[i].values[j])) << "point " << i << " entry " << j;
    }
  }
  // The rows from BuildSparseData belong to this function and are given back with the count they
  // were built with.
  wyrl::FreeSparseData(expected, numPoints);
}

TEST_F(SparseTextTest, PointsAreThoseOfTheSparsePlugInWithTheConstantLast) {
  const struct {
    const char* what;
    std::string content;
    // May exceed the largest index: the second case has indices up to 5 and 8 features, so the
    // constant sits at 0-based index 8, not right after the entries.
    int features;
    std::vector<Entries> entries;
  } cases[] = {
      {"largest index", "1 1:0.5 3:-2\n-1\n1 2:0.1 3:7 # c\n", 3,
       {{{0, 0.5f}, {2, -2.0f}}, {}, {{1, 0.1f}, {2, 7.0f}}}},
      {"more features than indices (-d)", "-1 2:4\n1 1:1 2:2 3:3 4:4 5:5\n", 8,
       {{{1, 4.0f}}, {{0, 1.0f}, {1, 2.0f}, {2, 3.0f}, {3, 4.0f}, {4, 5.0f}}}},
      {"no points", "# nothing\n", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SparseText text;
    ASSERT_TRUE(wyrl::ReadSparseText(Write(c.content).c_str(), -1, text).ok());
    // Copied now because text is moved from on the next line.
    const std::vector<double> labels = text.labels;
    SparsePoints points = wyrl::MakeSparsePoints(std::move(text), c.features);
    ExpectSamePoints(points, c.entries, c.features);
    // Labels are read as doubles but held as floats in the points, so the expected ones are
    // narrowed in the same way.
    EXPECT_EQ(points.labels, std::vector<float>(labels.begin(), labels.end()));
    const wyrl::DataSet<wyrl::SparsePoint> set = points.set();
    // The set points into the rows of points instead of holding a copy, so points has to outlive
    // it.
    EXPECT_EQ(set.points, points.rows.data());
    EXPECT_EQ(set.numPoints, static_cast<int>(c.entries.size()));
    EXPECT_EQ(set.dim, c.features + 1);
  }
}

TEST_F(SparseTextTest, PointsTakeTheFeaturesOfAModelUpToTheirLargestIndex) {
  const std::vector<Entries> entries = {{{0, 1.0f}}, {{2, 4.0f}}, {}, {{1, 2.0f}, {4, 3.0f}}};
  SparseText text;
  ASSERT_TRUE(wyrl::ReadSparseText(Write("1 1:1\n-1 3:4\n\n1\n1 2:2 5:3\n").c_str(), -1, text).ok());
  SparsePoints points = wyrl::MakeSparsePoints(std::move(text), 5);
  for (int features : {5, 9, 5}) {
    SCOPED_TRACE(features);
    ASSERT_TRUE(wyrl::FitSparsePoints(points, features, "t.svm", "of model m").ok());
    ExpectSamePoints(points, entries, features);
  }
  // Fewer features than the largest index: the line of the first point
  // beyond them, and the points as they were.
  const FileStatus status = wyrl::FitSparsePoints(points, 4, "t.svm", "of model file m.model1");
  EXPECT_EQ(status.kind, wyrl::StatusKind::BadInput);
  EXPECT_EQ(status.message, "Error in t.svm at line 5: index 5 is above the 4 features of model "
                            "file m.model1");
  ExpectSamePoints(points, entries, 5);
  EXPECT_EQ(wyrl::FitSparsePoints(points, 2, "t.svm", "of m").message,
            "Error in t.svm at line 2: index 3 is above the 2 features of m");
}

}  // namespace
