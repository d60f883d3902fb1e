// ReadData on small text data files written by the tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "DataText.h"
#include "Readers.h"
#include "ReadingPlans.h"
#include "Status.h"
#include "TestSupport.h"

namespace {

using FileStatus = wyrl::Status;

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}
using wyrl::ReadData;
using wyrl_test::Bits;

// A file of the readers' tests and what reading it says: the message of its
// problem up to the file's name (null when there is none), and after it.
struct ReadingCase {
  const char* what;
  std::string content;
  const char* message;
  std::string after;
};
const char* const kNotANumber = "Not a number while reading data from file: ";
const char* const kDimensionMismatch = "Dimension Mismatch while reading data from file: ";

// Data lines from to to - 1 of three values each, every line end end.
std::string DataLines(int from, int to, const char* end) {
  std::string text;
  for (int i = from; i < to; ++i)
    text += std::string(i % 3 ? "1" : "-1") + " " + std::to_string(i * 0.25) + " -" +
            std::to_string(i) + " " + std::to_string(i) + "e-3" + end;
  return text;
}

class ReadDataTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "wyrl_data_XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }

  std::string Write(const std::string& content) {
    const std::string name = dir_ + "/data" + std::to_string(files_.size()) + ".txt";
    std::ofstream(name, std::ios::binary) << content;
    files_.push_back(name);
    return name;
  }

  // A data set read by a test, and its fields as the tests look at them:
  // null and -7 until a read hands a data set out.
  struct Data {
    wyrl::DenseData read;
    float** data = nullptr;
    float* labels = nullptr;
    int dim = -7;
    int numPoints = -7;
    std::vector<float> Row(int i) const { return std::vector<float>(data[i], data[i] + dim); }
  };

  FileStatus Read(const std::string& name, Data& d) {
    d.read.dim = -7;  // a failed read leaves the record untouched
    const FileStatus status = ReadData(name.c_str(), d.read);
    if (d.read.dim != -7) {
      d.data = d.read.rows.data();
      d.labels = d.read.labels.data();
      d.dim = d.read.dim;
      d.numPoints = d.read.numPoints();
    }
    return status;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ReadDataTest, ReadsPointsWithTheConstantFeature) {
  const struct {
    const char* what;
    std::string content;
    std::vector<float> labels;
    std::vector<std::vector<float>> rows;
  } cases[] = {
      {"worked example", "3 2\n1 0.5 -1.25\n-1 2 3\n1 0 0\n", {1, -1, 1},
       {{0.5f, -1.25f, 1}, {2, 3, 1}, {0, 0, 1}}},
      {"three features", "2 3\n1 1 2 3\n-1 4 5 6\n", {1, -1}, {{1, 2, 3, 1}, {4, 5, 6, 1}}},
      {"no features", "2 0\n1\n-1\n", {1, -1}, {{1}, {1}}},
      {"leading and repeated spaces", "  2   2  \n   1   2    3\n -1  4 5\n", {1, -1},
       {{2, 3, 1}, {4, 5, 1}}},
      {"CR LF line ends", "2 2\r\n1 2 3\r\n-1 4 5\r\n", {1, -1}, {{2, 3, 1}, {4, 5, 1}}},
      {"empty line is a label-only point", "2 0\n1\n\n", {1, 0}, {{1}, {1}}},
      {"last line without a line end", "2 1\n1 2\n-1 3", {1, -1}, {{2, 1}, {3, 1}}},
      {"text after the header is ignored", "1 1 whatever 9\n1 2\n", {1}, {{2, 1}}},
      {"labels are taken as written", "2 1\n0.5 1\n-3 2\n", {0.5f, -3}, {{1, 1}, {2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Data d;
    const FileStatus status = Read(Write(c.content), d);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(d.numPoints, static_cast<int>(c.rows.size()));
    ASSERT_EQ(d.dim, static_cast<int>(c.rows[0].size()));
    EXPECT_EQ(std::vector<float>(d.labels, d.labels + d.numPoints), c.labels);
    for (int i = 0; i < d.numPoints; ++i) EXPECT_EQ(d.Row(i), c.rows[i]) << "row " << i;
  }
}

TEST_F(ReadDataTest, ValuesAreParsedToDoubleThenRoundedToFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    float expected;
  } cases[] = {
      {"0.1", 0.1f},
      {"-0", -0.0f},
      {"1e-310", 0.0f},       // below the double normals, then below float
      {"-1e-310", -0.0f},
      {"1e-40", static_cast<float>(1e-40)},  // a float denormal
      {"1e400", inf},
      {"-1e400", -inf},
      {"+2.5", 2.5f},
      {".5", 0.5f},
      {"7.", 7.0f},
      {"1e3", 1000.0f},
      {"2.5E-1", 0.25f},
      {"\t1.5", 1.5f},  // white space before a number, as the C library skips it
      {"inf", inf},
      {"-infinity", -inf},
      // Above the float midpoint 1 + 2^-24 by far less than half a double
      // step: the double is the midpoint itself, which rounds to even (1),
      // while a direct float parse gives the float above.
      {"1.00000005960464477539062500001", 1.0f},
      // Below the midpoint 1 + 3 * 2^-24: the double is the midpoint, which
      // rounds to even upwards (1 + 2^-22); a direct parse gives 1 + 2^-23.
      {"1.00000017881393432617187499999", 1.0f + 0x1p-22f},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Data d;
    const FileStatus status = Read(Write(std::string("1 1\n1 ") + c.text + "\n"), d);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(Bits(d.data[0][0]), Bits(c.expected)) << "read " << d.data[0][0];
    EXPECT_EQ(Bits(d.data[0][0]), Bits(static_cast<float>(std::strtod(c.text, nullptr))));
  }
  // The two midpoint cases only tell the two roundings apart if a direct
  // float parse really differs.
  EXPECT_NE(std::strtof("1.00000005960464477539062500001", nullptr), 1.0f);
  EXPECT_NE(std::strtof("1.00000017881393432617187499999", nullptr), 1.0f + 0x1p-22f);

  Data d;
  ASSERT_TRUE(Read(Write("1 1\nnan -nan\n"), d).ok());
  EXPECT_TRUE(std::isnan(d.labels[0]));
  EXPECT_TRUE(std::isnan(d.data[0][0]));
}

TEST_F(ReadDataTest, ReadsVeryLongLinesWhole) {
  const int features = 30000;  // about 150000 characters on one line
  std::string content = "2 " + std::to_string(features) + "\n";
  for (int line = 0; line < 2; ++line) {
    content += line == 0 ? "1" : "-1";
    for (int j = 0; j < features; ++j) content += j % 7 == 0 ? " -1.25" : " 0.5";
    content += "\n";
  }
  ASSERT_GT(content.size(), 250000u);
  Data d;
  const FileStatus status = Read(Write(content), d);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(d.numPoints, 2);
  ASSERT_EQ(d.dim, features + 1);
  EXPECT_EQ(d.labels[1], -1.0f);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < features; ++j) ASSERT_EQ(d.data[i][j], j % 7 == 0 ? -1.25f : 0.5f) << i << "," << j;
    EXPECT_EQ(d.data[i][features], 1.0f);
  }
}

