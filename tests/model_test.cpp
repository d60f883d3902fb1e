// Random initialisation of a model and the model file writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ModelFiles.h"
#include "Random.h"
#include "Records.h"
#include "Status.h"
#include "TestSupport.h"
#include "Training.h"
#include "TreeShape.h"

namespace {

using FileStatus = wyrl::Status;
using wyrl::InitModel;
using wyrl::Model;
using wyrl::RandomStream;
using wyrl::Settings;
using wyrl::TreeView;
using wyrl::ViewOf;
using wyrl::WriteModel;
using wyrl_test::Bits;

// One draw from a given rand() value: odd values positive, even ones
// negative (0 gives -0), the product divided by RAND_MAX in single precision.
float DrawValue(int r) {
  // rand() is never negative, so r % 2 is 0 or 1: 3 gives 3 / RAND_MAX and 4 gives -4 / RAND_MAX.
  const float sign = (r % 2 == 1) ? 1.0f : -1.0f;
  // Both integers round to float before the division. Where RAND_MAX is 2147483647 it becomes
  // 2147483648, and a draw near the top rounds up with it, so the result can reach exactly 1 or
  // -1.
  return (sign * static_cast<float>(r)) / static_cast<float>(RAND_MAX);
}

TEST(InitModelTest, FillsWAndThetaPrimeInterleavedThenTheta) {
  const struct {
    int depth, dim;
    unsigned seed;
  } cases[] = {{0, 3, 1}, {1, 3, 1}, {2, 2, 7}, {3, 5, 12345}, {0, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " dim " << c.dim << " seed " << c.seed);
    const wyrl::TreeShape shape = wyrl::TreeShape::OfDepth(c.depth, c.dim);
    const int numLeaves = shape.numLeaves;
    const int nodeSize = static_cast<int>(shape.Values(wyrl::Matrix::W));
    const int routingSize = static_cast<int>(shape.Values(wyrl::Matrix::Theta));

    std::srand(c.seed);
    std::vector<int> draws(2 * nodeSize + routingSize + 1);
    for (int& r : draws) r = std::rand();

    Settings settings;
    settings.depth = c.depth;
    settings.lW = 0.5f;
    settings.lTheta = 0.25f;
    settings.lThetaPrime = 0.125f;
    settings.Sigma = 3.0f;
    RandomStream stream(c.seed);
    const Model model = InitModel(settings, c.dim, stream);

    EXPECT_EQ(model.numLeaves, numLeaves);
    EXPECT_EQ(model.dim, c.dim);
    EXPECT_EQ((std::vector<float>{model.lW, model.lTheta, model.lThetaPrime, model.Sigma}),
              (std::vector<float>{0.5f, 0.25f, 0.125f, 3.0f}));
    ASSERT_EQ(model.W.size(), static_cast<size_t>(nodeSize));
    ASSERT_EQ(model.ThetaPrime.size(), static_cast<size_t>(nodeSize));
    ASSERT_EQ(model.Theta.size(), static_cast<size_t>(routingSize));
    for (int i = 0; i < nodeSize; ++i) {
      ASSERT_EQ(Bits(model.W[i]), Bits(DrawValue(draws[2 * i]))) << "W[" << i << "]";
      ASSERT_EQ(Bits(model.ThetaPrime[i]), Bits(DrawValue(draws[2 * i + 1]))) << "ThetaPrime[" << i << "]";
      // Odd draws are positive, even ones negative.
      ASSERT_EQ(model.W[i] > 0, draws[2 * i] % 2 == 1);
    }
    for (int i = 0; i < routingSize; ++i)
      ASSERT_EQ(Bits(model.Theta[i]), Bits(DrawValue(draws[2 * nodeSize + i]))) << "Theta[" << i << "]";
    // Exactly 2 * nodeSize + routingSize draws were taken from the stream.
    EXPECT_EQ(stream.Next(), draws.back());

    // The view shows the model's own matrices.
    const TreeView view = ViewOf(model);
    EXPECT_EQ(view.numLeaves, numLeaves);
    EXPECT_EQ(view.dim, c.dim);
    EXPECT_EQ(view.Sigma, 3.0f);
    EXPECT_EQ(view.W, model.W.data());
    EXPECT_EQ(view.ThetaPrime, model.ThetaPrime.data());
    EXPECT_EQ(view.Theta, model.Theta.data());
  }
}

class WriteModelTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "wyrl_model_XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable buffer, and dir_ is copied
    // only afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    name_ = dir_ + "/test.model1";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory. A test that never wrote
    // the file makes remove fail, which is ignored.
    std::remove(name_.c_str());
    rmdir(dir_.c_str());
  }

  // A model whose element k of each matrix (counted over W, ThetaPrime,
  // Theta in turn) holds values[k], or its position when values run out.
  void Fill(int numLeaves, int dim, const std::vector<float>& values) {
    model_ = Model();
    model_.numLeaves = numLeaves;
    model_.dim = dim;
    model_.lW = 0.01f;
    model_.lTheta = 0.1f;
    model_.lThetaPrime = 0.001f;
    model_.Sigma = 1.0f;
    const wyrl::TreeShape shape = wyrl::ShapeOf(model_);
    model_.W.assign(shape.Values(wyrl::Matrix::W), 0.0f);
    model_.ThetaPrime.assign(shape.Values(wyrl::Matrix::ThetaPrime), 0.0f);
    model_.Theta.assign(shape.Values(wyrl::Matrix::Theta), 0.0f);
    size_t k = 0;
    for (std::vector<float>* m : {&model_.W, &model_.ThetaPrime, &model_.Theta})
      for (float& v : *m) {
        v = k < values.size() ? values[k] : static_cast<float>(k);
        ++k;
      }
  }

  std::string WriteAndRead() {
    // ASSERT needs a void function, so a failed write is only recorded here and the text
    // comparison still runs.
    const FileStatus status = WriteModel(name_.c_str(), model_);
    EXPECT_TRUE(status.ok()) << status.message;
    // Binary mode keeps line ends untranslated, so tests compare the exact bytes.
    std::ifstream in(name_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_, name_;
  Model model_;
};

TEST_F(WriteModelTest, DepthZeroWorkedExample) {
  Fill(1, 2, {0.5f, -0.25f, 1.0f, 1e-05f});
  // The header gives dim before the leaf count, then lW, lThetaPrime, lTheta and Sigma. A single
  // leaf has no inner node, so no Theta line follows.
  EXPECT_EQ(WriteAndRead(), "2 1\n0.01 0.001 0.1 1\n0.5 -0.25\n1 1e-05\n");
}

TEST_F(WriteModelTest, OneValuePerLineForDimOne) {
  Fill(2, 1, {});
  EXPECT_EQ(WriteAndRead(), "1 2\n0.01 0.001 0.1 1\n0\n1\n2\n3\n4\n5\n6\n");
}

TEST_F(WriteModelTest, DepthThreeHasThirtyNineLines) {
  Fill(8, 5, {});
  const std::string text = WriteAndRead();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two header lines plus 15 + 15 + 7 rows.
  ASSERT_EQ(lines.size(), 39u);
  // getline accepts a last line without its newline, so this is checked on the raw text.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "5 8");
  // Rows of W (15), ThetaPrime (15) and Theta (7), each five numbers with
  // single spaces, in the order of the flat arrays.
  for (int row = 0; row < 37; ++row) {
    std::ostringstream expected;
    for (int j = 0; j < 5; ++j) expected << (j ? " " : "") << row * 5 + j;
    EXPECT_EQ(lines[2 + row], expected.str()) << "line " << row + 3;
  }
  EXPECT_EQ(lines[38], "180 181 182 183 184");  // the last Theta row
}

TEST_F(WriteModelTest, NumbersHaveSixSignificantDigits) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.5f, "0.5"},        {1.0f, "1"},           {-0.25f, "-0.25"},
      {0.001f, "0.001"},    {0.0001f, "0.0001"},   {1e-05f, "1e-05"},
      {2e6f, "2e+06"},      {100000.0f, "100000"}, {1234567.0f, "1.23457e+06"},
      {1.0f / 3.0f, "0.333333"}, {-2.0f / 3.0f, "-0.666667"}, {123456789.0f, "1.23457e+08"},
      {0.1f, "0.1"},        {-0.0f, "-0"},         {inf, "inf"},
      {3.0517578e-05f, "3.05176e-05"}, {-inf, "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "-nan"},
  };
  for (const auto& c : cases) {
    Fill(1, 1, {c.value});
    // Puts the same value through the header as well as a matrix row; the final 1 is ThetaPrime's
    // element, filled with its position.
    model_.Sigma = c.value;
    const std::string text = WriteAndRead();
    EXPECT_EQ(text, std::string("1 1\n0.01 0.001 0.1 ") + c.text + "\n" + c.text + "\n1\n") << c.text;
  }
}

