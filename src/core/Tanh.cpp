// The core's hyperbolic tangent (see Tanh.h): the reference, the vector
// kernels that take its steps lane by lane, and the check that chooses
// between them.
#include "Tanh.h"
#include "Kernels.h"
#include "Timing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__SSE2__))
#define WYRL_TANH_VECTORS 1
// Eight and sixteen lanes need the stack aligned to 32 and 64 bytes wherever
// the compiler keeps one; GCC does not ensure that under the 64-bit Windows
// calling convention, so those kernels are left out there.
#if !defined(_WIN32)
#define WYRL_TANH_EIGHT_WIDE 1
#endif
#endif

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

// The constants of the C library's expm1f and tanhf, the same for the
// reference and the kernels.
const float kHuge = 1.0e30f;
const float kTiny = 1.0e-30f;
const float kLn2Hi = 0x1.62e3p-1f;         // 6.9313812256e-01, 0x3f317180
const float kLn2Lo = 0x1.2fefa2p-17f;      // 9.0580006145e-06, 0x3717f7d1
const float kInvLn2 = 0x1.715476p+0f;      // 1.4426950216e+00, 0x3fb8aa3b
const float kHalfLn2 = 0x1.62e43p-2f;      // the first bound of the reduction, 0x3eb17218
const float Q1 = -3.3333335072e-02f;       // 0xbd088889
const float Q2 = 1.5873016091e-03f;        // 0x3ad00d01
const float Q3 = -7.9365076090e-05f;       // 0xb8a670cd
const float Q4 = 4.0082177293e-06f;        // 0x36867e54
const float Q5 = -2.0109921195e-07f;       // 0xb457edbb

// exp(x) - 1 by fdlibm's expm1f for the arguments that ScalarTanh passes,
// from -2 to 44 (so none of its overflow, infinity, NaN and below -27 ln2
// cases): x = k ln2 + r with |r| <= ln2 / 2 (ln2 in two parts, the high one
// exact in products with k), a rational approximation on r with the
// rounding error c of the reduction carried along, then 2^k put back into
// the exponent.
float ExpM1(float x) {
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

void LibraryArray(const float* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}

void ScalarArray(const float* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = ScalarTanh(in[i]);
}

}  // namespace

// Out of line, as the C library's is: inlined into the solver's and the
// evaluator's loops it made them slower, not faster.
// tanh(x) = 1 - 2 / (expm1(2|x|) + 2) for |x| >= 1 and
// -expm1(-2|x|) / (expm1(-2|x|) + 2) below, with the sign of x.
__attribute__((noinline)) float ScalarTanh(float x) {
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
    z = 1.0f - kTiny;  // 1 with the inexact flag
  }
  return negative ? -z : z;
}