// Decimals of every length, with the point anywhere, leading zeros and
// signs, and decimals of 15 and 16 digits just beside the midpoint of two
// floats (where a double off by its last bit rounds to the other float),
// read as the C library reads them, then rounded to float: the plain
// digits that most files hold take a shorter way than the general
// conversion, and must give the same bits.
TEST_F(ReadDataTest, DecimalsOfAnyLengthReadAsTheCLibraryReadsThem) {
  const int lines = 400, values = 100;
  std::string content = std::to_string(lines) + " " + std::to_string(values - 1) + "\n";
  std::vector<std::string> tokens;
  uint64_t state = 42;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  for (int i = 0; i < lines * values; ++i) {
    if (i % 2) {
      const float low = static_cast<float>(next(1u << 30)) * std::ldexp(1.0f, static_cast<int>(next(40)) - 50);
      const double midpoint = (static_cast<double>(low) + std::nextafter(low, 1e30f)) / 2;
      char text[40];
      std::snprintf(text, sizeof text, next(2) ? "%.15f" : "%.16g", midpoint);
      tokens.push_back(text);
      content += tokens.back() + ((i + 1) % values ? " " : "\n");
      continue;
    }
    std::string token = next(4) == 0 ? "-" : (next(8) == 0 ? "+" : "");
    const int digits = 1 + static_cast<int>(next(24));
    const int point = static_cast<int>(next(digits + 2)) - 1;  // -1: no point
    for (int d = 0; d < digits; ++d) {
      if (d == point) token += '.';
      token += static_cast<char>('0' + (d == 0 && next(3) == 0 ? 0 : next(10)));
    }
    if (point == digits) token += '.';
    tokens.push_back(token);
    content += token + ((i + 1) % values ? " " : "\n");
  }
  Data d;
  const FileStatus status = Read(Write(content), d);
  ASSERT_TRUE(status.ok()) << status.message;
  for (int i = 0; i < lines * values; ++i) {
    const float expected = static_cast<float>(std::strtod(tokens[i].c_str(), nullptr));
    const float read = i % values ? d.data[i / values][i % values - 1] : d.labels[i / values];
    ASSERT_EQ(Bits(read), Bits(expected)) << tokens[i];
  }
}

