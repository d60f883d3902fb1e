// Vector kernels: every multiply and add that training and prediction do on
// points passes through here. The order of additions is part of the contract
// (it decides the last bits of every model), so each dot product keeps four
// partial sums s0..s3 over blocks of four elements, combines them as
// ((s0 + s1) + s2) + s3 and then adds the remaining n mod 4 products one at a
// time. No fused multiply-add: the build compiles with -ffp-contract=off.
//
// The *Rows variants take several rows against one point in a single pass.
// Each row keeps its own four partial sums, so every result is bit-identical
// to DotProduct of that row, but the independent add chains overlap. The
// sparse kernels take the sparse build's point, SparseRow (Records.h).
#ifndef WYRL_KERNELS_H
#define WYRL_KERNELS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Records.h"

#if defined(__SSE__) || defined(_M_X64) || defined(_M_AMD64)
#include <xmmintrin.h>
#define WYRL_HAVE_SSE 1
// Eight-lane kernels (row updates, dot products with rows laid out two by
// two) for processors with AVX2, and sixteen-lane ones for processors with
// AVX-512, compiled for those functions alone; not under the 64-bit Windows
// calling convention, for which GCC does not align the stack to 32- and
// 64-byte vectors.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(_WIN32)
#include <immintrin.h>
#define WYRL_EIGHT_WIDE_KERNELS 1
#else
#define WYRL_EIGHT_WIDE_KERNELS 0
#endif
#else
#define WYRL_HAVE_SSE 0
#define WYRL_EIGHT_WIDE_KERNELS 0
#endif

