// ReadModel: the model file as the predictor reads it, and the files it
// refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "ModelFiles.h"
#include "Readers.h"
#include "ReadingPlans.h"
#include "Records.h"
#include "Status.h"
#include "TestSupport.h"

namespace {

using FileStatus = wyrl::Status;
using wyrl::Model;
using wyrl::ReadModel;

// One file per case, process and build, so that parallel runs do not meet.
std::string WriteTempFile(const std::string& name, const std::string& text) {
  // The process id and the build kind separate processes and the sparse and dense builds. Within
  // one process only the name does, so two cases that share a name would write the same path.
  const std::string path = ::testing::TempDir() + "read_model_" + std::to_string(getpid()) +
                           (wyrl_test::kSparse ? "_sparse_" : "_dense_") + name;
  // Binary mode writes the bytes of text unchanged, which the "\r\n" cases depend on. The stream's
  // destructor flushes and closes the file on return, before the caller reads it.
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path;
}

// A file text and the model it must give. For dim d and L leaves, W and ThetaPrime hold (2L - 1) *
// d values each and Theta (L - 1) * d. In CrLfDepthOne, d = 2 and L = 2 make 6, 6 and 2; with one
// leaf Theta is empty.
struct ParseCase {
  const char* name;
  std::string text;
  int dim;
  int numLeaves;
  std::vector<float> scalars;  // lW, lThetaPrime, lTheta, Sigma
  std::vector<float> W;
  std::vector<float> ThetaPrime;
  std::vector<float> Theta;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failures instead
// of the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ReadModelParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReadModelParseTest, ReadsHeaderScalarsAndRows) {
  const ParseCase& c = GetParam();
  const std::string path = WriteTempFile(c.name, c.text);
  // A model that held another tree: every field is replaced.
  Model model;
  // The old arrays are longer than those most cases expect: W starts with 7 * 42 = 294 values and
  // DepthZero must end with 2, so a reader that appended or only overwrote the front would fail.
  model.dim = 42;
  model.numLeaves = 4;
  model.W.assign(7 * 42, 9.0f);
  model.ThetaPrime.assign(3, 9.0f);
  model.Theta.assign(3 * 42, 9.0f);
  const FileStatus status = ReadModel(path.c_str(), model);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(model.dim, c.dim);
  EXPECT_EQ(model.numLeaves, c.numLeaves);
  // The list follows the number order in the file's second line, where lThetaPrime comes before
  // lTheta. A reader that swapped the two would give 0.1 where 0.001 is expected.
  EXPECT_EQ((std::vector<float>{model.lW, model.lThetaPrime, model.lTheta, model.Sigma}), c.scalars);
  // Vectors are compared with float ==, with no tolerance: each number must parse to the float of
  // the literal in the case.
  EXPECT_EQ(model.W, c.W);
  EXPECT_EQ(model.ThetaPrime, c.ThetaPrime);
  EXPECT_EQ(model.Theta, c.Theta);
  std::remove(path.c_str());
}

const std::vector<float> kScalars = {0.01f, 0.001f, 0.1f, 1.0f};

// The lambda turns each case's name into the test's name, so names must be unique and made of
// letters and digits. The same name ends the temporary file's name.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadModelParseTest,
    ::testing::Values(
        ParseCase{"DepthZero", "2 1\n0.01 0.001 0.1 1\n0.5 -0.25\n1 2\n", 2, 1, kScalars,
                  {0.5f, -0.25f}, {1, 2}, {}},
        ParseCase{"CrLfDepthOne",
                  "2 2\r\n0.01 0.001 0.1 1\r\n1 2\r\n3 4\r\n5 6\r\n7 8\r\n9 10\r\n11 12\r\n13 14\r\n",
                  2, 2, kScalars, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14}},
        ParseCase{"TrailingLineEnds", "1 1\n0.01 0.001 0.1 1\n1\n2\n\n\r\n\n", 1, 1, kScalars,
                  {1}, {2}, {}},
        ParseCase{"ExponentsOfTwoAndThreeDigits",
                  "3 1\n1e-005 1e-05 2e+006 2e+06\n1e-005 -1.5E-3 3.40282e+38\n-0 +2 .5\n", 3, 1,
                  {1e-5f, 1e-5f, 2e6f, 2e6f}, {1e-5f, -1.5e-3f, 3.40282e38f}, {-0.0f, 2, 0.5f},
                  {}},
        ParseCase{"TabsAndRunsOfSpaces", "  2\t 1 \n0.01  0.001\t0.1 1\n\t0.5   -0.25\n1 2 \n", 2,
                  1, kScalars, {0.5f, -0.25f}, {1, 2}, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  std::string text;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ReadModelRejectTest : public ::testing::TestWithParam<RejectCase> {};

// A model that the failed reads below must leave as it is.
Model Untouched() {
  // Each value is different, so a field that is overwritten or mixed up with another shows. The
  // array sizes do not fit dim and numLeaves; the model is only compared, not used as a tree.
  Model model;
  model.dim = 42;
  model.numLeaves = 17;
  model.lW = 1.0f;
  model.lTheta = 2.0f;
  model.lThetaPrime = 3.0f;
  model.Sigma = 4.0f;
  model.W = {5.0f, 6.0f};
  model.ThetaPrime = {7.0f};
  model.Theta = {8.0f, 9.0f, 10.0f};
  return model;
}

void ExpectUntouched(const Model& model) {
  const Model u = Untouched();
  EXPECT_EQ(model.dim, u.dim);
  EXPECT_EQ(model.numLeaves, u.numLeaves);
  EXPECT_EQ((std::vector<float>{model.lW, model.lTheta, model.lThetaPrime, model.Sigma}),
            (std::vector<float>{u.lW, u.lTheta, u.lThetaPrime, u.Sigma}));
  EXPECT_EQ(model.W, u.W);
  EXPECT_EQ(model.ThetaPrime, u.ThetaPrime);
  EXPECT_EQ(model.Theta, u.Theta);
}

// A refused file is named in the message, ends the program with a non-zero
// status and leaves the model as it was.
TEST_P(ReadModelRejectTest, RefusesUnusableFile) {
  const RejectCase& c = GetParam();
  const std::string path = WriteTempFile(c.name, c.text);
  Model model = Untouched();
  const FileStatus status = ReadModel(path.c_str(), model);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.kind, wyrl::StatusKind::Ok);
  EXPECT_NE(status.message.find(path), std::string::npos) << status.message;
  EXPECT_EQ(status.message.find('\n'), std::string::npos) << status.message;
  ExpectUntouched(model);
  std::remove(path.c_str());
}

// Several texts break just one rule. LastNumberCutShort has all 7 rows that dim 1 and 2 leaves
// need, but its last line has no end, so 0.15 may be part of a longer number. 268435456 is a power
// of two, so the leaf rule alone would not refuse that header. DimZero has two empty rows, the
// right count for one leaf. 1e39 is beyond the largest float, about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadModelRejectTest,
    ::testing::Values(
        RejectCase{"EmptyFile", ""},
        // The file is read exactly as the writer writes it: every value whole,
        // every line ended, nothing after the last row.
        RejectCase{"LastNumberCutShort", "1 2\n0.01 0.001 0.1 1\n1\n2\n3\n4\n5\n6\n0.15"},
        RejectCase{"ExtraNumberOnARow", "2 1\n0.01 0.001 0.1 1\n0.5 -0.25 9\n1 2\n"},
        RejectCase{"ExtraNumberInTheHeader", "2 1 7\n0.01 0.001 0.1 1\n0.5 -0.25\n1 2\n"},
        RejectCase{"ExtraScalar", "2 1\n0.01 0.001 0.1 1 5\n0.5 -0.25\n1 2\n"},
        RejectCase{"MoreRowsThanTheHeaderDeclares", "1 1\n0 0 0 1\n1\n2\n3\n4\n5\n"},
        RejectCase{"HeaderClaimsMoreThanTheFileHolds", "1 268435456\n0 0 0 1\n1\n2\n"},
        RejectCase{"LeavesNotPowerOfTwo", "1 3\n0 0 0 1\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n"},
        RejectCase{"LeavesZero", "1 0\n0 0 0 1\n"},
        RejectCase{"LeavesNegative", "1 -2\n0 0 0 1\n1\n1\n"},
        RejectCase{"DimZero", "0 1\n0 0 0 1\n\n\n"},
        RejectCase{"DimNegative", "-1 1\n0 0 0 1\n1\n1\n"},
        RejectCase{"HeaderMissingLeaves", "2\n0 0 0 1\n1 2\n3 4\n"},
        RejectCase{"HeaderNotANumber", "2 one\n0 0 0 1\n1 2\n3 4\n"},
        RejectCase{"HeaderFraction", "2.5 1\n0 0 0 1\n1 2\n3 4\n"},
        RejectCase{"ScalarsMissingSigma", "2 1\n0 0 0\n1 2\n3 4\n"},
        RejectCase{"ScalarNotANumber", "2 1\n0 abc 0 1\n1 2\n3 4\n"},
        RejectCase{"ScalarTwoSigns", "2 1\n0 0 0 +-1\n1 2\n3 4\n"},
        RejectCase{"HeaderOnly", "2 1\n"},
        RejectCase{"EndsBeforeThetaPrime", "2 1\n0 0 0 1\n1 2\n"},
        RejectCase{"EndsBeforeTheta", "2 2\n0 0 0 1\n1 2\n3 4\n5 6\n7 8\n9 10\n11 12\n"},
        RejectCase{"ShortRow", "2 1\n0 0 0 1\n1 2\n3\n"},
        RejectCase{"EmptyRow", "2 1\n0 0 0 1\n\n3 4\n"},
        RejectCase{"RowNotANumber", "2 1\n0 0 0 1\n1 2x\n3 4\n"},
        RejectCase{"RowOutOfFloatRange", "2 1\n0 0 0 1\n1 2\n3 1e39\n"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// The file is read in blocks cut at line ends, each parsed in pieces on
// the cores, the rows straight into their matrices: any blocks, pieces and
// threads give the model, or the first problem and its line, of a reading
// line after line.
TEST(ReadModelTest, AnyBlocksPiecesAndThreadsReadAlike) {
  // D 3 over dim 3: 39 lines, rows 3 to 17 W, 18 to 32 ThetaPrime, 33 to 39 Theta.
  std::vector<std::string> rows;
  for (int r = 0; r < 37; ++r)
    rows.push_back(std::to_string(r) + ".5 -" + std::to_string(r) + "e-3 " + std::to_string(r * r));
  auto file = [&](int from, int to, const std::string& end) {
    std::string text = from == 0 ? "3 8\n0.01 0.001 0.1 1\n" : "";
    for (int r = from; r < to; ++r) text += rows[r] + end;
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    const char* problem;  // after "Invalid model file NAME: ", or null
  } cases[] = {
      {"Whole", file(0, 37, "\n"), nullptr},
      {"CrLfAndLineEndsAfter", file(0, 37, "\r\n") + "\n\r\n\n", nullptr},
      {"BadRowInTheta", file(0, 34, "\n") + "1 2 z\n" + file(35, 37, "\n"),
       "line 37 must hold 3 numbers"},
      {"TwoProblemsTheFirstTold",
       file(0, 20, "\n") + "1 2\n" + file(21, 30, "\n") + "1 2 3 4\n" + file(31, 37, "\n"),
       "line 23 must hold 3 numbers"},
      {"CutShort", file(0, 36, "\n") + "1 2 3", "line 39 has no line end: the file is cut short"},
      {"EndsEarly", file(0, 25, "\n"), "the file ends at line 27, 39 lines expected"},
      {"GoesOn", file(0, 37, "\n") + "\n1 2 3\n",
       "the file goes on after line 39, the last of 39 lines expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTempFile(std::string("plans_") + c.name, c.text);
    Model whole;
    const FileStatus expected = ReadModel(path.c_str(), whole);
    EXPECT_EQ(expected.message,
              c.problem ? "Invalid model file " + path + ": " + c.problem : std::string());
    if (!c.problem) {
      ASSERT_EQ(whole.W.size(), 45u);
      EXPECT_EQ(whole.W[3], 1.5f);
      EXPECT_EQ(whole.ThetaPrime[0], 15.5f);
      EXPECT_EQ(whole.Theta[20], 36.0f * 36.0f);
    }
    for (const wyrl::ReadingPlan& plan : wyrl_test::SmallPlans()) {
      SCOPED_TRACE(wyrl_test::PlanName(plan));
      Model model;
      const FileStatus status = wyrl::ReadModel(path.c_str(), model, plan);
      EXPECT_EQ(status.kind, expected.kind);
      EXPECT_EQ(status.message, expected.message);
      EXPECT_EQ(model.dim, whole.dim);
      EXPECT_EQ(model.W, whole.W);
      EXPECT_EQ(model.ThetaPrime, whole.ThetaPrime);
      EXPECT_EQ(model.Theta, whole.Theta);
    }
    std::remove(path.c_str());
  }
}

TEST(ReadModelTest, MissingFileIsAnOpenFailure) {
  const std::string path = ::testing::TempDir() + "read_model_no_such_file.model1";
  Model model = Untouched();
  const FileStatus status = ReadModel(path.c_str(), model);
  EXPECT_EQ(status.message, "Erorr in Opening file: " + path);
  EXPECT_EQ(status.kind, wyrl::StatusKind::FileError);
  ExpectUntouched(model);
  // A folder is a file error too.
  const std::string folder = ::testing::TempDir();
  const FileStatus read = ReadModel(folder.c_str(), model);
  EXPECT_EQ(read.message, "Erorr in Opening file: " + folder + " (it is a folder)");
  EXPECT_EQ(read.kind, wyrl::StatusKind::FileError);
  ExpectUntouched(model);
}

}  // namespace