// Every token is a whole decimal number: anything else would be read as 0
// or as its prefix and silently change the data, so its line is refused.
TEST_F(ReadDataTest, RefusesTokensThatAreNotWholeNumbers) {
  const struct {
    const char* what;
    std::string content;
    int line;
    const char* token;
  } cases[] = {
      {"a word", "1 2\n1 abc 2\n", 2, "abc"},
      {"a decimal comma", "2 1\n1 0.5\n1 0,5\n", 3, "0,5"},
      {"hexadecimal", "1 1\n1 0x10\n", 2, "0x10"},
      {"two signs", "1 1\n1 --0.5\n", 2, "--0.5"},
      {"a unit after the number", "1 1\n1 0.5x\n", 2, "0.5x"},
      {"an exponent without digits", "1 1\n1 1e\n", 2, "1e"},
      {"a tab joins two values", "1 2\n1 2\t3\n", 2, "2\t3"},
      {"the label", "1 1\nyes 2\n", 2, "yes"},
      {"the last token, before CR LF", "1 1\r\n1 2x\r\n", 2, "2x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Write(c.content);
    Data d;
    const FileStatus status = Read(name, d);
    EXPECT_EQ(status.kind, wyrl::StatusKind::BadInput);
    EXPECT_EQ(status.message, "Not a number while reading data from file: " + name +
                                  " at line number: " + std::to_string(c.line) + ": \"" + c.token +
                                  "\"");
    EXPECT_EQ(d.data, nullptr);
  }
}

TEST_F(ReadDataTest, ReportsTheFirstErrorWithItsStatus) {
  const char* dimension = "Dimension Mismatch while reading data from file: ";
  const char* count = "Mismatch in total number of datapoints in file: ";
  const wyrl::StatusKind kBad = wyrl::StatusKind::BadInput;
  const wyrl::StatusKind kCount = wyrl::StatusKind::CountMismatch;
  const struct {
    const char* what;
    std::string content;
    wyrl::StatusKind kind;
    const char* message;
    int line;  // line number named by a dimension mismatch
  } cases[] = {
      {"space before the line end", "2 2\n1 2 3 \n-1 4 5\n", kBad, dimension, 2},
      {"space before CR LF", "2 2\r\n1 2 3\r\n-1 4 5 \r\n", kBad, dimension, 3},
      {"too few values", "2 2\n1 2 3\n-1 4\n", kBad, dimension, 3},
      {"too many values", "2 2\n1 2 3\n-1 4 5 6\n", kBad, dimension, 3},
      {"empty line among the data", "2 2\n1 2 3\n\n-1 4 5\n", kBad, dimension, 3},
      {"empty line after the data", "1 2\n1 2 3\n\n", kBad, dimension, 3},
      {"dimension before count", "3 2\n1 2 3\n1 2\n", kBad, dimension, 3},
      {"bad line past the declared count", "1 2\n1 2 3\n1 2\n", kBad, dimension, 3},
      {"fewer lines than declared", "3 2\n1 2 3\n-1 4 5\n", kCount, count, 0},
      {"more lines than declared", "1 2\n1 2 3\n-1 4 5\n", kCount, count, 0},
      {"data after a header of 0 points", "0 2\n1 2 3\n", kCount, count, 0},
      {"huge declared count", "2147483646 2\n1 2 3\n", kCount, count, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Write(c.content);
    Data d;
    const FileStatus status = Read(name, d);
    EXPECT_EQ(status.kind, c.kind);
    std::string expected = c.message + name;
    if (c.line) expected += " at line number: " + std::to_string(c.line);
    EXPECT_EQ(status.message, expected);
    // Nothing is handed out on failure.
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.labels, nullptr);
    EXPECT_EQ(d.dim, -7);
    EXPECT_EQ(d.numPoints, -7);
  }
}

// The file is read in blocks cut at line ends, each parsed in pieces on
// the cores: any blocks, pieces and threads give the points, the first
// problem and its line number of a reading line after line; so does a
// pipe, whose size is not known before it is read.
TEST_F(ReadDataTest, AnyBlocksPiecesAndThreadsReadAlike) {
  const auto lines = DataLines;
  const std::string longLine = "1 " + std::string(300, '0') + "1 2 3\n";
  const char* count = "Mismatch in total number of datapoints in file: ";
  const ReadingCase cases[] = {
      {"many lines", "40 3\n" + lines(0, 40, "\n"), nullptr, ""},
      {"CR LF, no last line end", "40 3\r\n" + lines(0, 39, "\r\n") + "1 2 3 4", nullptr, ""},
      {"a line longer than a block", "41 3\n" + lines(0, 20, "\n") + longLine + lines(20, 40, "\n"),
       nullptr, ""},
      {"not a number late in the file",
       "40 3\n" + lines(0, 21, "\n") + "1 2 x 4\n" + lines(22, 40, "\n"), kNotANumber,
       " at line number: 23: \"x\""},
      {"two problems: the first is told",
       "40 3\n" + lines(0, 29, "\n") + "1 2 3\n" + lines(30, 33, "\n") + "1 2 y 4\n" +
           lines(34, 40, "\n"),
       kDimensionMismatch, " at line number: 31"},
      {"fewer lines than declared", "45 3\n" + lines(0, 40, "\n"), count, ""},
      {"more lines than declared", "30 3\n" + lines(0, 40, "\n"), count, ""},
      {"a bad line past the declared count",
       "30 3\n" + lines(0, 35, "\n") + "1 2\n" + lines(36, 40, "\n"), kDimensionMismatch,
       " at line number: 37"},
      {"empty lines after the data", "40 3\n" + lines(0, 40, "\n") + "\n\n", kDimensionMismatch,
       " at line number: 42"},
      {"no data lines", "0 3\n", nullptr, ""},
      // No room is made for rows that the lines cannot fill.
      {"a header of more values than the lines hold", "2 500\n1 2 3\n-1 4 5\n", kDimensionMismatch,
       " at line number: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Write(c.content);
    Data whole;
    const FileStatus expected = Read(name, whole);
    EXPECT_EQ(expected.message, c.message ? c.message + name + c.after : std::string());
    // A pipe that a thread fills (the contents fit the pipe's buffer, so
    // the writer never waits for a reader that has stopped); the messages
    // then name the file.
    auto readPiped = [&](const wyrl::ReadingPlan& plan, wyrl::DenseData& read) {
      const std::string pipe = dir_ + "/pipe";
      EXPECT_EQ(mkfifo(pipe.c_str(), 0600), 0);
      std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << c.content; });
      FileStatus status = wyrl::ReadData(pipe.c_str(), read, plan);
      writer.join();
      std::remove(pipe.c_str());
      status.message = Replaced(status.message, pipe, name);
      return status;
    };
    for (const wyrl::ReadingPlan& plan : wyrl_test::SmallPlans()) {
      for (const bool piped : {false, true}) {
        SCOPED_TRACE(wyrl_test::PlanName(plan) + (piped ? ", through a pipe" : ""));
        wyrl::DenseData read;
        const FileStatus status =
            piped ? readPiped(plan, read) : wyrl::ReadData(name.c_str(), read, plan);
        EXPECT_EQ(status.kind, expected.kind);
        EXPECT_EQ(status.message, expected.message);
        if (!expected.ok()) {
          EXPECT_TRUE(read.rows.empty() && read.labels.empty() && read.storage.empty());
          continue;
        }
        ASSERT_EQ(read.numPoints(), whole.numPoints);
        ASSERT_EQ(read.dim, whole.dim);
        for (int i = 0; i < whole.numPoints; ++i) {
          EXPECT_EQ(Bits(read.labels[i]), Bits(whole.labels[i])) << "label " << i;
          for (int j = 0; j < whole.dim; ++j)
            ASSERT_EQ(Bits(read.rows[i][j]), Bits(whole.data[i][j])) << "row " << i << ", value " << j;
        }
      }
    }
  }
}