namespace wyrl {

namespace detail {

// Lanes of a four-wide accumulator, combined in the fixed order.
inline float CombineLanes(const float s[4]) { return ((s[0] + s[1]) + s[2]) + s[3]; }

// Element j of a dense point of n values held at x; with ImpliedOne, x holds
// elements 0 .. n-2 only and element n-1 is 1.
template <bool ImpliedOne>
inline float ElementAt(const float* x, int j, int n) {
  return ImpliedOne && j == n - 1 ? 1.0f : x[j];
}

#if WYRL_HAVE_SSE
inline float CombineLanes(__m128 v) {
  float s[4];
  _mm_storeu_ps(s, v);
  return CombineLanes(s);
}

// Lane g of the result is CombineLanes(a_g): the four accumulators are
// transposed so that one vector add combines the same lanes of all four.
inline __m128 CombineLanes4(__m128 a0, __m128 a1, __m128 a2, __m128 a3) {
  _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
  return _mm_add_ps(_mm_add_ps(_mm_add_ps(a0, a1), a2), a3);
}

// Up to four dot products of x with rows[0..G-1] finished together: the
// lanes of each accumulator combined, then the products of entries i .. n-1
// added one at a time, lane g for row g. Entry j of x pairs with element j
// of the rows, or with element ix[j] when Indexed (a sparse point). With
// ImpliedOne, x is a dense point whose element n-1 is an implied 1.
template <int G, bool Indexed, bool ImpliedOne>
inline void FinishDots(const float* x, const int* ix, const float* const* rows, int i, int n,
                       const __m128* acc, float* out) {
  static_assert(G >= 1 && G <= 4, "one to four rows");
  static_assert(!(Indexed && ImpliedOne), "an implied 1 ends dense points only");
  if constexpr (G == 1) {
    // One row: through memory, which leaves the vector units to the products.
    float total = CombineLanes(acc[0]);
    for (int j = i; j < n; ++j)
      total += ElementAt<ImpliedOne>(x, j, n) * rows[0][Indexed ? ix[j] : j];
    out[0] = total;
  } else {
    // Rows and accumulators beyond G are zeros; k % G only keeps the index
    // of the branch not taken in range.
    const __m128 zero = _mm_setzero_ps();
    __m128 total = CombineLanes4(acc[0], acc[1], G > 2 ? acc[2 % G] : zero,
                                 G > 3 ? acc[3 % G] : zero);
    for (int j = i; j < n; ++j) {
      const int e = Indexed ? ix[j] : j;
      const __m128 w = _mm_setr_ps(rows[0][e], rows[1][e], G > 2 ? rows[2 % G][e] : 0.0f,
                                   G > 3 ? rows[3 % G][e] : 0.0f);
      total = _mm_add_ps(total, _mm_mul_ps(_mm_set1_ps(ElementAt<ImpliedOne>(x, j, n)), w));
    }
    if constexpr (G == 4) {
      _mm_storeu_ps(out, total);
    } else {
      float lanes[4];
      _mm_storeu_ps(lanes, total);
      for (int g = 0; g < G; ++g) out[g] = lanes[g];
    }
  }
}

// FinishDots for G rows, four at a time.
template <int G, bool Indexed, bool ImpliedOne>
inline void FinishAllDots(const float* x, const int* ix, const float* const* rows, int i, int n,
                          const __m128* acc, float* out) {
  int g = 0;
  if constexpr (G >= 4)
    for (; g + 4 <= G; g += 4)
      FinishDots<4, Indexed, ImpliedOne>(x, ix, rows + g, i, n, acc + g, out + g);
  if constexpr (G % 4 != 0)
    FinishDots<G % 4, Indexed, ImpliedOne>(x, ix, rows + g, i, n, acc + g, out + g);
}

// G dot products of the dense point x of n values with rows[0..G-1],
// four-wide. With ImpliedOne, x holds n - 1 values and element n-1 is 1,
// multiplied and added where a stored 1 would be: in the last block of four
// when n is a multiple of four, otherwise in the tail.
template <int G, bool ImpliedOne = false>
inline void DenseDots(const float* x, const float* const* rows, int n, float* out) {
  __m128 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm_setzero_ps();
  const auto add = [&](__m128 xv, int i) {
    for (int g = 0; g < G; ++g)
      acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(xv, _mm_loadu_ps(rows[g] + i)));
  };
  const int stored = ImpliedOne ? n - 1 : n;
  int i = 0;
  for (; i + 4 <= stored; i += 4) add(_mm_loadu_ps(x + i), i);
  if (ImpliedOne && i + 4 == n) {
    add(_mm_setr_ps(x[i], x[i + 1], x[i + 2], 1.0f), i);
    i += 4;
  }
  FinishAllDots<G, false, ImpliedOne>(x, nullptr, rows, i, n, acc, out);
}

// G dot products of the sparse point x with dense rows, four entries a step.
template <int G>
inline void SparseDots(const SparseRow& x, const float* const* rows, float* out) {
  __m128 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm_setzero_ps();
  const int nnz = x.nnz;
  const float* v = x.values;
  const int* ix = x.indices;
  int j = 0;
  for (; j + 4 <= nnz; j += 4) {
    const __m128 xv = _mm_loadu_ps(v + j);
    const int i0 = ix[j], i1 = ix[j + 1], i2 = ix[j + 2], i3 = ix[j + 3];
    for (int g = 0; g < G; ++g) {
      const float* w = rows[g];
      acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(xv, _mm_set_ps(w[i3], w[i2], w[i1], w[i0])));
    }
  }
  FinishAllDots<G, true, false>(v, ix, rows, j, nnz, acc, out);
}
#else
template <int G, bool ImpliedOne = false>
inline void DenseDots(const float* x, const float* const* rows, int n, float* out) {
  float acc[G][4] = {};
  int i = 0;
  for (; i + 4 <= n; i += 4)
    for (int g = 0; g < G; ++g)
      for (int k = 0; k < 4; ++k) acc[g][k] += ElementAt<ImpliedOne>(x, i + k, n) * rows[g][i + k];
  for (int g = 0; g < G; ++g) {
    float total = CombineLanes(acc[g]);
    for (int j = i; j < n; ++j) total += ElementAt<ImpliedOne>(x, j, n) * rows[g][j];
    out[g] = total;
  }
}