namespace {

#if WYRL_TANH_VECTORS

// The kernels are ScalarTanh and ExpM1 taken lane by lane: every operation
// of the scalar code is done on every lane, in the same order and in single
// precision, and each branch becomes a selection between the lanes'
// results. Nothing is fused or reordered (the build keeps
// -ffp-contract=off), so each lane rounds as the scalar code does. They are
// written once, in GCC's generic vectors, for any number of lanes; the
// compiler maps the four-lane instance onto SSE2 and, inside functions
// compiled for AVX2 and for AVX-512 alone, the eight-lane one onto AVX2 and
// the sixteen-lane one onto AVX-512.
#define WYRL_ALWAYS_INLINE inline __attribute__((always_inline))

// N lanes of floats and of their bits.
template <int N>
struct Lanes {
  typedef float F __attribute__((vector_size(4 * N)));
  typedef int32_t I __attribute__((vector_size(4 * N)));
  typedef uint32_t U __attribute__((vector_size(4 * N)));
};

// The kernels work on M vectors of N lanes at once. The M are independent:
// each step is taken for all of them before the next step, so that the
// processor works on M chains of dependent operations side by side where
// one would leave it waiting for each result.

// ExpM1 of each lane of y[m], for the arguments that ScalarTanh passes:
// y = 2|x| with 1 <= |x| < 22, or y = -2|x| with |x| < 1. So y is below 44,
// where ExpM1 neither overflows nor returns early for a large argument,
// and the reduction by k = +1 (0.5 ln2 < y < 1.5 ln2) is never reached.
// ay[m] is |y[m]| and negative[m] the lanes where y < 0. What a lane
// outside those ranges gets does not matter; the tangent does not use it.
// The scalar code's tests of the bits of |y| against bounds are the same
// tests on |y| as a float (for floats of one sign the two orders agree),
// and its tests of k the same on k as a float.
template <int N, int M>
WYRL_ALWAYS_INLINE void ExpM1Lanes(const typename Lanes<N>::F (&y)[M],
                                   const typename Lanes<N>::F (&ay)[M],
                                   const typename Lanes<N>::I (&negative)[M],
                                   typename Lanes<N>::F (&result)[M]) {
  typedef typename Lanes<N>::F F;
  typedef typename Lanes<N>::I I;
  typedef typename Lanes<N>::U U;
  const F one = F{} + 1.0f;

  // Argument reduction: y = k ln2 + r with |r| <= 0.5 ln2, k = 0 when |y|
  // is that small already. The scalar code takes k = -1 with hi = y + ln2_hi
  // and lo = -ln2_lo when -1.5 ln2 < y < -0.5 ln2, and k = invln2 y - 1/2
  // (truncated) with hi = y - k ln2_hi and lo = k ln2_lo below: the latter
  // is -1 all through that range too (every float in it was tried), and
  // gives those hi and lo with k = -1. k = 0 leaves y as it is, and so does
  // the general step with k = 0 (y - 0 and y - 0 again; c is then 0 and not
  // used). Lanes that the tangent does not use convert 0, so that no
  // conversion is out of range; the others truncate, as the scalar
  // conversion does.
  I k[M];
  F t[M], hi[M], lo[M], r[M], c[M];
  for (int m = 0; m < M; ++m) {
    const F half = negative[m] ? F{} - 0.5f : F{} + 0.5f;
    const F yk = ay[m] < 44.0f ? y[m] : F{};
    k[m] = (ay[m] > kHalfLn2) & __builtin_convertvector(kInvLn2 * yk + half, I);
  }
  for (int m = 0; m < M; ++m) t[m] = __builtin_convertvector(k[m], F);
  for (int m = 0; m < M; ++m) {
    hi[m] = y[m] - t[m] * kLn2Hi;  // t * ln2_hi is exact here
    lo[m] = t[m] * kLn2Lo;
  }
  for (int m = 0; m < M; ++m) r[m] = hi[m] - lo[m];
  for (int m = 0; m < M; ++m) c[m] = (hi[m] - r[m]) - lo[m];

  // r is now in the primary range.
  F hfx[M], hxs[M], r1[M], t3[M], e[M], whenZero[M];
  for (int m = 0; m < M; ++m) hfx[m] = 0.5f * r[m];
  for (int m = 0; m < M; ++m) hxs[m] = r[m] * hfx[m];
  for (int m = 0; m < M; ++m)
    r1[m] = 1.0f + hxs[m] * (Q1 + hxs[m] * (Q2 + hxs[m] * (Q3 + hxs[m] * (Q4 + hxs[m] * Q5))));
  for (int m = 0; m < M; ++m) t3[m] = 3.0f - r1[m] * hfx[m];
  for (int m = 0; m < M; ++m) e[m] = hxs[m] * ((r1[m] - t3[m]) / (6.0f - r[m] * t3[m]));
  for (int m = 0; m < M; ++m) whenZero[m] = r[m] - (r[m] * e[m] - hxs[m]);  // k = 0, c is 0
  for (int m = 0; m < M; ++m) e[m] = (r[m] * (e[m] - c[m]) - c[m]);
  for (int m = 0; m < M; ++m) e[m] -= hxs[m];

  // The other k: a result near 1 - 2^-k (k from 2 to 22), or near 2^-k (k
  // from 23 to 56), or, for k <= -2 or k > 56, exp(y) itself, with k then
  // added to its exponent. 2^-k as a float is exact for these k, and so
  // is 1 - 2^-k, the scalar code's 0x3f800000 - (0x1000000 >> k); the
  // bits of 2^-k, (0x7f - k) << 23, are those of 1 less k << 23.
  for (int m = 0; m < M; ++m) {
    const F whenMinusOne = 0.5f * (r[m] - e[m]) - 0.5f;
    const U scale = reinterpret_cast<U>(k[m]) << 23;
    const F twoToMinusK = reinterpret_cast<F>(reinterpret_cast<U>(one) - scale);
    const F whole =
        reinterpret_cast<F>(reinterpret_cast<U>(1.0f - (e[m] - r[m])) + scale) - 1.0f;
    const F nearOne =
        reinterpret_cast<F>(reinterpret_cast<U>((1.0f - twoToMinusK) - (e[m] - r[m])) + scale);
    F small = r[m] - (e[m] + twoToMinusK);
    small += 1.0f;
    small = reinterpret_cast<F>(reinterpret_cast<U>(small) + scale);
    result[m] = t[m] < 23.0f ? nearOne : small;
    result[m] = ((t[m] <= -2.0f) | (t[m] > 56.0f)) ? whole : result[m];
    result[m] = t[m] == -1.0f ? whenMinusOne : result[m];
  }
  // k = 0: whenZero. The scalar code returns y itself for |y| < 2^-25,
  // as y - ((huge + y) - (huge + y)); whenZero is y there as well: it is
  // y + y^2/2 rounded, and y^2/2 is below a quarter of y's last place.
  for (int m = 0; m < M; ++m) result[m] = t[m] == 0.0f ? whenZero[m] : result[m];
}

// ScalarTanh of each lane of x[m], into z, which must not be x.
template <int N, int M>
WYRL_ALWAYS_INLINE void TanhLanes(const typename Lanes<N>::F (&x)[M],
                                  typename Lanes<N>::F (&z)[M]) {
  typedef typename Lanes<N>::F F;
  typedef typename Lanes<N>::I I;
  const I signBit = reinterpret_cast<I>(-F{});

  // |x| < 22: from ExpM1 of 2|x| when |x| >= 1, of -2|x| below. Negating
  // a float (-2|x| is -(2|x|), -z) flips its sign bit.
  F ax[M], twoAx[M], y[M], t[M];
  I below[M];
  for (int m = 0; m < M; ++m) ax[m] = reinterpret_cast<F>(reinterpret_cast<I>(x[m]) & ~signBit);
  for (int m = 0; m < M; ++m) {
    below[m] = ax[m] < 1.0f;
    twoAx[m] = 2.0f * ax[m];
  }
  for (int m = 0; m < M; ++m)
    y[m] = reinterpret_cast<F>(reinterpret_cast<I>(twoAx[m]) | (below[m] & signBit));
  ExpM1Lanes<N, M>(y, twoAx, below, t);
  for (int m = 0; m < M; ++m) z[m] = (below[m] ? -t[m] : F{} + 2.0f) / (t[m] + 2.0f);
  for (int m = 0; m < M; ++m) {
    z[m] = below[m] ? z[m] : 1.0f - z[m];
    // |x| >= 22: 1 - tiny, which is 1.
    z[m] = ax[m] < 22.0f ? z[m] : F{} + (1.0f - kTiny);
    z[m] = reinterpret_cast<F>(reinterpret_cast<I>(z[m]) ^ (reinterpret_cast<I>(x[m]) & signBit));
    // The scalar code's other cases give what the lanes hold already, or
    // x + x:
    // - |x| < 2^-55 and +-0 return x * (1 + x), or x, which is x; the steps
    //   above give x for |x| < 2^-26: ExpM1 returns y = -2|x| (see
    //   ExpM1Lanes), and 2|x| / (2 - 2|x|) rounds to |x|, 2 - 2|x| rounding
    //   to 2;
    // - infinity and NaN return 1/x + 1 or 1/x - 1 by the sign: +-1 for
    //   +-infinity, as for |x| >= 22, and for a NaN the NaN made quiet,
    //   which is what x + x returns, without a division.
    z[m] = x[m] != x[m] ? x[m] + x[m] : z[m];
  }
}

// K blocks of N lanes side by side, the first of them at in + at and the
// others each N values on, except that none goes beyond lastAt, and the
// block there is last, loaded already.
template <int N, int K>
WYRL_ALWAYS_INLINE void TanhBlocks(const float* in, float* out, int at, int lastAt,
                                   const typename Lanes<N>::F& last) {
  typename Lanes<N>::F x[K], z[K];
  int from[K];
  for (int m = 0; m < K; ++m) {
    from[m] = std::min(at + m * N, lastAt);
    if (from[m] == lastAt) {
      x[m] = last;
    } else {
      std::memcpy(&x[m], in + from[m], sizeof x[m]);
    }
  }
  TanhLanes<N, K>(x, z);
  for (int m = 0; m < K; ++m) std::memcpy(out + from[m], &z[m], sizeof z[m]);
}

// Values in blocks of N lanes: block j holds the values j N .. j N + N - 1,
// and the last block the last N values, overlapping the one before when n
// is not a multiple of N (the values they share come out the same twice).
// The blocks go kGroup at a time, and those left over at the end together.
// The last block's values are loaded first, before any result can
// overwrite them (in and out may be the same array). Fewer than N values
// take blocks of four lanes; fewer than four, a block put together from
// them.
const int kGroup = 3;

template <int N>
WYRL_ALWAYS_INLINE void VectorArray(const float* in, float* out, int n) {
  if (n < N) {
    if constexpr (N > 4) {
      if (n >= 4) return VectorArray<4>(in, out, n);
    }
    if (n > 0) {
      const typename Lanes<4>::F x[1] = {{in[0], n > 1 ? in[1] : 0.0f, n > 2 ? in[2] : 0.0f, 0.0f}};
      typename Lanes<4>::F z[1];
      TanhLanes<4, 1>(x, z);
      for (int i = 0; i < n; ++i) out[i] = z[0][i];
    }
    return;
  }
  const int blocks = (n + N - 1) / N, lastAt = n - N;
  typename Lanes<N>::F last;
  std::memcpy(&last, in + lastAt, sizeof last);
  int j = 0;
  for (; j + kGroup <= blocks; j += kGroup) TanhBlocks<N, kGroup>(in, out, j * N, lastAt, last);
  static_assert(kGroup == 3, "the blocks left over are one or two");
  if (blocks - j == 2) TanhBlocks<N, 2>(in, out, j * N, lastAt, last);
  if (blocks - j == 1) TanhBlocks<N, 1>(in, out, j * N, lastAt, last);
}

void FourWideArray(const float* in, float* out, int n) { VectorArray<4>(in, out, n); }

#if WYRL_TANH_EIGHT_WIDE
__attribute__((target("avx2"))) void EightWideArray(const float* in, float* out, int n) {
  VectorArray<8>(in, out, n);
}

__attribute__((target("avx512f,avx512vl"))) void SixteenWideArray(const float* in, float* out,
                                                                  int n) {
  VectorArray<16>(in, out, n);
}
#endif

#endif  // WYRL_TANH_VECTORS

// The inputs of the check: first kSpread of them over every sign and
// exponent, 2048 mantissas each, whose high 11 bits step through all their
// values and whose low 12 bits are mixed from the index; then the
// 2 * kAround floats of either sign around each point where the kernels
// change branch.
const uint32_t kSpread = 1u << 20;
const uint32_t kAround = 24;

// Those points, as the bits of |x|: zero (with the smallest subnormals and,
// below it, the largest NaNs), the bounds on |x| (infinity, 22, 1, 2^-55),
// the quiet NaN, the bounds on |y| = 2|x| in ExpM1 (0.5 ln2, 1.5 ln2 and
// 2^-25, so |x| at half of each), and the arguments where the reduction's
// k changes, 2|x| / ln2 + 1/2 an integer m (k goes from m - 1 to m).
std::vector<uint32_t> BranchPoints() {
  std::vector<uint32_t> points = {0x00000000, 0x7f800000, 0x41b00000, 0x3f800000, 0x24000000,
                                  0x7fc00000, 0x3e317218, 0x3f051592, 0x32800000};
  for (int m = 3; m <= 64; ++m)
    points.push_back(Word(static_cast<float>((m - 0.5) / (2.0 * 1.4426950216))));
  return points;
}

uint32_t CheckInput(uint32_t index, const std::vector<uint32_t>& points) {
  if (index < kSpread) {
    const uint32_t high = index >> 11, j = index & 2047;  // sign and exponent, mantissa step
    const uint32_t low = ((j * 0x9E3779B1u) ^ (high * 0x85EBCA77u)) >> 20;
    return (high << 23) | (j << 12) | low;
  }
  index -= kSpread;
  const uint32_t sign = (index & 1) << 31;
  index >>= 1;
  const uint32_t point = points[index / (2 * kAround)];
  return sign | ((point + index % (2 * kAround) - kAround) & 0x7fffffff);
}

}  // namespace