TEST_F(WriteModelTest, TruncatesAnExistingFile) {
  // The temporary stream closes at the end of the statement, so all 5001 bytes are on disk before
  // the model is written.
  std::ofstream(name_) << std::string(5000, 'x') << "\n";
  Fill(1, 1, {2.0f, 3.0f});
  EXPECT_EQ(WriteAndRead(), "1 1\n0.01 0.001 0.1 1\n2\n3\n");
}

TEST_F(WriteModelTest, FailsWhenTheFileCannotBeWritten) {
  Fill(2, 3, {});
  // The line gives the system's reason. A device such as /dev/full is
  // written in place: it cannot be replaced by a file.
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {{dir_ + "/no such dir/x.model1", "No such file or directory"},
               {dir_, "Is a directory"},
               {"/dev/full", "No space left on device"}};
  for (const auto& c : cases) {
    const FileStatus status = WriteModel(c.name.c_str(), model_);
    EXPECT_EQ(status.kind, wyrl::StatusKind::FileError) << c.name;
    EXPECT_EQ(status.message, "Error in opening file: " + c.name + " (" + c.reason + ")");
  }
  struct stat device;
  ASSERT_EQ(stat("/dev/full", &device), 0);
  EXPECT_TRUE(S_ISCHR(device.st_mode));
}

}  // namespace