template <int G>
inline void SparseDots(const SparseRow& x, const float* const* rows, float* out) {
  float acc[G][4] = {};
  int j = 0;
  for (; j + 4 <= x.nnz; j += 4)
    for (int g = 0; g < G; ++g)
      for (int k = 0; k < 4; ++k) acc[g][k] += x.values[j + k] * rows[g][x.indices[j + k]];
  for (int g = 0; g < G; ++g) {
    float total = CombineLanes(acc[g]);
    for (int k = j; k < x.nnz; ++k) total += x.values[k] * rows[g][x.indices[k]];
    out[g] = total;
  }
}
#endif

}  // namespace detail

// Asks for the cache line holding address to be fetched ahead of its use.
inline void CachePrefetch(const void* address) {
#if WYRL_HAVE_SSE
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

// Dot product of the first n elements of x and y.
inline float DotProduct(const float* x, const float* y, int n) {
  float out;
  detail::DenseDots<1>(x, &y, n, &out);
  return out;
}

// y[i] = x[i] * alpha + y[i] for i < n, each step rounded to single precision.
inline void AddScaled(const float* x, float* y, int n, float alpha) {
  int i = 0;
#if WYRL_HAVE_SSE
  const __m128 a = _mm_set1_ps(alpha);
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(y + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + i), a), _mm_loadu_ps(y + i)));
#endif
  for (; i < n; ++i) y[i] = x[i] * alpha + y[i];
}

// y[i] = x[i] * alpha for i < n; y may be x.
inline void ScaleVector(const float* x, float* y, int n, float alpha) {
  int i = 0;
#if WYRL_HAVE_SSE
  const __m128 a = _mm_set1_ps(alpha);
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(y + i, _mm_mul_ps(_mm_loadu_ps(x + i), a));
#endif
  for (; i < n; ++i) y[i] = x[i] * alpha;
}

// Dot product of the sparse point x with the dense row w. dim is not used:
// the work is proportional to x.nnz.
inline float SparseDotProduct(SparseRow x, const float* w, int /*dim*/) {
  float out;
  detail::SparseDots<1>(x, &w, &out);
  return out;
}

// y[idx] = value * alpha + y[idx] for every stored entry of x. The indices of
// a row are distinct, so the updates of one call are independent.
inline void SparseAddScaled(SparseRow x, float* y, int /*dim*/, float alpha) {
  const int nnz = x.nnz;
  const float* v = x.values;
  const int* ix = x.indices;
  for (int j = 0; j < nnz; ++j) y[ix[j]] = v[j] * alpha + y[ix[j]];
}

namespace detail {

// The elements offset .. offset + 4V + S - 1 of y, kept in registers while
// the count picked scaled points are added to them in turn.
template <int V, int S>
inline void AddScaledPointsBlock(const float* const* xs, const float* alphas, const int* picks,
                                 int count, float* y, int offset) {
#if WYRL_HAVE_SSE
  __m128 acc[V > 0 ? V : 1];
  float tail[S > 0 ? S : 1];
  for (int v = 0; v < V; ++v) acc[v] = _mm_loadu_ps(y + offset + 4 * v);
  for (int k = 0; k < S; ++k) tail[k] = y[offset + 4 * V + k];
  for (int c = 0; c < count; ++c) {
    const float* x = xs[picks[c]] + offset;
    const float alpha = alphas[picks[c]];
    const __m128 a = _mm_set1_ps(alpha);
    for (int v = 0; v < V; ++v) acc[v] = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + 4 * v), a), acc[v]);
    for (int k = 0; k < S; ++k) tail[k] = x[4 * V + k] * alpha + tail[k];
  }
  for (int v = 0; v < V; ++v) _mm_storeu_ps(y + offset + 4 * v, acc[v]);
  for (int k = 0; k < S; ++k) y[offset + 4 * V + k] = tail[k];