// With the GNU C library the vector kernels are compared with the library's
// tanhf directly, which is half the work of comparing them with the
// reference and the reference with the library, and chooses the same: equal
// to the library on the check's inputs, they equal the reference there as
// long as the reference equals the library; and if the library differs
// from the reference (a later version), it differs from them, and the
// library's own is used.
TanhKernel ChooseTanhKernel([[maybe_unused]] TanhFunction library) {
#if defined(__GLIBC__)
  const TanhFunction reference = library;
  const TanhKernel otherwise = TanhKernel::Library;
#else
  const TanhFunction reference = ScalarArray;
  const TanhKernel otherwise = TanhKernel::Scalar;
#endif
  // Sixteen lanes only when asked for (KernelLanes in Kernels.h): on the
  // processors measured they were no faster than eight.
  const struct {
    TanhKernel kernel;
    int lanes;
  } vectors[] = {
      {TanhKernel::SixteenWide, 16}, {TanhKernel::EightWide, 8}, {TanhKernel::FourWide, 4}};
  for (const auto& v : vectors)
    if (v.lanes <= KernelLanes<kTanhLanes>() && TanhKernelRuns(v.kernel) &&
        TanhAgrees(TanhFunctionOf(v.kernel), reference))
      return v.kernel;
  return otherwise;
}

