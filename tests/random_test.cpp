// RandomStream: a C library's rand() sequence drawn from an object of its
// own, checked against the platform's own srand/rand and, for each kind,
// against the first draws that library gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Random.h"

namespace {

using wyrl::RandomKind;
using wyrl::RandomStream;

// The kinds that keep their own state, on every platform.
const RandomKind kOwnKinds[] = {RandomKind::Glibc, RandomKind::Msvcrt};

std::vector<int> NextDraws(RandomStream& stream, int count) {
  std::vector<int> draws(count);
  for (int& r : draws) r = stream.Next();
  return draws;
}

// Comparing a stream with rand() draw by draw needs the stream to keep its
// own state.
#define SKIP_UNLESS_INDEPENDENT()                                                    \
  if (!RandomStream::kIndependent) GTEST_SKIP() << "streams share the C library's generator"

TEST(RandomStreamTest, LargestDrawIsRandMax) {
  EXPECT_EQ(RandomStream().kind(), wyrl::kPlatformRandom);
  EXPECT_EQ(RandomStream().Max(), RAND_MAX);
}

// Each library's first draws after srand(1) and srand(12345), and its
// RAND_MAX: the GNU C library's as its rand() gives them, the Microsoft C
// runtime's as its rand() gives them on Windows.
TEST(RandomStreamTest, EachKindGivesItsLibrarysDraws) {
  const struct {
    RandomKind kind;
    unsigned seed;
    int max;
    std::vector<int> draws;
  } cases[] = {
      {RandomKind::Glibc, 1, 2147483647, {1804289383, 846930886, 1681692777, 1714636915, 1957747793}},
      {RandomKind::Glibc, 12345, 2147483647, {383100999, 858300821, 357768173, 455528251, 133005921}},
      {RandomKind::Msvcrt, 1, 32767, {41, 18467, 6334, 26500, 19169}},
      {RandomKind::Msvcrt, 12345, 32767, {7584, 19164, 25795, 22125, 5828}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", seed " << c.seed);
    RandomStream stream(c.seed, c.kind);
    EXPECT_EQ(stream.kind(), c.kind);
    EXPECT_EQ(stream.Max(), c.max);
    EXPECT_EQ(NextDraws(stream, static_cast<int>(c.draws.size())), c.draws);
  }
  // Draws stay within 0 .. Max() over a long run.
  for (RandomKind kind : kOwnKinds) {
    RandomStream stream(7, kind);
    int lowest = stream.Max(), highest = 0;
    for (int k = 0; k < 1000000; ++k) {
      const int r = stream.Next();
      lowest = std::min(lowest, r);
      highest = std::max(highest, r);
    }
    EXPECT_GE(lowest, 0);
    EXPECT_LT(lowest, stream.Max() / 1000);
    EXPECT_LE(highest, stream.Max());
    EXPECT_GT(highest, stream.Max() - stream.Max() / 1000);
  }
}

TEST(RandomStreamTest, GivesTheDrawsOfRandAfterSrand) {
  SKIP_UNLESS_INDEPENDENT();
  const int kDraws = 10000000;
  // Seed 0 is among them: the GNU C library seeds it as 1.
  const unsigned seeds[] = {1, 2, 12345, 0};
  RandomStream stream(99);
  stream.Advance(1000);
  for (unsigned seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // Seed() starts over whatever the stream drew before.
    stream.Seed(seed);
    std::srand(seed);
    int mismatches = 0;
    for (int k = 0; k < kDraws && mismatches < 5; ++k) {
      const int expected = std::rand();
      const int actual = stream.Next();
      if (actual != expected) {
        ++mismatches;
        ADD_FAILURE() << "draw " << k << ": " << actual << " instead of " << expected;
      }
    }
  }
  // A stream made without a seed is seeded with 1, as rand() is at start-up.
  RandomStream unseeded;
  std::srand(1);
  for (int k = 0; k < 1000; ++k) ASSERT_EQ(unseeded.Next(), std::rand()) << "draw " << k;
}

TEST(RandomStreamTest, AdvanceSkipsAsManyDrawsAsNext) {
  const uint64_t counts[] = {0, 1, 30, 31, 310, 1000003};
  for (RandomKind kind : kOwnKinds) {
    for (unsigned seed : {1u, 12345u}) {
      for (uint64_t count : counts) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", seed " << seed
                                        << ", " << count << " draws");
        // Both start a few draws in, so that Advance starts from any place.
        RandomStream advanced(seed, kind);
        advanced.Advance(7);
        advanced.Advance(count);
        const std::vector<int> afterAdvance = NextDraws(advanced, 64);
        RandomStream stepped(seed, kind);
        for (uint64_t k = 0; k < 7 + count; ++k) stepped.Next();
        EXPECT_EQ(afterAdvance, NextDraws(stepped, 64));
      }
    }
  }
  // The Microsoft generator's state has the period 2^32, which its skip
  // computes rather than steps: 2^32 + 5 draws on stand where 5 do.
  RandomStream wrapped(1, RandomKind::Msvcrt), five(1, RandomKind::Msvcrt);
  wrapped.Advance((uint64_t{1} << 32) + 5);
  five.Advance(5);
  EXPECT_EQ(NextDraws(wrapped, 64), NextDraws(five, 64));
}

TEST(RandomStreamTest, CopiesDrawIndependently) {
  for (RandomKind kind : kOwnKinds) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
    RandomStream original(5, kind);
    original.Advance(3);
    RandomStream copy = original;
    const std::vector<int> fromOriginal = NextDraws(original, 100);
    // The copy stands where the original stood when copied.
    EXPECT_EQ(NextDraws(copy, 100), fromOriginal);
    // Drawing from the copy leaves the original where it was, and the other
    // way round.
    RandomStream reference(5, kind);
    reference.Advance(103);
    RandomStream second = original;
    second.Advance(500);
    EXPECT_EQ(NextDraws(original, 50), NextDraws(reference, 50));
    RandomStream expectedSecond(5, kind);
    expectedSecond.Advance(603);
    EXPECT_EQ(NextDraws(second, 50), NextDraws(expectedSecond, 50));
  }
}

}  // namespace