// A file longer than what the reader holds after the header is read on
// at offsets, each read cut into parts that the team's threads read side
// by side: the points, the first problem and its line number are those of
// one thread reading it in order.
TEST_F(ReadDataTest, FilesReadOnByTheTeamReadAsByOneThread) {
  const int n = 9000;  // about 250 kB
  const std::string header = std::to_string(n) + " 3\n";
  const ReadingCase cases[] = {
      {"many lines", header + DataLines(0, n, "\n"), nullptr, ""},
      {"CR LF, no last line end", header + DataLines(0, n - 1, "\r\n") + "1 2 3 4", nullptr, ""},
      {"not a number late in the file",
       header + DataLines(0, 8500, "\n") + "1 2 x 4\n" + DataLines(8501, n, "\n"), kNotANumber,
       " at line number: 8502: \"x\""},
      {"a short line late in the file",
       header + DataLines(0, 7000, "\n") + "1 2 3\n" + DataLines(7001, n, "\n"), kDimensionMismatch,
       " at line number: 7002"},
  };
  const wyrl::ReadingPlan oneThread{wyrl::kBlockBytes, wyrl::team::kReadPieceBytes, 1};
  std::vector<wyrl::ReadingPlan> plans = wyrl_test::SmallPlans();
  plans.push_back(wyrl::ReadingPlan{wyrl::kBlockBytes, 4096, 8});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.content.size(), 240000u);
    const std::string name = Write(c.content);
    wyrl::DenseData whole;
    const FileStatus expected = ReadData(name.c_str(), whole, oneThread);
    EXPECT_EQ(expected.message, c.message ? c.message + name + c.after : std::string());
    if (expected.ok()) {
      ASSERT_EQ(whole.numPoints(), n);
    }
    for (const wyrl::ReadingPlan& plan : plans) {
      SCOPED_TRACE(wyrl_test::PlanName(plan));
      wyrl::DenseData read;
      const FileStatus status = ReadData(name.c_str(), read, plan);
      EXPECT_EQ(status.kind, expected.kind);
      EXPECT_EQ(status.message, expected.message);
      if (!expected.ok()) continue;
      ASSERT_EQ(read.numPoints(), n);
      ASSERT_EQ(read.dim, whole.dim);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(Bits(read.labels[i]), Bits(whole.labels[i])) << "label " << i;
        for (int j = 0; j < whole.dim; ++j)
          ASSERT_EQ(Bits(read.rows[i][j]), Bits(whole.rows[i][j])) << "row " << i << ", value " << j;
      }
    }
  }
}