TanhKernel ChosenTanhKernel() {
  static const TanhKernel chosen = ChooseTanhKernel(LibraryArray);
  return chosen;
}

void Tanh(const float* in, float* out, int n) {
  static const TanhFunction chosen = TanhFunctionOf(ChosenTanhKernel());
  chosen(in, out, n);
}

bool TanhKernelRuns(TanhKernel kernel) {
  switch (kernel) {
    case TanhKernel::Library:
    case TanhKernel::Scalar:
      return true;
    case TanhKernel::FourWide:
#if WYRL_TANH_VECTORS
      return true;
#else
      return false;
#endif
    case TanhKernel::EightWide:
#if WYRL_TANH_EIGHT_WIDE
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case TanhKernel::SixteenWide:
#if WYRL_TANH_EIGHT_WIDE
      return KernelLanesAvailable() >= 16;
#else
      return false;
#endif
  }
  return false;
}

TanhFunction TanhFunctionOf(TanhKernel kernel) {
  switch (kernel) {
    case TanhKernel::Library:
      return LibraryArray;
#if WYRL_TANH_VECTORS
    case TanhKernel::FourWide:
      return FourWideArray;
#endif
#if WYRL_TANH_EIGHT_WIDE
    case TanhKernel::EightWide:
      return EightWideArray;
    case TanhKernel::SixteenWide:
      return SixteenWideArray;
#endif
    default:
      return ScalarArray;
  }
}

bool TanhAgrees(TanhFunction candidate, TanhFunction reference) {
  const std::vector<uint32_t> points = BranchPoints();
  const uint32_t total = kSpread + static_cast<uint32_t>(points.size()) * 4 * kAround;
  const int kBlock = 4096;
  std::vector<float> in(kBlock), want(kBlock), got(kBlock);
  for (uint32_t first = 0; first < total; first += kBlock) {
    const int count = static_cast<int>(std::min<uint32_t>(kBlock, total - first));
    for (int i = 0; i < count; ++i) in[i] = FromWord(CheckInput(first + i, points));
    reference(in.data(), want.data(), count);
    candidate(in.data(), got.data(), count);
    if (std::memcmp(want.data(), got.data(), sizeof(float) * count) != 0) return false;
  }
  return true;
}

void PrepareKernels() { ChosenTanhKernel(); }

}  // namespace wyrl
