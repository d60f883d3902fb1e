// Random initialisation of a model and the model file writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "Utils.h"

namespace {

using wyrl_test::Bits;

// One draw from a given rand() value: odd values positive, even ones
// negative (0 gives -0), the product divided by RAND_MAX in single precision.
float DrawValue(int r) {
  const float sign = (r % 2 == 1) ? 1.0f : -1.0f;
  return (sign * static_cast<float>(r)) / static_cast<float>(RAND_MAX);
}

TEST(InitModelTest, FillsWAndThetaPrimeInterleavedThenTheta) {
  const struct {
    int numLeaves, dim;
  } cases[] = {{1, 3}, {2, 3}, {4, 2}, {8, 5}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "numLeaves " << c.numLeaves << " dim " << c.dim);
    const int numNodes = 2 * c.numLeaves - 1;
    const int nodeSize = numNodes * c.dim;
    const int routingSize = (c.numLeaves - 1) * c.dim;

    std::srand(1);
    std::vector<int> draws(2 * nodeSize + routingSize + 1);
    for (int& r : draws) r = std::rand();

    std::srand(1);
    WYRLModel model = WYRLModel();
    model.numLeaves = c.numLeaves;
    model.dim = c.dim;
    model.numNodes = -1;
    InitModel(model);
    const int next = std::rand();

    EXPECT_EQ(model.numNodes, numNodes);
    for (int i = 0; i < nodeSize; ++i) {
      ASSERT_EQ(Bits(model.W[i]), Bits(DrawValue(draws[2 * i]))) << "W[" << i << "]";
      ASSERT_EQ(Bits(model.ThetaPrime[i]), Bits(DrawValue(draws[2 * i + 1]))) << "ThetaPrime[" << i << "]";
      // Odd draws are positive, even ones negative.
      ASSERT_EQ(model.W[i] > 0, draws[2 * i] % 2 == 1);
    }
    for (int i = 0; i < routingSize; ++i)
      ASSERT_EQ(Bits(model.Theta[i]), Bits(DrawValue(draws[2 * nodeSize + i]))) << "Theta[" << i << "]";
    // Exactly 2 * nodeSize + routingSize draws were taken.
    EXPECT_EQ(next, draws.back());
    FreeModel(model);
  }
}

class WriteModelTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "wyrl_model_XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    name_ = dir_ + "/test.model1";
  }
  void TearDown() override {
    std::remove(name_.c_str());
    rmdir(dir_.c_str());
  }

  // A model whose element k of each matrix (counted over W, ThetaPrime,
  // Theta in turn) holds values[k], or its position when values run out.
  void Fill(int numLeaves, int dim, const std::vector<float>& values) {
    model_ = WYRLModel();
    model_.numLeaves = numLeaves;
    model_.numNodes = 2 * numLeaves - 1;
    model_.dim = dim;
    model_.lW = 0.01f;
    model_.lTheta = 0.1f;
    model_.lThetaPrime = 0.001f;
    model_.Sigma = 1.0f;
    w_.assign(model_.numNodes * dim, 0.0f);
    thetaPrime_.assign(model_.numNodes * dim, 0.0f);
    theta_.assign((numLeaves - 1) * dim, 0.0f);
    size_t k = 0;
    for (std::vector<float>* m : {&w_, &thetaPrime_, &theta_})
      for (float& v : *m) {
        v = k < values.size() ? values[k] : static_cast<float>(k);
        ++k;
      }
    model_.W = w_.data();
    model_.ThetaPrime = thetaPrime_.data();
    model_.Theta = theta_.data();
  }

  std::string WriteAndRead() {
    const FileStatus status = WriteModel(name_.c_str(), model_);
    EXPECT_TRUE(status.ok()) << status.message;
    std::ifstream in(name_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_, name_;
  WYRLModel model_;
  std::vector<float> w_, thetaPrime_, theta_;
};

TEST_F(WriteModelTest, DepthZeroWorkedExample) {
  Fill(1, 2, {0.5f, -0.25f, 1.0f, 1e-05f});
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
  ASSERT_EQ(lines.size(), 39u);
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
      {3.0517578e-05f, "3.05176e-05"},
  };
  for (const auto& c : cases) {
    Fill(1, 1, {c.value});
    model_.Sigma = c.value;
    const std::string text = WriteAndRead();
    EXPECT_EQ(text, std::string("1 1\n0.01 0.001 0.1 ") + c.text + "\n" + c.text + "\n1\n") << c.text;
  }
}

TEST_F(WriteModelTest, TruncatesAnExistingFile) {
  std::ofstream(name_) << std::string(5000, 'x') << "\n";
  Fill(1, 1, {2.0f, 3.0f});
  EXPECT_EQ(WriteAndRead(), "1 1\n0.01 0.001 0.1 1\n2\n3\n");
}

TEST_F(WriteModelTest, FailsWhenTheFileCannotBeWritten) {
  Fill(2, 3, {});
  for (const std::string& name : {dir_ + "/no such dir/x.model1", dir_, std::string("/dev/full")}) {
    const FileStatus status = WriteModel(name.c_str(), model_);
    EXPECT_EQ(status.exitCode, 3) << name;
    EXPECT_EQ(status.message, "Error in opening file: " + name);
  }
}

}  // namespace
