// The core's hyperbolic tangent: the same bits on every platform, those of
// the GNU C library's tanhf that the models were first trained with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Tanh.h"
#include "TestSupport.h"

namespace {

using wyrl::Tanh;
using wyrl_test::Bits;

float FromBits(uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

TEST(TanhTest, SpecialArguments) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    float expected;
  } cases[] = {
      {0.0f, 0.0f},           {-0.0f, -0.0f},        {inf, 1.0f},
      {-inf, -1.0f},          {22.0f, 1.0f},         {-100.0f, -1.0f},
      {1e-20f, 1e-20f},       {-1e-30f, -1e-30f},    {FromBits(1), FromBits(1)},
      {1.0f, 0x1.85efacp-1f}, {-0.5f, -0x1.d9353ep-2f}, {2.5f, 0x1.f92582p-1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x);
    EXPECT_EQ(Bits(Tanh(c.x)), Bits(c.expected));
  }
  EXPECT_TRUE(std::isnan(Tanh(std::numeric_limits<float>::quiet_NaN())));
}

// Every 61st float, both signs, NaNs and infinities included: the results'
// sum of bits is pinned, so the function cannot change on any platform, and
// on the GNU C library up to 2.36 (whose tanhf it follows, and which it
// matched on all 2^32 floats) each result equals that library's.
TEST(TanhTest, SweepOfAllFloats) {
  const uint64_t kStep = 61;
  uint64_t sum = 0, weighted = 0;
  int64_t count = 0, mismatches = 0;
  for (uint64_t b = 0; b <= 0xffffffffu; b += kStep) {
    const float x = FromBits(static_cast<uint32_t>(b));
    const float y = Tanh(x);
    sum += Bits(y);
    weighted += Bits(y) * (b | 1);
    ++count;
#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ <= 36
    const float expected = std::tanh(x);
    if (Bits(y) != Bits(expected) && !(std::isnan(y) && std::isnan(expected)) && ++mismatches <= 5)
      ADD_FAILURE() << "tanh(" << x << " = bits " << std::hex << b << "): " << Bits(y)
                    << " instead of the C library's " << Bits(expected);
#endif
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(count, 70409300);
  EXPECT_EQ(sum, uint64_t{0x01d607b1420ab47du});
  EXPECT_EQ(weighted, uint64_t{0xf27137ceaf8adbddu});
}

}  // namespace
