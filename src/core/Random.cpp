// Seeding and skipping ahead of the per-run random stream.
#include "Random.h"

namespace wyrl {

#if defined(WYRL_RANDOM_GLIBC)

void RandomStream::Seed(unsigned int seed) {
  // r[0] is the seed (0 counts as 1), r[1 .. 30] follow by the 16807
  // multiplier modulo 2^31 - 1, r[31 .. 33] repeat r[0 .. 2], and from r[34]
  // on r[i] = r[i - 31] + r[i - 3] modulo 2^32. Draw k is r[344 + k] >> 1:
  // the 310 values r[34 .. 343] are discarded.
  const int kFirstDrawn = 344;
  uint32_t r[kFirstDrawn];
  int32_t word = static_cast<int32_t>(seed == 0 ? 1 : seed);
  r[0] = static_cast<uint32_t>(word);
  for (int i = 1; i < kDegree; ++i) {
    int64_t next = 16807 * static_cast<int64_t>(word) % 2147483647;
    if (next < 0) next += 2147483647;
    word = static_cast<int32_t>(next);
    r[i] = static_cast<uint32_t>(word);
  }
  for (int i = kDegree; i < kDegree + 3; ++i) r[i] = r[i - kDegree];
  for (int i = kDegree + 3; i < kFirstDrawn; ++i) r[i] = r[i - kDegree] + r[i - 3];
  for (int k = 0; k < kDegree; ++k) ring_[k] = r[kFirstDrawn - kDegree + k];
  slot_ = 0;
}

void RandomStream::Advance(uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) Next();
}

#elif defined(WYRL_RANDOM_MSVCRT)

void RandomStream::Seed(unsigned int seed) { state_ = seed; }

void RandomStream::Advance(uint64_t count) {
  // Steps of the generator compose: x -> a x + c applied twice is
  // x -> a^2 x + (a c + c), so count steps take O(log count) squarings.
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
  state_ = state_ * multiplier + increment;
}

#else

void RandomStream::Seed(unsigned int seed) { std::srand(seed); }

void RandomStream::Advance(uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) std::rand();
}

#endif

}  // namespace wyrl