// Blocks are handed out where they lie while the buffer holds them, and
// the text after the last one moves to the other buffer only where the
// file is read on: for blocks smaller and larger than the buffer and lines
// longer than either, each block is whole lines, still the same bytes
// after the next call, and the blocks are the file in order.
TEST_F(ReadDataTest, BlocksStayAsTheyWereThroughTheNextCall) {
  std::string content;
  for (int n = 0; n < 3000; ++n) content += std::string(n % 97 + 1, static_cast<char>('a' + n % 26)) + "\n";
  content += "the last line, without its end";
  const std::string name = Write(content);
  for (const size_t buffer : {size_t(64), size_t(1000), size_t(1) << 16}) {
    for (const size_t bytes : {size_t(0), size_t(50), size_t(700)}) {
      SCOPED_TRACE("buffer " + std::to_string(buffer) + ", blocks of " + std::to_string(bytes));
      wyrl::LineReader reader(std::fopen(name.c_str(), "rb"), buffer);
      std::string joined, previous;
      const char* begin = nullptr;
      const char* end = nullptr;
      const char* previousBegin = nullptr;
      while (reader.NextBlock(begin, end, bytes)) {
        if (previousBegin) {
          ASSERT_EQ(std::string(previousBegin, previous.size()), previous);
        }
        previous.assign(begin, end);
        previousBegin = begin;
        joined += previous;
        ASSERT_TRUE(previous.back() == '\n' || joined.size() == content.size());
      }
      EXPECT_FALSE(reader.failed());
      EXPECT_EQ(joined, content);
    }
  }
}

TEST_F(ReadDataTest, MissingFileIsAFileError) {
  const std::string name = dir_ + "/no such file.txt";
  Data d;
  const FileStatus status = Read(name, d);
  EXPECT_EQ(status.kind, wyrl::StatusKind::FileError);
  EXPECT_EQ(status.message, "Error in Opening file: " + name);
  EXPECT_EQ(d.data, nullptr);
  // A folder is a file error too, not a file without a header.
  const FileStatus folder = Read(dir_, d);
  EXPECT_EQ(folder.kind, wyrl::StatusKind::FileError);
  EXPECT_EQ(folder.message, "Error in Opening file: " + dir_ + " (it is a folder)");
}

TEST_F(ReadDataTest, RejectsMissingOrBadHeaders) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"spaces only", "   "},
      {"empty header line", "\n1 2 3\n"},
      {"one number", "3\n1 2 3\n"},
      {"not numbers", "abc def\n1 2 3\n"},
      {"negative count", "-1 2\n1 2 3\n"},
      {"negative features", "1 -2\n1 2 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Write(c.content);
    Data d;
    const FileStatus status = Read(name, d);
    EXPECT_NE(status.kind, wyrl::StatusKind::Ok);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message.find(name), std::string::npos) << status.message;
    EXPECT_EQ(status.message.find('\n'), std::string::npos) << status.message;
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.numPoints, -7);
  }
}

}  // namespace
