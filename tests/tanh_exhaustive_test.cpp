// Every one of the 2^32 floats through every tangent kernel that runs here,
// against the reference, and the reference against the C library's tanhf.
// Several seconds on eight threads; labelled "exhaustive" so that it can be
// run on its own (ctest -L exhaustive).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Tanh.h"

namespace {

using wyrl::TanhKernel;

// The kernels compared with the reference, the C library's tanhf among them.
const struct {
  TanhKernel kernel;
  const char* name;
} kKernels[] = {{TanhKernel::Library, "the C library's tanhf"},
                {TanhKernel::FourWide, "four lanes"},
                {TanhKernel::EightWide, "eight lanes"},
                {TanhKernel::SixteenWide, "sixteen lanes"}};
const int kNumKernels = sizeof kKernels / sizeof kKernels[0];

// The floats where a kernel and the reference differ, NaNs compared as bits
// too: how many, and the first few.
struct Differences {
  uint64_t count = 0;
  std::vector<uint32_t> first;
};

// Every float through the reference and every kernel that runs here, once:
// the floats go in blocks of 2^16, the blocks shared out among the threads.
std::vector<Differences> CompareEveryFloat() {
  const uint32_t kBlock = 1u << 16, kBlocks = 1u << 16;
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  const wyrl::TanhFunction reference = wyrl::TanhFunctionOf(TanhKernel::Scalar);
  std::atomic<uint32_t> next{0};
  std::vector<std::vector<Differences>> found(threads, std::vector<Differences>(kNumKernels));
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) {
    team.emplace_back([&, t] {
      std::vector<float> in(kBlock), want(kBlock), got(kBlock);
      for (uint32_t block; (block = next++) < kBlocks;) {
        for (uint32_t i = 0; i < kBlock; ++i) {
          const uint32_t bits = block * kBlock + i;
          std::memcpy(&in[i], &bits, sizeof bits);
        }
        reference(in.data(), want.data(), kBlock);
        for (int k = 0; k < kNumKernels; ++k) {
          if (!wyrl::TanhKernelRuns(kKernels[k].kernel)) continue;
          wyrl::TanhFunctionOf(kKernels[k].kernel)(in.data(), got.data(), kBlock);
          if (std::memcmp(want.data(), got.data(), sizeof(float) * kBlock) == 0) continue;
          Differences& d = found[t][k];
          for (uint32_t i = 0; i < kBlock; ++i) {
            if (std::memcmp(&want[i], &got[i], sizeof(float)) == 0) continue;
            ++d.count;
            if (d.first.size() < 5) d.first.push_back(block * kBlock + i);
          }
        }
      }
    });
  }
  for (std::thread& member : team) member.join();
  std::vector<Differences> all(kNumKernels);
  for (const std::vector<Differences>& own : found)
    for (int k = 0; k < kNumKernels; ++k) {
      all[k].count += own[k].count;
      all[k].first.insert(all[k].first.end(), own[k].first.begin(), own[k].first.end());
    }
  return all;
}

std::string Describe(const Differences& d) {
  std::string text = std::to_string(d.count) + " floats differ, among them the bits";
  char hex[16];
  for (uint32_t bits : d.first) {
    std::snprintf(hex, sizeof hex, " %08x", bits);
    text += hex;
  }
  return text;
}

// The vector kernels equal the reference everywhere. So does the GNU C
// library up to 2.36, whose tanhf the reference follows; any other C
// library may differ, but then the check before first use must have found
// it and chosen the library's own tanhf (with the GNU C library), or the
// reference is used regardless (elsewhere).
TEST(TanhExhaustive, EveryFloat) {
  const std::vector<Differences> found = CompareEveryFloat();
  for (int k = 0; k < kNumKernels; ++k) {
    SCOPED_TRACE(kKernels[k].name);
    if (!wyrl::TanhKernelRuns(kKernels[k].kernel)) {
      std::printf("The %s kernel does not run here.\n", kKernels[k].name);
      continue;
    }
    if (kKernels[k].kernel != TanhKernel::Library) {
      EXPECT_EQ(found[k].count, 0u) << Describe(found[k]);
      continue;
    }
#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ <= 36
    EXPECT_EQ(found[k].count, 0u) << Describe(found[k]);
#endif
#if defined(__GLIBC__)
    if (found[k].count > 0) {
      EXPECT_EQ(wyrl::ChosenTanhKernel(), TanhKernel::Library) << Describe(found[k]);
    }
#endif
  }
}

}  // namespace
