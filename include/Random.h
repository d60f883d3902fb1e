// The random stream of one training run: the sequence that the C library's
// rand() gives after srand(seed), drawn from an object of its own, so that
// runs on different threads never share a generator.
//
// Two C libraries are built for: the GNU C library, whose rand() is the
// additive feedback generator of degree 31 behind random() (state filled by
// the 16807 multiplier modulo 2^31 - 1, the first 310 outputs discarded,
// each output the sum shifted right by one bit), and the Microsoft C runtime
// that MinGW links (the linear congruential generator 214013 / 2531011,
// bits 16 to 30 of the state). On any other library the stream is an
// adapter over std::rand itself: it is then not independent, and callers
// run their trainings one at a time.
#ifndef WYRL_RANDOM_H
#define WYRL_RANDOM_H

#include <cstdint>
#include <cstdlib>

namespace wyrl {

#if defined(__GLIBC__)
#define WYRL_RANDOM_GLIBC 1
#elif defined(_WIN32)
#define WYRL_RANDOM_MSVCRT 1
#endif

class RandomStream {
 public:
  // The largest draw, the C library's RAND_MAX.
#if defined(WYRL_RANDOM_GLIBC)
  static constexpr int kMax = 2147483647;
#elif defined(WYRL_RANDOM_MSVCRT)
  static constexpr int kMax = 32767;
#else
  static constexpr int kMax = RAND_MAX;
#endif
  // Whether streams are independent of each other (false for the adapter
  // over the process-wide std::rand).
#if defined(WYRL_RANDOM_GLIBC) || defined(WYRL_RANDOM_MSVCRT)
  static constexpr bool kIndependent = true;
#else
  static constexpr bool kIndependent = false;
#endif

  explicit RandomStream(unsigned int seed = 1) { Seed(seed); }

  // Starts the sequence that srand(seed) starts.
  void Seed(unsigned int seed);

  // The value that the next rand() would return, from 0 to kMax.
  int Next() {
#if defined(WYRL_RANDOM_GLIBC)
    // r[i] = r[i - 31] + r[i - 3]: slot_ holds r[i - 31], three places
    // further round the ring lies r[i - 3].
    const int lag = slot_ + kLag;
    const uint32_t sum = ring_[slot_] + ring_[lag < kDegree ? lag : lag - kDegree];
    ring_[slot_] = sum;
    slot_ = slot_ + 1 == kDegree ? 0 : slot_ + 1;
    return static_cast<int>(sum >> 1);
#elif defined(WYRL_RANDOM_MSVCRT)
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7fffu);
#else
    return std::rand();
#endif
  }

  // Skips count draws, as count calls of Next() would.
  void Advance(uint64_t count);

 private:
#if defined(WYRL_RANDOM_GLIBC)
  static const int kDegree = 31;
  static const int kLag = kDegree - 3;
  uint32_t ring_[kDegree];
  int slot_;
#elif defined(WYRL_RANDOM_MSVCRT)
  uint32_t state_;
#endif
};

}  // namespace wyrl

#endif  // WYRL_RANDOM_H