#else
  for (int j = offset; j < offset + 4 * V + S; ++j) {
    float t = y[j];
    for (int c = 0; c < count; ++c) t = xs[picks[c]][j] * alphas[picks[c]] + t;
    y[j] = t;
  }
#endif
}

// The last 4V + S elements, V = key / 4 and S = key % 4, key below 32.
template <int Key>
inline void AddScaledPointsRest(int key, const float* const* xs, const float* alphas,
                                const int* picks, int count, float* y, int offset) {
  if (key == Key)
    AddScaledPointsBlock<Key / 4, Key % 4>(xs, alphas, picks, count, y, offset);
  else if constexpr (Key > 1)
    AddScaledPointsRest<Key - 1>(key, xs, alphas, picks, count, y, offset);
}

#if WYRL_EIGHT_WIDE_KERNELS
// AddScaledPointsBlock on eight lanes: the elements offset .. offset + 8V +
// 4Q + S - 1 of y, in V registers of eight, Q of four and S single values.
// Each element gets the same product and sum as on four lanes.
template <int V, int Q, int S>
__attribute__((target("avx2"))) inline void AddScaledPointsBlock8(const float* const* xs,
                                                                  const float* alphas,
                                                                  const int* picks, int count,
                                                                  float* y, int offset) {
  __m256 acc[V > 0 ? V : 1];
  __m128 quad = _mm_setzero_ps();
  float tail[S > 0 ? S : 1];
  float* at = y + offset;
  for (int v = 0; v < V; ++v) acc[v] = _mm256_loadu_ps(at + 8 * v);
  if (Q) quad = _mm_loadu_ps(at + 8 * V);
  for (int k = 0; k < S; ++k) tail[k] = at[8 * V + 4 * Q + k];
  for (int c = 0; c < count; ++c) {
    const float* x = xs[picks[c]] + offset;
    const float alpha = alphas[picks[c]];
    const __m256 a = _mm256_set1_ps(alpha);
    for (int v = 0; v < V; ++v)
      acc[v] = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * v), a), acc[v]);
    if (Q) quad = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + 8 * V), _mm256_castps256_ps128(a)), quad);
    for (int k = 0; k < S; ++k) tail[k] = x[8 * V + 4 * Q + k] * alpha + tail[k];
  }
  for (int v = 0; v < V; ++v) _mm256_storeu_ps(at + 8 * v, acc[v]);
  if (Q) _mm_storeu_ps(at + 8 * V, quad);
  for (int k = 0; k < S; ++k) at[8 * V + 4 * Q + k] = tail[k];
}

// The last key elements, key below 40, on eight lanes.
template <int Key>
__attribute__((target("avx2"))) inline void AddScaledPointsRest8(int key, const float* const* xs,
                                                                 const float* alphas,
                                                                 const int* picks, int count,
                                                                 float* y, int offset) {
  if (key == Key)
    AddScaledPointsBlock8<Key / 8, (Key % 8) / 4, Key % 4>(xs, alphas, picks, count, y, offset);
  else if constexpr (Key > 1)
    AddScaledPointsRest8<Key - 1>(key, xs, alphas, picks, count, y, offset);
}

