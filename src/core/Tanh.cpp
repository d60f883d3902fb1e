// The core's hyperbolic tangent (see Tanh.h). Out of line, as the C
// library's is: inlined into the solver's and the evaluator's loops it makes
// them slower, not faster.
#include "Tanh.h"

#include <cstdint>
#include <cstring>

namespace wyrl {

namespace {

uint32_t Word(float x) {
  uint32_t w;
  std::memcpy(&w, &x, sizeof w);
  return w;
}

float FromWord(uint32_t w) {
  float x;
  std::memcpy(&x, &w, sizeof x);
  return x;
}

// exp(x) - 1 by fdlibm's expm1f for the arguments that Tanh passes, from
// -2 to 44 (so none of its overflow, infinity, NaN and below -27 ln2 cases):
// x = k ln2 + r with |r| <= ln2 / 2 (ln2 in two parts, the high one exact in
// products with k), a rational approximation on r with the rounding error c
// of the reduction carried along, then 2^k put back into the exponent.
float ExpM1(float x) {
  const float kHuge = 1.0e30f;
  const float kLn2Hi = 6.9313812256e-01f;     // 0x3f317180
  const float kLn2Lo = 9.0580006145e-06f;     // 0x3717f7d1
  const float kInvLn2 = 1.4426950216e+00f;    // 0x3fb8aa3b
  const float Q1 = -3.3333335072e-02f;        // 0xbd088889
  const float Q2 = 1.5873016091e-03f;         // 0x3ad00d01
  const float Q3 = -7.9365076090e-05f;        // 0xb8a670cd
  const float Q4 = 4.0082177293e-06f;         // 0x36867e54
  const float Q5 = -2.0109921195e-07f;        // 0xb457edbb

  uint32_t hx = Word(x);
  const bool negative = (hx & 0x80000000u) != 0;
  hx &= 0x7fffffffu;
  float hi, lo, c = 0.0f;
  int k;
  if (hx > 0x3eb17218u) {  // |x| > ln2 / 2
    if (hx < 0x3f851592u) {  // and |x| < 3 ln2 / 2
      if (!negative) {
        hi = x - kLn2Hi;
        lo = kLn2Lo;
        k = 1;
      } else {
        hi = x + kLn2Hi;
        lo = -kLn2Lo;
        k = -1;
      }
    } else {
      k = static_cast<int>(kInvLn2 * x + (negative ? -0.5f : 0.5f));
      const float t = static_cast<float>(k);
      hi = x - t * kLn2Hi;
      lo = t * kLn2Lo;
    }
    x = hi - lo;
    c = (hi - x) - lo;
  } else if (hx < 0x33000000u) {  // |x| < 2^-25: x itself
    const float t = kHuge + x;
    return x - (t - (kHuge + x));
  } else {
    k = 0;
  }

  const float hfx = 0.5f * x;
  const float hxs = x * hfx;
  const float r1 = 1.0f + hxs * (Q1 + hxs * (Q2 + hxs * (Q3 + hxs * (Q4 + hxs * Q5))));
  float t = 3.0f - r1 * hfx;
  float e = hxs * ((r1 - t) / (6.0f - x * t));
  if (k == 0) return x - (x * e - hxs);
  e = x * (e - c) - c;
  e -= hxs;
  if (k == -1) return 0.5f * (x - e) - 0.5f;
  if (k == 1) {
    if (x < -0.25f) return -2.0f * (e - (x + 0.5f));
    return 1.0f + 2.0f * (x - e);
  }
  float y;
  if (k <= -2 || k > 56) {  // exp(x) - 1 is exp(x) to within rounding
    y = 1.0f - (e - x);
    y = FromWord(Word(y) + (static_cast<uint32_t>(k) << 23));  // k <= 63 here
    return y - 1.0f;
  }
  if (k < 23) {
    t = FromWord(0x3f800000u - (0x1000000u >> k));  // 1 - 2^-k
    y = t - (e - x);
  } else {
    t = FromWord(static_cast<uint32_t>(0x7f - k) << 23);  // 2^-k
    y = x - (e + t);
    y += 1.0f;
  }
  return FromWord(Word(y) + (static_cast<uint32_t>(k) << 23));
}

}  // namespace

__attribute__((noinline)) // tanh(x) = 1 - 2 / (expm1(2|x|) + 2) for |x| >= 1 and
// -expm1(-2|x|) / (expm1(-2|x|) + 2) below, with the sign of x.
float Tanh(float x) {
  const uint32_t jx = Word(x);
  const uint32_t ix = jx & 0x7fffffffu;
  const bool negative = (jx & 0x80000000u) != 0;
  if (ix >= 0x7f800000u) return negative ? 1.0f / x - 1.0f : 1.0f / x + 1.0f;  // inf, NaN
  float z;
  if (ix < 0x41b00000u) {  // |x| < 22
    if (ix == 0) return x;  // +-0
    if (ix < 0x24000000u) return x * (1.0f + x);  // |x| < 2^-55
    const float ax = FromWord(ix);
    if (ix >= 0x3f800000u) {  // |x| >= 1
      const float t = ExpM1(2.0f * ax);
      z = 1.0f - 2.0f / (t + 2.0f);
    } else {
      const float t = ExpM1(-2.0f * ax);
      z = -t / (t + 2.0f);
    }
  } else {
    z = 1.0f - 1.0e-30f;  // 1 with the inexact flag
  }
  return negative ? -z : z;
}

}  // namespace wyrl
