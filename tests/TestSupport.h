// Helpers shared by the test suites: exact comparison of floats and the
// plain scalar dot products that the kernels must match bit for bit.
#ifndef WYRL_TEST_SUPPORT_H
#define WYRL_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>

#include "Utils.h"

namespace wyrl_test {

inline uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Dot product in the kernels' fixed order of additions, one operation at a
// time: four partial sums over blocks of four, ((s0+s1)+s2)+s3, then the
// tail one by one.
inline float ScalarDot(const float* x, const float* y, int n) {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) s[k] = s[k] + x[i + k] * y[i + k];
  float total = ((s[0] + s[1]) + s[2]) + s[3];
  for (; i < n; ++i) total = total + x[i] * y[i];
  return total;
}

// The same over the stored entries of a sparse point.
inline float ScalarSparseDot(const SparseRow& x, const float* w) {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int j = 0;
  for (; j + 4 <= x.nnz; j += 4)
    for (int k = 0; k < 4; ++k) s[k] = s[k] + x.values[j + k] * w[x.indices[j + k]];
  float total = ((s[0] + s[1]) + s[2]) + s[3];
  for (; j < x.nnz; ++j) total = total + x.values[j] * w[x.indices[j]];
  return total;
}

}  // namespace wyrl_test

#endif  // WYRL_TEST_SUPPORT_H
