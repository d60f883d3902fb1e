// The ways the solver and the evaluator reach a point, one overload per
// point kind: a dense row of dim floats, a sparse row of its non-zeros, or a
// dense row of its features with the 1 implied (FeatureRow), whose every
// product and sum is the dense row's with the 1 stored, to the bit.
#ifndef WYRL_POINTS_H
#define WYRL_POINTS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Kernels.h"

namespace wyrl {

inline float PointDot(const float* x, const float* w, int dim) { return DotProduct(x, w, dim); }
inline float PointDot(const SparseRow& x, const float* w, int dim) {
  return SparseDotProduct(x, w, dim);
}
inline float PointDot(const FeatureRow& x, const float* w, int dim) {
  float out;
  detail::DenseDots<1, true>(x.features, &w, dim, &out);
  return out;
}

// Element dim - 1 of y after the updates by the constants 1 of the points
// picks[0 .. count-1] in turn, scaled by their alphas: each the product and
// sum of the stored 1's element, which the updates of the other elements
// leave alone.
inline void AddScaledConstants(const float* alphas, const int* picks, int count, float* y,
                               int dim) {
  float last = y[dim - 1];
  for (int c = 0; c < count; ++c) last = 1.0f * alphas[picks[c]] + last;
  y[dim - 1] = last;
}

inline void PointAddScaled(const float* x, float* y, int dim, float alpha) {
  AddScaled(x, y, dim, alpha);
}
inline void PointAddScaled(const SparseRow& x, float* y, int dim, float alpha) {
  SparseAddScaled(x, y, dim, alpha);
}
inline void PointAddScaled(const FeatureRow& x, float* y, int dim, float alpha) {
  AddScaled(x.features, y, dim - 1, alpha);
  const int one = 0;
  AddScaledConstants(&alpha, &one, 1, y, dim);
}

// For c = 0 .. count - 1 in turn, PointAddScaled(xs[k], y, dim, alphas[k])
// with k = picks[c].
inline void PointAddScaledPoints(const float* const* xs, const float* alphas, const int* picks,
                                 int count, float* y, int dim) {
  AddScaledPoints(xs, alphas, picks, count, y, dim);
}
inline void PointAddScaledPoints(const SparseRow* xs, const float* alphas, const int* picks,
                                 int count, float* y, int dim) {
  for (int c = 0; c < count; ++c) SparseAddScaled(xs[picks[c]], y, dim, alphas[picks[c]]);
}
// The features through the dense kernel, whose every element is updated
// apart from the others, then the constants' element.
inline void PointAddScaledPoints(const FeatureRow* xs, const float* alphas, const int* picks,
                                 int count, float* y, int dim) {
  static_assert(sizeof(FeatureRow) == sizeof(const float*) &&
                    std::is_standard_layout<FeatureRow>::value,
                "a row of features is its pointer");
  AddScaledPoints(reinterpret_cast<const float* const*>(xs), alphas, picks, count, y, dim - 1);
  AddScaledConstants(alphas, picks, count, y, dim);
}

// Asks for the point's entries to be brought into the cache ahead of use.
inline void PointPrefetch(const float* x, int dim) {
  const char* first = reinterpret_cast<const char*>(x);
  const char* last = reinterpret_cast<const char*>(x + dim) - 1;
  for (const char* line = first; line < last; line += 64) CachePrefetch(line);
  CachePrefetch(last);
}
inline void PointPrefetch(const FeatureRow& x, int dim) {
  if (dim > 1) PointPrefetch(x.features, dim - 1);
}
inline void PointPrefetch(const SparseRow& x, int /*dim*/) {
  CachePrefetch(x.values);
  CachePrefetch(x.indices);
}

inline void PointDotRows(const float* x, const float* const* rows, int count, int dim, float* out) {
  DotProductRows(x, rows, count, dim, out);
}
inline void PointDotRows(const SparseRow& x, const float* const* rows, int count, int dim,
                         float* out) {
  SparseDotProductRows(x, rows, count, dim, out);
}
inline void PointDotRows(const FeatureRow& x, const float* const* rows, int count, int dim,
                         float* out) {
  DotProductRows<true>(x.features, rows, count, dim, out);
}

// Whether points of x's kind take PointDotPairedRows on this processor, with
// the rows laid out two by two (see PutPairedRow): dense points where the
// eight-lane kernels run (and so where the sixteen-lane ones do).
inline bool PointTakesPairedRows(const float* /*x*/) { return EightWideKernelsRun(); }
inline bool PointTakesPairedRows(const FeatureRow& /*x*/) { return EightWideKernelsRun(); }
inline bool PointTakesPairedRows(const SparseRow& /*x*/) { return false; }

// PointDotRows, the rows' full blocks read from paired, for a point whose
// kind PointTakesPairedRows.
inline void PointDotPairedRows(const float* x, const float* paired, const float* const* rows,
                               int count, int dim, float* out) {
#if WYRL_EIGHT_WIDE_KERNELS
  if (DotLanes(dim) >= 16)
    DotProductPairedRowsSixteenWide(x, paired, rows, count, dim, out);
  else
    DotProductPairedRows(x, paired, rows, count, dim, out);
#else
  (void)paired;
  DotProductRows(x, rows, count, dim, out);
#endif
}
inline void PointDotPairedRows(const FeatureRow& x, const float* paired,
                               const float* const* rows, int count, int dim, float* out) {
#if WYRL_EIGHT_WIDE_KERNELS
  if (DotLanes(dim) >= 16)
    DotProductPairedRowsSixteenWide<true>(x.features, paired, rows, count, dim, out);
  else
    DotProductPairedRows<true>(x.features, paired, rows, count, dim, out);
#else
  (void)paired;
  DotProductRows<true>(x.features, rows, count, dim, out);
#endif
}
inline void PointDotPairedRows(const SparseRow& x, const float* /*paired*/,
                               const float* const* rows, int count, int dim, float* out) {
  SparseDotProductRows(x, rows, count, dim, out);
}

// G dot products of one point with G parameter rows in one pass.
template <int G>
inline void PointDots(const float* x, const float* const* rows, int dim, float* out) {
  detail::DenseDots<G>(x, rows, dim, out);
}
template <int G>
inline void PointDots(const SparseRow& x, const float* const* rows, int /*dim*/, float* out) {
  detail::SparseDots<G>(x, rows, out);
}
template <int G>
inline void PointDots(const FeatureRow& x, const float* const* rows, int dim, float* out) {
  detail::DenseDots<G, true>(x.features, rows, dim, out);
}

// Values that one dot product with a point multiplies: dim, or the mean
// number of stored entries of the sparse points.
inline double EntriesPerPoint(const float* const* /*points*/, int /*numPoints*/, int dim) {
  return dim;
}
inline double EntriesPerPoint(const FeatureRow* /*points*/, int /*numPoints*/, int dim) {
  return dim;
}
inline double EntriesPerPoint(const SparseRow* points, int numPoints, int /*dim*/) {
  double stored = 0;
  for (int i = 0; i < numPoints; ++i) stored += points[i].nnz;
  return numPoints > 0 ? stored / numPoints : 0.0;
}

namespace detail {

// The largest bits of |values[j]| for j < count: the bits of the largest
// magnitude when every value is finite, at least those of infinity when
// one is not. Whole numbers compare fast and give NaNs an order.
inline uint32_t LargestMagnitudeBits(const float* values, int count) {
  uint32_t largest = 0;
  for (int j = 0; j < count; ++j) {
    uint32_t bits;
    std::memcpy(&bits, values + j, sizeof bits);
    largest = std::max(largest, bits & 0x7fffffffu);
  }
  return largest;
}

// The count of products times the largest magnitude of a point's values,
// given by its bits (LargestMagnitudeBits): a bound on the magnitude of
// every partial sum of a dot product with a row whose values are at most 1
// in magnitude, up to the rounding of the sums, which below 2^22 products
// adds less than a factor 2. Infinity for a value that is not finite or for
// more products.
inline double MagnitudeBound(uint32_t largest, int count) {
  if (count >= (1 << 22) || largest >= 0x7f800000u) return HUGE_VAL;
  float magnitude;
  std::memcpy(&magnitude, &largest, sizeof magnitude);
  return static_cast<double>(magnitude) * count;
}

}  // namespace detail

// Twice PointBound(x, dim) times the largest magnitude of a row's values
// bounds every partial sum of the dot product of x with the row.
inline double PointBound(const float* x, int dim) {
  return detail::MagnitudeBound(detail::LargestMagnitudeBits(x, dim), dim);
}
inline double PointBound(const SparseRow& x, int /*dim*/) {
  return detail::MagnitudeBound(detail::LargestMagnitudeBits(x.values, x.nnz), x.nnz);
}
// The features' largest magnitude or the 1's, whichever is larger.
inline double PointBound(const FeatureRow& x, int dim) {
  const uint32_t oneBits = 0x3f800000u;
  return detail::MagnitudeBound(
      std::max(detail::LargestMagnitudeBits(x.features, dim - 1), oneBits), dim);
}

}  // namespace wyrl

#endif  // WYRL_POINTS_H
