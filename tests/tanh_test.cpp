// The core's hyperbolic tangent: the same bits on every platform, those of
// the GNU C library's tanhf that the models were first trained with, from
// the scalar reference and from every vector kernel alike; and the check
// that chooses the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Tanh.h"
#include "TestSupport.h"

namespace {

using wyrl::ScalarTanh;
using wyrl::TanhKernel;
using wyrl_test::Bits;

#if defined(__GLIBC__)
constexpr bool kGnuLibrary = true;
#else
constexpr bool kGnuLibrary = false;
#endif

// Every array routine, the reference's among them.
const struct {
  TanhKernel kernel;
  const char* name;
} kKernels[] = {{TanhKernel::Scalar, "reference"},
                {TanhKernel::FourWide, "four lanes"},
                {TanhKernel::EightWide, "eight lanes"},
                {TanhKernel::SixteenWide, "sixteen lanes"}};

float FromBits(uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

TEST(TanhTest, SpecialArguments) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float x;
    float expected;
  } cases[] = {
      {0.0f, 0.0f},           {-0.0f, -0.0f},        {inf, 1.0f},
      {-inf, -1.0f},          {22.0f, 1.0f},         {-100.0f, -1.0f},
      {1e-20f, 1e-20f},       {-1e-30f, -1e-30f},    {FromBits(1), FromBits(1)},
      {1.0f, 0x1.85efacp-1f}, {-0.5f, -0x1.d9353ep-2f}, {2.5f, 0x1.f92582p-1f},
      // A NaN comes back quiet, with its sign and payload.
      {nan, nan},             {-nan, -nan},          {FromBits(0x7f800001), FromBits(0x7fc00001)},
  };
  for (const auto& k : kKernels) {
    if (!wyrl::TanhKernelRuns(k.kernel)) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << k.name << ", x = " << c.x << " (bits " << std::hex
                                      << Bits(c.x) << ")");
      float y;
      wyrl::TanhFunctionOf(k.kernel)(&c.x, &y, 1);
      EXPECT_EQ(Bits(y), Bits(c.expected));
      EXPECT_EQ(Bits(ScalarTanh(c.x)), Bits(c.expected));
    }
  }
}

// Values from every branch of the scalar code, both signs: a float's bits
// at random, its exponent from 2^-60 to beyond 22, some infinities, NaNs
// and zeros.
std::vector<float> BranchValues(int n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t state = seed;
  for (float& x : v) {
    state = state * 1664525u + 1013904223u;
    const uint32_t exponent = 127 - 60 + (state >> 8) % 66;  // 2^-60 .. 2^5
    uint32_t bits = (state & 0x80000000u) | (exponent << 23) | ((state * 2654435761u) >> 9);
    if ((state >> 4) % 50 == 0) bits = (state & 0x80000000u) | 0x7f800000u | (state >> 4 & 1);
    if ((state >> 4) % 50 == 1) bits &= 0x80000000u;
    x = FromBits(bits);
  }
  return v;
}

// Every length (one block, several, a last block that overlaps the one
// before, fewer values than a block) and alignment, in a separate array and
// in place: each value as the reference gives it, nothing written outside.
TEST(TanhTest, ArraysOfEveryLength) {
  const int lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 22, 23, 24, 25, 31, 33, 48, 190, 1001};
  const float sentinel = -1234.5f;
  for (const auto& k : kKernels) {
    if (!wyrl::TanhKernelRuns(k.kernel)) continue;
    const wyrl::TanhFunction tanh = wyrl::TanhFunctionOf(k.kernel);
    for (int n : lengths) {
      for (int offset : {0, 1, 3}) {
        for (bool inPlace : {false, true}) {
          SCOPED_TRACE(testing::Message() << k.name << ", n " << n << ", offset " << offset
                                          << (inPlace ? ", in place" : ""));
          const std::vector<float> in = BranchValues(n + offset, 7u * n + offset);
          std::vector<float> out(n + offset + 1, sentinel);
          if (inPlace) std::copy(in.begin(), in.end(), out.begin());
          tanh((inPlace ? out.data() : in.data()) + offset, out.data() + offset, n);
          for (int i = 0; i < n; ++i)
            ASSERT_EQ(Bits(out[offset + i]), Bits(ScalarTanh(in[offset + i]))) << "value " << i;
          for (int i = 0; i < offset; ++i)
            EXPECT_EQ(Bits(out[i]), Bits(inPlace ? in[i] : sentinel));
          EXPECT_EQ(Bits(out[n + offset]), Bits(sentinel));
        }
      }
    }
  }
}