// AddScaledPointsBlock on sixteen lanes: the elements offset .. offset +
// 16(V - 1) + w - 1 of y in V registers, the last holding w of its lanes (1
// to 16), those that last names; its other lanes are neither read nor
// written. Each element gets the same product and sum as on four lanes.
template <int V>
__attribute__((target("avx512f,avx512vl"))) inline void AddScaledPointsBlock16(
    const float* const* xs, const float* alphas, const int* picks, int count, float* y,
    int offset, __mmask16 last) {
  static_assert(V >= 1, "at least the last register");
  __m512 acc[V];
  float* at = y + offset;
  for (int v = 0; v + 1 < V; ++v) acc[v] = _mm512_loadu_ps(at + 16 * v);
  acc[V - 1] = _mm512_maskz_loadu_ps(last, at + 16 * (V - 1));
  for (int c = 0; c < count; ++c) {
    const float* x = xs[picks[c]] + offset;
    const __m512 a = _mm512_set1_ps(alphas[picks[c]]);
    for (int v = 0; v + 1 < V; ++v)
      acc[v] = _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(x + 16 * v), a), acc[v]);
    acc[V - 1] = _mm512_add_ps(
        _mm512_mul_ps(_mm512_maskz_loadu_ps(last, x + 16 * (V - 1)), a), acc[V - 1]);
  }
  for (int v = 0; v + 1 < V; ++v) _mm512_storeu_ps(at + 16 * v, acc[v]);
  _mm512_mask_storeu_ps(at + 16 * (V - 1), last, acc[V - 1]);
}
#endif

}  // namespace detail

// AddScaledPoints (below) on four lanes.
inline void AddScaledPointsFourWide(const float* const* xs, const float* alphas,
                                    const int* picks, int count, float* y, int n) {
  if (count <= 0) return;
  int i = 0;
  for (; n - i >= 32; i += 16)
    detail::AddScaledPointsBlock<4, 0>(xs, alphas, picks, count, y, i);
  detail::AddScaledPointsRest<31>(n - i, xs, alphas, picks, count, y, i);
}

#if WYRL_EIGHT_WIDE_KERNELS
// AddScaledPoints on eight lanes, for processors with AVX2 only.
__attribute__((target("avx2"))) inline void AddScaledPointsEightWide(const float* const* xs,
                                                                     const float* alphas,
                                                                     const int* picks,
                                                                     int count, float* y, int n) {
  if (count <= 0) return;
  int i = 0;
  for (; n - i >= 40; i += 32)
    detail::AddScaledPointsBlock8<4, 0, 0>(xs, alphas, picks, count, y, i);
  detail::AddScaledPointsRest8<39>(n - i, xs, alphas, picks, count, y, i);
}
#endif

namespace detail {

// The widest kernels that this build has and this processor runs: 4, 8
// (AVX2) or 16 lanes (AVX-512 F and VL).
inline int ChooseLanesAvailable() {
#if WYRL_EIGHT_WIDE_KERNELS
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return 4;
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl")) return 8;
  return 16;
#else
  return 4;
#endif
}

// The lanes a kernel takes, given the widest available, the value of
// WYRL_VECTOR_LANES (null when unset) and the kernel's lanes by default.
inline int ChooseKernelLanes(int available, const char* asked, int byDefault) {
  int wanted = byDefault;
  if (asked && (std::strcmp(asked, "4") == 0 || std::strcmp(asked, "8") == 0 ||
                std::strcmp(asked, "16") == 0))
    wanted = std::atoi(asked);
  return wanted < available ? wanted : available;
}

}  // namespace detail

// The widest kernels in this build that this processor runs, asked once, in a
// function-local static, whose initialisation the language makes
// thread-safe.
inline int KernelLanesAvailable() {
  static const int lanes = detail::ChooseLanesAvailable();
  return lanes;
}

// The lanes that the row updates (AddScaledPoints), the dot products with
// paired rows and the tangent's array kernel (Tanh.cpp) take by default,
// where the processor has them. Sixteen lanes made the row updates faster
// at every length measured, but the dot products slower on short rows (at
// dim 21 by a quarter) and faster on long ones (by a tenth at dim 785; see
// bench/README.md), so those take sixteen lanes from kSixteenLaneDotsFrom
// elements on; the tangent was no faster on sixteen lanes than on eight.
constexpr int kRowUpdateLanes = 16;
constexpr int kShortDotLanes = 8;
constexpr int kSixteenLaneDotsFrom = 256;
constexpr int kTanhLanes = 8;

