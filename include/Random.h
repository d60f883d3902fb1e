// The random stream of one training run: the sequence that a C library's
// rand() gives after srand(seed), drawn from an object of its own, so that
// runs on different threads never share a generator.
//
// Two C libraries' generators are built in, and a stream of either kind can
// be made on any platform, so that a model trained on one platform can be
// trained again, to the bit, on another:
// - the GNU C library's, whose rand() is the additive feedback generator of
//   degree 31 behind random() (state filled by the 16807 multiplier modulo
//   2^31 - 1, the first 310 outputs discarded, each output the sum shifted
//   right by one bit), RAND_MAX 2^31 - 1;
// - the Microsoft C runtime's that MinGW links, the linear congruential
//   generator 214013 / 2531011 whose draws are bits 16 to 30 of the state,
//   RAND_MAX 32767.
// A stream is of the platform's kind unless another is named. On a C
// library that is neither, the platform's kind is an adapter over std::rand
// itself: it is then not independent, and callers run their trainings one
// at a time.
#ifndef WYRL_RANDOM_H
#define WYRL_RANDOM_H

#include <cstdint>
#include <cstdlib>

namespace wyrl {

enum class RandomKind {
  Glibc,     // the GNU C library's rand()
  Msvcrt,    // the Microsoft C runtime's rand()
  CLibrary,  // this process's own std::rand, shared by every stream
};

// The kind of this platform's rand().
#if defined(__GLIBC__)
constexpr RandomKind kPlatformRandom = RandomKind::Glibc;
#elif defined(_WIN32)
constexpr RandomKind kPlatformRandom = RandomKind::Msvcrt;
#else
constexpr RandomKind kPlatformRandom = RandomKind::CLibrary;
#endif

class RandomStream {
 public:
  // Whether streams of the platform's kind are independent of each other.
  static constexpr bool kIndependent = kPlatformRandom != RandomKind::CLibrary;

  explicit RandomStream(unsigned int seed = 1, RandomKind kind = kPlatformRandom) : kind_(kind) {
    Seed(seed);
  }

  RandomKind kind() const { return kind_; }

  // The largest draw: the RAND_MAX of the stream's C library.
  int Max() const {
    return kind_ == RandomKind::Glibc ? 2147483647 : kind_ == RandomKind::Msvcrt ? 32767 : RAND_MAX;
  }

  // Starts the sequence that srand(seed) starts.
  void Seed(unsigned int seed);

  // The value that the next rand() would return, from 0 to Max(). The
  // kind's test is the same every call, so it costs next to nothing.
  int Next() {
    if (kind_ == RandomKind::Glibc) {
      // r[i] = r[i - 31] + r[i - 3]: slot_ holds r[i - 31], three places
      // further round the ring lies r[i - 3].
      const int lag = slot_ + kLag;
      const uint32_t sum = ring_[slot_] + ring_[lag < kDegree ? lag : lag - kDegree];
      ring_[slot_] = sum;
      slot_ = slot_ + 1 == kDegree ? 0 : slot_ + 1;
      return static_cast<int>(sum >> 1);
    }
    if (kind_ == RandomKind::Msvcrt) {
      state_ = state_ * 214013u + 2531011u;
      return static_cast<int>((state_ >> 16) & 0x7fffu);
    }
    return std::rand();
  }

  // Skips count draws, as count calls of Next() would.
  void Advance(uint64_t count);

 private:
  static const int kDegree = 31;
  static const int kLag = kDegree - 3;

  RandomKind kind_;
  uint32_t ring_[kDegree] = {};  // Glibc
  int slot_ = 0;                 // Glibc
  uint32_t state_ = 0;           // Msvcrt
};

// SplitMix64: a 64-bit generator of fixed definition, the same on every
// platform and library, for what must not depend on a C library's rand():
// the folds of cross-validation, and generated test and benchmark data.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in 0 .. bound-1, without modulo bias.
  uint64_t Below(uint64_t bound) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t r;
    do r = Next();
    while (r >= limit);
    return r % bound;
  }

 private:
  uint64_t state_;
};

}  // namespace wyrl

#endif  // WYRL_RANDOM_H
