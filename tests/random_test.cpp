// RandomStream: the C library's rand() sequence drawn from an object of its
// own, checked against the platform's own srand/rand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Random.h"

namespace {

using wyrl::RandomStream;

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
  static_assert(RandomStream::kMax == RAND_MAX, "the stream's largest draw is RAND_MAX");
  EXPECT_EQ(RandomStream::kMax, RAND_MAX);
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
  for (unsigned seed : {1u, 12345u}) {
    for (uint64_t count : counts) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << count << " draws");
      // Both start a few draws in, so that Advance starts from any place.
      RandomStream advanced(seed);
      advanced.Advance(7);
      advanced.Advance(count);
      const std::vector<int> afterAdvance = NextDraws(advanced, 64);
      RandomStream stepped(seed);
      for (uint64_t k = 0; k < 7 + count; ++k) stepped.Next();
      EXPECT_EQ(afterAdvance, NextDraws(stepped, 64));
    }
  }
}

TEST(RandomStreamTest, CopiesDrawIndependently) {
  SKIP_UNLESS_INDEPENDENT();
  RandomStream original(5);
  original.Advance(3);
  RandomStream copy = original;
  const std::vector<int> fromOriginal = NextDraws(original, 100);
  // The copy stands where the original stood when copied.
  EXPECT_EQ(NextDraws(copy, 100), fromOriginal);
  // Drawing from the copy leaves the original where it was, and the other
  // way round.
  RandomStream reference(5);
  reference.Advance(103);
  RandomStream second = original;
  second.Advance(500);
  EXPECT_EQ(NextDraws(original, 50), NextDraws(reference, 50));
  RandomStream expectedSecond(5);
  expectedSecond.Advance(603);
  EXPECT_EQ(NextDraws(second, 50), NextDraws(expectedSecond, 50));
}

}  // namespace