// The lanes of the kernels whose lanes by default are ByDefault: those, or
// fewer where the processor lacks them. The environment variable
// WYRL_VECTOR_LANES, 4, 8 or 16, read once, puts its value in place of
// ByDefault for every kernel, for the tests and benchmarks that compare
// them; any other value is ignored. Every choice gives the same bits: the
// lanes never change the order of any sum. Asked once per ByDefault, in a
// function-local static.
template <int ByDefault>
inline int KernelLanes() {
  static const int lanes = detail::ChooseKernelLanes(KernelLanesAvailable(),
                                                     std::getenv("WYRL_VECTOR_LANES"), ByDefault);
  return lanes;
}
inline int RowUpdateLanes() { return KernelLanes<kRowUpdateLanes>(); }
// The lanes of the dot products with paired rows of n elements.
inline int DotLanes(int n) {
  return n >= kSixteenLaneDotsFrom ? KernelLanes<16>() : KernelLanes<kShortDotLanes>();
}

// Whether the eight-lane kernels run (for the row updates and the dot
// products alike: all take at least eight lanes where any does).
inline bool EightWideKernelsRun() { return KernelLanes<kShortDotLanes>() >= 8; }

#if WYRL_EIGHT_WIDE_KERNELS
// AddScaledPoints on sixteen lanes, for processors with AVX-512 only: blocks
// of 64 elements, then the last 1 to 64 in as many registers as they fill,
// the last of them masked.
__attribute__((target("avx512f,avx512vl"))) inline void AddScaledPointsSixteenWide(
    const float* const* xs, const float* alphas, const int* picks, int count, float* y, int n) {
  if (count <= 0 || n <= 0) return;
  int i = 0;
  for (; n - i > 64; i += 64)
    detail::AddScaledPointsBlock16<4>(xs, alphas, picks, count, y, i, 0xffff);
  const int rest = n - i, registers = (rest + 15) / 16;
  const __mmask16 last = static_cast<__mmask16>(0xffffu >> (16 * registers - rest));
  switch (registers) {
    case 4: detail::AddScaledPointsBlock16<4>(xs, alphas, picks, count, y, i, last); break;
    case 3: detail::AddScaledPointsBlock16<3>(xs, alphas, picks, count, y, i, last); break;
    case 2: detail::AddScaledPointsBlock16<2>(xs, alphas, picks, count, y, i, last); break;
    default: detail::AddScaledPointsBlock16<1>(xs, alphas, picks, count, y, i, last); break;
  }
}
#endif

// For c = 0 .. count - 1 in turn, AddScaled(xs[k], y, n, alphas[k]) with
// k = picks[c]: every element gets the same products and sums in the same
// order, but each block of y stays in registers over all the points instead
// of being stored and reloaded for each. Eight or sixteen lanes as
// RowUpdateLanes says: an element's sums do not depend on the lanes.
inline void AddScaledPoints(const float* const* xs, const float* alphas, const int* picks,
                            int count, float* y, int n) {
#if WYRL_EIGHT_WIDE_KERNELS
  const int lanes = RowUpdateLanes();
  if (lanes >= 16) {
    AddScaledPointsSixteenWide(xs, alphas, picks, count, y, n);
    return;
  }
  if (lanes >= 8) {
    AddScaledPointsEightWide(xs, alphas, picks, count, y, n);
    return;
  }
#endif
  AddScaledPointsFourWide(xs, alphas, picks, count, y, n);
}

// Rows of n elements laid out two by two for DotProductPairedRows: the
// pair of rows 2q and 2q + 1 holds, for each full block of four, that
// block of the first row and then of the second, PairedRowFloats(n) floats
// a pair.
inline int PairedRowFloats(int n) { return 8 * (n / 4); }

// Writes row number index of n elements into its place in paired.
inline void PutPairedRow(const float* row, int index, int n, float* paired) {
  float* pair = paired + static_cast<size_t>(index / 2) * PairedRowFloats(n) + 4 * (index % 2);
  for (int b = 0; b < n / 4; ++b)
    for (int j = 0; j < 4; ++j) pair[8 * b + j] = row[4 * b + j];
}

