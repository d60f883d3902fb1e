// Seeding and skipping ahead of the per-run random stream.
#include "Random.h"

namespace wyrl {

namespace {

const int kGlibcDegree = 31;

// The GNU C library's start: r[0] is the seed (0 counts as 1), r[1 .. 30]
// follow by the 16807 multiplier modulo 2^31 - 1, r[31 .. 33] repeat
// r[0 .. 2], and from r[34] on r[i] = r[i - 31] + r[i - 3] modulo 2^32.
// Draw k is r[344 + k] >> 1: the 310 values r[34 .. 343] are discarded, and
// the ring receives r[313 .. 343].
void SeedGlibc(unsigned int seed, uint32_t* ring) {
  const int kFirstDrawn = 344;
  uint32_t r[kFirstDrawn];
  int32_t word = static_cast<int32_t>(seed == 0 ? 1 : seed);
  r[0] = static_cast<uint32_t>(word);
  for (int i = 1; i < kGlibcDegree; ++i) {
    int64_t next = 16807 * static_cast<int64_t>(word) % 2147483647;
    if (next < 0) next += 2147483647;
    word = static_cast<int32_t>(next);
    r[i] = static_cast<uint32_t>(word);
  }
  for (int i = kGlibcDegree; i < kGlibcDegree + 3; ++i) r[i] = r[i - kGlibcDegree];
  for (int i = kGlibcDegree + 3; i < kFirstDrawn; ++i) r[i] = r[i - kGlibcDegree] + r[i - 3];
  for (int k = 0; k < kGlibcDegree; ++k) ring[k] = r[kFirstDrawn - kGlibcDegree + k];
}

// count steps of the Microsoft generator at once. Steps compose: x -> a x + c
// applied twice is x -> a^2 x + (a c + c), so count steps take O(log count)
// squarings.
uint32_t AdvanceMsvcrt(uint32_t state, uint64_t count) {
  uint32_t multiplier = 1, increment = 0;
  uint32_t stepMultiplier = 214013u, stepIncrement = 2531011u;
  for (; count > 0; count >>= 1) {
    if (count & 1) {
      multiplier *= stepMultiplier;
      increment = increment * stepMultiplier + stepIncrement;
    }
    stepIncrement = stepIncrement * stepMultiplier + stepIncrement;
    stepMultiplier *= stepMultiplier;
  }
  return state * multiplier + increment;
}

}  // namespace

void RandomStream::Seed(unsigned int seed) {
  static_assert(kDegree == kGlibcDegree, "one degree for the ring and its start");
  switch (kind_) {
    case RandomKind::Glibc:
      SeedGlibc(seed, ring_);
      slot_ = 0;
      break;
    case RandomKind::Msvcrt:
      state_ = seed;
      break;
    case RandomKind::CLibrary:
      std::srand(seed);
      break;
  }
}

void RandomStream::Advance(uint64_t count) {
  if (kind_ == RandomKind::Msvcrt) {
    state_ = AdvanceMsvcrt(state_, count);
    return;
  }
  for (uint64_t k = 0; k < count; ++k) Next();
}

}  // namespace wyrl
