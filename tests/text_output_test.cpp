// The text output of the core: numbers formatted by std::to_chars must be
// the characters of the C library's "%f" and of a stream's default
// insertion, and files written in pieces on the cores the bytes of one
// piece after another.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "TextOutput.h"

namespace {

using wyrl::FormatFixed;
using wyrl::FormatGeneral;

std::string Fixed(double value) {
  char text[wyrl::kFormattedSize];
  return std::string(text, FormatFixed(text, value));
}

std::string FixedFloat(float value) {
  char text[wyrl::kFormattedSize];
  return std::string(text, FormatFixed(text, value));
}

std::string General(double value) {
  char text[wyrl::kFormattedSize];
  return std::string(text, FormatGeneral(text, value));
}

std::string Printf(const char* format, double value) {
  std::vector<char> text(wyrl::kFormattedSize);
  std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

std::string Streamed(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string StreamedFloat(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TextOutputTest, NumbersAreTheCharactersOfTheCLibrary) {
  const struct {
    double value;
    const char* fixed;    // as "%f"
    const char* general;  // as a stream's default insertion
  } cases[] = {
      {0.0, "0.000000", "0"},
      {-0.0, "-0.000000", "-0"},
      {0.5, "0.500000", "0.5"},
      {-0.25, "-0.250000", "-0.25"},
      {1.0, "1.000000", "1"},
      {0.1f, "0.100000", "0.1"},
      {1.0 / 3.0, "0.333333", "0.333333"},
      {2.0 / 3.0, "0.666667", "0.666667"},
      {1e-05, "0.000010", "1e-05"},
      {0.0001, "0.000100", "0.0001"},
      {2e6, "2000000.000000", "2e+06"},
      {100000.0, "100000.000000", "100000"},
      {999999.5, "999999.500000", "1e+06"},
      {1234567.0, "1234567.000000", "1.23457e+06"},
      {0.0000005, "0.000000", "5e-07"},  // the nearest double lies below the halfway point
      {0.0000025, "0.000003", "2.5e-06"},  // and this one above
      {2.5, "2.500000", "2.5"},
      {0.125, "0.125000", "0.125"},
      {0.0078125, "0.007812", "0.0078125"},  // 1/128: halfway, to even
      {0.0234375, "0.023438", "0.0234375"},  // 3/128: halfway, to even
      {-0.0000004, "-0.000000", "-4e-07"},
      {1.0000005, "1.000001", "1"},
      {1e100, "10000000000000000159028911097599180468360808563945281389781327557747838772170381060813469985856815104.000000",
       "1e+100"},
      {1.5e-100, "0.000000", "1.5e-100"},
      {-2.5e+200, nullptr, "-2.5e+200"},
      {1e-300, "0.000000", "1e-300"},
      {4.9406564584124654e-324, "0.000000", "4.94066e-324"},  // the least double subnormal
      {2.2250738585072009e-308, "0.000000", "2.22507e-308"},  // the largest double subnormal
      {1.401298464324817e-45, "0.000000", "1.4013e-45"},      // the least float subnormal
      {1.1754942106924411e-38, "0.000000", "1.17549e-38"},    // the largest float subnormal
      {3.4028234663852886e38, "340282346638528859811704183484516925440.000000", "3.40282e+38"},
      {-1.7976931348623157e308, nullptr, "-1.79769e+308"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {kNaN, "nan", "nan"},
      {-kNaN, "-nan", "-nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general);
    if (c.fixed) {
      EXPECT_EQ(Fixed(c.value), c.fixed);
    }
    EXPECT_EQ(Fixed(c.value), Printf("%f", c.value));
    const float single = static_cast<float>(c.value);
    EXPECT_EQ(FixedFloat(single), Printf("%f", single));
    EXPECT_EQ(General(c.value), c.general);
    EXPECT_EQ(General(c.value), Streamed(c.value));
    EXPECT_EQ(General(c.value), Printf("%g", c.value));
  }
}

// Floats of every size and sign, spread over all bit patterns, and more
// of those that six decimals show (exponents from -24 to 30), the float
// variant of FixedFloat among them: the scores and parameters that the
// programs write are floats.
TEST(TextOutputTest, FloatsOverAllBitPatterns) {
  uint32_t bits = 12345;
  for (int i = 0; i < 400000; ++i) {
    bits = bits * 1664525u + 1013904223u;  // a full-period walk over 32 bits
    uint32_t pattern = bits;
    if (i % 2) pattern = (bits & 0x807fffffu) | ((103u + (bits >> 23) % 55) << 23);
    float value;
    std::memcpy(&value, &pattern, sizeof value);
    const std::string printed = Printf("%f", value);
    ASSERT_EQ(Fixed(value), printed) << "bits " << pattern;
    ASSERT_EQ(FixedFloat(value), printed) << "bits " << pattern;
    ASSERT_EQ(General(value), StreamedFloat(value)) << "bits " << pattern;
  }
  // Halfway cases: odd multiples of 2^-7 (halfway between two millionths)
  // and their neighbours.
  for (int m = -4001; m <= 4001; m += 2) {
    const float half = static_cast<float>(m) / 128.0f;
    for (const float value : {half, std::nextafter(half, -1e9f), std::nextafter(half, 1e9f)})
      ASSERT_EQ(FixedFloat(value), Printf("%f", value)) << value;
  }
}

class WriteItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::TempDir() + "wyrl_write_items_" + std::to_string(getpid());
  }
  void TearDown() override { std::remove(name_.c_str()); }

  std::string Written(int64_t count, int64_t perPiece, int threads,
                      const wyrl::FormatItems& format) {
    std::FILE* file = std::fopen(name_.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(wyrl::WriteItems(file, count, perPiece, format, threads));
    std::fclose(file);
    return Contents();
  }

  std::string Contents() const {
    std::ifstream in(name_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string name_;
};

TEST_F(WriteItemsTest, SameBytesForAnyPiecesAndThreads) {
  // Items of different lengths, so that every piece's text has its own size.
  const wyrl::FormatItems format = [](int64_t first, int64_t last, std::string& out) {
    for (int64_t i = first; i < last; ++i) out += std::to_string(i) + std::string(i % 5, ':') + "\n";
  };
  std::string expected;
  format(0, 300, expected);
  for (const int64_t perPiece : {1, 7, 299, 300, 5000})
    for (const int threads : {1, 2, 7, 0}) {
      SCOPED_TRACE(std::to_string(perPiece) + " items a piece, " + std::to_string(threads) +
                   " threads");
      EXPECT_EQ(Written(300, perPiece, threads, format), expected);
    }
  EXPECT_EQ(Written(0, 10, 0, format), "");
}

// The output file of a model: each score as "%f", then 1 for a score above
// 0 and -1 for any other (0, -0 and NaN included), as fprintf wrote them.
TEST_F(WriteItemsTest, ScoreLinesAreThoseOfPrintf) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> scores = {0.5f,  -0.25f, 0.0f, -0.0f, nan,      -nan,    inf,    -inf,
                               1e-7f, -1e-7f, 1e-45f, 3.4e38f, 0.0000005f, 123.4567f, -2.5e-6f};
  for (int i = 0; i < 40000; ++i) scores.push_back(static_cast<float>(i % 2001 - 1000) / 7.0f);
  std::string expected;
  char line[100];
  for (const float score : scores) {
    std::snprintf(line, sizeof line, "%f %d\n", score, score > 0 ? 1 : -1);
    expected += line;
  }
  for (const int threads : {1, 4, 0}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::FILE* file = std::fopen(name_.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(wyrl::WriteScoreLines(file, scores.data(), static_cast<int64_t>(scores.size()), threads));
    std::fclose(file);
    EXPECT_EQ(Contents(), expected);
  }
}

TEST_F(WriteItemsTest, AFailedFormatIsThrownAndAFailedWriteTold) {
  const wyrl::FormatItems failing = [](int64_t first, int64_t, std::string& out) {
    if (first >= 300) throw std::bad_alloc();
    out += "x";
  };
  std::FILE* file = std::fopen(name_.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_THROW(wyrl::WriteItems(file, 1000, 10, failing, 4), std::bad_alloc);
  std::fclose(file);

  // More than the stream's buffer, so that the write itself meets the full
  // device.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full";
  const wyrl::FormatItems lines = [](int64_t first, int64_t last, std::string& out) {
    out.append(static_cast<size_t>(last - first) * 100, 'y');
  };
  errno = 0;
  EXPECT_FALSE(wyrl::WriteItems(full, 10000, 100, lines, 4));
  EXPECT_EQ(errno, ENOSPC);
  std::fclose(full);
}

}  // namespace