// out[r] = DotProduct(x, rows[r], n) for r < count, taken four rows a pass.
// With ImpliedOne, x holds n - 1 values and element n-1 is 1 (DenseDots).
template <bool ImpliedOne = false>
inline void DotProductRows(const float* x, const float* const* rows, int count, int n,
                           float* out) {
  int r = 0;
  for (; r + 4 <= count; r += 4) detail::DenseDots<4, ImpliedOne>(x, rows + r, n, out + r);
  switch (count - r) {
    case 3: detail::DenseDots<3, ImpliedOne>(x, rows + r, n, out + r); break;
    case 2: detail::DenseDots<2, ImpliedOne>(x, rows + r, n, out + r); break;
    case 1: detail::DenseDots<1, ImpliedOne>(x, rows + r, n, out + r); break;
    default: break;
  }
}

#if WYRL_HAVE_SSE
namespace detail {

// Block b (elements 4b .. 4b + 3) of a dense point of n values held at x;
// with ImpliedOne, x holds n - 1 values and the 1 ends the block that holds
// element n-1.
template <bool ImpliedOne>
inline __m128 LoadPointBlock(const float* x, int b, int n) {
  const float* at = x + 4 * b;
  if (ImpliedOne && 4 * b + 4 == n) return _mm_setr_ps(at[0], at[1], at[2], 1.0f);
  return _mm_loadu_ps(at);
}

}  // namespace detail
#endif

#if WYRL_EIGHT_WIDE_KERNELS
// DotProductRows with the full blocks of the rows read from paired, where
// PutPairedRow has put rows[0..count-1] as numbers 0..count-1: each row's
// four partial sums on its own four of eight lanes, so the products and
// sums are those of DotProductRows, and the rest finished as there. For
// processors with AVX2 only.
// With ImpliedOne, x holds n - 1 values and element n-1 is 1 (DenseDots).
template <bool ImpliedOne = false>
__attribute__((target("avx2"))) inline void DotProductPairedRows(const float* x,
                                                                 const float* paired,
                                                                 const float* const* rows,
                                                                 int count, int n, float* out) {
  const int blocks = n / 4, pairFloats = PairedRowFloats(n);
  int r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* first = paired + static_cast<size_t>(r / 2) * pairFloats;
    const float* second = first + pairFloats;
    __m256 acc01 = _mm256_setzero_ps(), acc23 = _mm256_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
      // An implied 1 lies in the last full block or in none.
      const __m128 implied = ImpliedOne && b + 1 == blocks
                                 ? detail::LoadPointBlock<ImpliedOne>(x, b, n)
                                 : _mm_setzero_ps();
      const __m256 xv = _mm256_broadcast_ps(ImpliedOne && b + 1 == blocks
                                                ? &implied
                                                : reinterpret_cast<const __m128*>(x + 4 * b));
      acc01 = _mm256_add_ps(acc01, _mm256_mul_ps(xv, _mm256_loadu_ps(first + 8 * b)));
      acc23 = _mm256_add_ps(acc23, _mm256_mul_ps(xv, _mm256_loadu_ps(second + 8 * b)));
    }
    const __m128 acc[4] = {_mm256_castps256_ps128(acc01), _mm256_extractf128_ps(acc01, 1),
                           _mm256_castps256_ps128(acc23), _mm256_extractf128_ps(acc23, 1)};
    detail::FinishDots<4, false, ImpliedOne>(x, nullptr, rows + r, 4 * blocks, n, acc, out + r);
  }
  DotProductRows<ImpliedOne>(x, rows + r, count - r, n, out + r);
}