// The reference, with one kind of fault each: the check must find every
// one of them.
void OneUlpAboveOne(const float* in, float* out, int n) {  // at |x| = 1, a branch point
  for (int i = 0; i < n; ++i)
    out[i] = ScalarTanh(in[i]) + (std::fabs(in[i]) == 1.0f ? 0x1p-24f : 0.0f);
}
void OneUlpInOneBinade(const float* in, float* out, int n) {  // for 2^-10 <= x < 2^-9
  for (int i = 0; i < n; ++i) {
    out[i] = ScalarTanh(in[i]);
    if (in[i] >= 0x1p-10f && in[i] < 0x1p-9f) out[i] = std::nextafter(out[i], 1.0f);
  }
}
void PositiveZeros(const float* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = in[i] == 0.0f ? 0.0f : ScalarTanh(in[i]);
}
void OneNaN(const float* in, float* out, int n) {  // every NaN the same
  for (int i = 0; i < n; ++i)
    out[i] = std::isnan(in[i]) ? std::numeric_limits<float>::quiet_NaN() : ScalarTanh(in[i]);
}
void LastStepOff(const float* in, float* out, int n) {  // where the reduction's k goes 9 to 10
  const float at = static_cast<float>(9.5 / (2.0 * 1.4426950216));
  for (int i = 0; i < n; ++i)
    out[i] = ScalarTanh(in[i]) +
             (in[i] > std::nextafter(at, 0.0f) && in[i] < std::nextafter(at, 9.0f) ? 0x1p-23f : 0.0f);
}

TEST(TanhTest, CheckFindsEveryKindOfFault) {
  const struct {
    wyrl::TanhFunction candidate;
    const char* name;
  } faults[] = {{OneUlpAboveOne, "one ulp at 1"},
                {OneUlpInOneBinade, "one ulp in one binade"},
                {PositiveZeros, "+0 for -0"},
                {OneNaN, "one NaN for all"},
                {LastStepOff, "where k changes"}};
  const wyrl::TanhFunction reference = wyrl::TanhFunctionOf(TanhKernel::Scalar);
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(wyrl::TanhAgrees(f.candidate, reference));
  }
  for (const auto& k : kKernels) {
    SCOPED_TRACE(k.name);
    if (wyrl::TanhKernelRuns(k.kernel)) {
      EXPECT_TRUE(wyrl::TanhAgrees(wyrl::TanhFunctionOf(k.kernel), reference));
    }
  }
}

// On this processor and C library the fastest vector kernel is chosen, and
// Tanh gives its results.
TEST(TanhTest, ChoiceOfKernel) {
  const TanhKernel chosen = wyrl::ChosenTanhKernel();
#if defined(__x86_64__) && defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ <= 36
  // WYRL_VECTOR_LANES forces a narrower kernel than the processor runs.
  if (std::getenv("WYRL_VECTOR_LANES") == nullptr) {
    EXPECT_EQ(chosen, wyrl::TanhKernelRuns(TanhKernel::EightWide) ? TanhKernel::EightWide
                                                                 : TanhKernel::FourWide);
  }
#endif
  // A C library whose tanhf differs from the reference: with the GNU C
  // library its own tanhf is used, elsewhere the reference's vector kernels.
  EXPECT_EQ(wyrl::ChooseTanhKernel(OneUlpAboveOne) == TanhKernel::Library, kGnuLibrary);
  if (!kGnuLibrary) {
    EXPECT_EQ(wyrl::ChooseTanhKernel(OneUlpAboveOne), chosen);
  }

  const std::vector<float> in = BranchValues(1000, 5);
  std::vector<float> got(in.size()), want(in.size());
  wyrl::Tanh(in.data(), got.data(), static_cast<int>(in.size()));
  wyrl::TanhFunctionOf(chosen)(in.data(), want.data(), static_cast<int>(in.size()));
  EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * in.size()), 0);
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
    const float y = ScalarTanh(x);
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