namespace detail {

// Rows r .. r + 4A - 1 of DotProductPairedRowsSixteenWide: the partial sums
// of four rows side by side in each of A registers, row 4a + g's s0..s3 in
// lanes 4g .. 4g + 3 of register a, each block of a pair of rows read with
// that of the next pair.
template <int A, bool ImpliedOne>
__attribute__((target("avx512f,avx512vl"))) inline void PairedRowsPass16(
    const float* x, const float* paired, const float* const* rows, int r, int n, float* out) {
  const int blocks = n / 4, pairFloats = PairedRowFloats(n);
  const float* first = paired + static_cast<size_t>(r / 2) * pairFloats;
  __m512 acc[A];
  for (int a = 0; a < A; ++a) acc[a] = _mm512_setzero_ps();
  for (int b = 0; b < blocks; ++b) {
    // The masked broadcast (every lane kept) and shuffles of GCC's vectors
    // in place of the plain broadcast, insertion and extraction, which in
    // GCC 12 read a variable left uninitialised (and warn).
    const __m512 xv = _mm512_maskz_broadcast_f32x4(0xffff, LoadPointBlock<ImpliedOne>(x, b, n));
    for (int a = 0; a < A; ++a) {
      const float* pair = first + static_cast<size_t>(2 * a) * pairFloats + 8 * b;
      // Lanes 0..7 from this pair's block, 8..15 from the next pair's.
      const __m256 low = _mm256_loadu_ps(pair), high = _mm256_loadu_ps(pair + pairFloats);
      const __m512 w = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                               13, 14, 15);
      acc[a] = _mm512_add_ps(acc[a], _mm512_mul_ps(xv, w));
    }
  }
  for (int a = 0; a < A; ++a) {
    const __m512 v = acc[a];
    const __m128 lanes[4] = {__builtin_shufflevector(v, v, 0, 1, 2, 3),
                             __builtin_shufflevector(v, v, 4, 5, 6, 7),
                             __builtin_shufflevector(v, v, 8, 9, 10, 11),
                             __builtin_shufflevector(v, v, 12, 13, 14, 15)};
    FinishDots<4, false, ImpliedOne>(x, nullptr, rows + r + 4 * a, 4 * blocks, n, lanes,
                                     out + r + 4 * a);
  }
}

}  // namespace detail

// DotProductPairedRows on sixteen lanes: rows sixteen a pass, then eight,
// then four, each row's four partial sums on its own four of sixteen lanes,
// so the products and sums are again those of DotProductRows; the rest as
// there. For processors with AVX-512 only. ImpliedOne as DotProductRows'.
template <bool ImpliedOne = false>
__attribute__((target("avx512f,avx512vl"))) inline void DotProductPairedRowsSixteenWide(
    const float* x, const float* paired, const float* const* rows, int count, int n, float* out) {
  int r = 0;
  for (; r + 16 <= count; r += 16)
    detail::PairedRowsPass16<4, ImpliedOne>(x, paired, rows, r, n, out);
  if (r + 8 <= count) {
    detail::PairedRowsPass16<2, ImpliedOne>(x, paired, rows, r, n, out);
    r += 8;
  }
  if (r + 4 <= count) {
    detail::PairedRowsPass16<1, ImpliedOne>(x, paired, rows, r, n, out);
    r += 4;
  }
  DotProductRows<ImpliedOne>(x, rows + r, count - r, n, out + r);
}
#endif

// out[r] = SparseDotProduct(x, rows[r], dim) for r < count, four rows a pass.
inline void SparseDotProductRows(SparseRow x, const float* const* rows, int count, int /*dim*/,
                                 float* out) {
  int r = 0;
  for (; r + 4 <= count; r += 4) detail::SparseDots<4>(x, rows + r, out + r);
  switch (count - r) {
    case 3: detail::SparseDots<3>(x, rows + r, out + r); break;
    case 2: detail::SparseDots<2>(x, rows + r, out + r); break;
    case 1: detail::SparseDots<1>(x, rows + r, out + r); break;
    default: break;
  }
}

}  // namespace wyrl

#endif  // WYRL_KERNELS_H
