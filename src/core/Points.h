// The ways the solver and the evaluator reach a point, one overload per
// point kind: a dense row of dim floats, a sparse row of its non-zeros, or
// (for the evaluator) a dense row of its features with the 1 implied.
#ifndef WYRL_POINTS_H
#define WYRL_POINTS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Kernels.h"

namespace wyrl {

inline float PointDot(const float* x, const float* w, int dim) { return DotProduct(x, w, dim); }
inline float PointDot(const SparseRow& x, const float* w, int dim) {
  return SparseDotProduct(x, w, dim);
}

inline void PointAddScaled(const float* x, float* y, int dim, float alpha) {
  AddScaled(x, y, dim, alpha);
}
inline void PointAddScaled(const SparseRow& x, float* y, int dim, float alpha) {
  SparseAddScaled(x, y, dim, alpha);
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

// Asks for the point's entries to be brought into the cache ahead of use.
inline void PointPrefetch(const float* x, int dim) {
  const char* first = reinterpret_cast<const char*>(x);
  const char* last = reinterpret_cast<const char*>(x + dim) - 1;
  for (const char* line = first; line < last; line += 64) CachePrefetch(line);
  CachePrefetch(last);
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

// Whether points of x's kind take PointDotPairedRows on this processor, with
// the rows laid out two by two (see PutPairedRow): dense points where the
// eight-lane kernels run (and so where the sixteen-lane ones do).
inline bool PointTakesPairedRows(const float* /*x*/) { return EightWideKernelsRun(); }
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

// The number of products times the largest magnitude of values: a bound on
// the magnitude of every partial sum of a dot product with a row whose
// values are at most 1 in magnitude, up to the rounding of the sums, which
// below 2^22 products adds less than a factor 2. Infinity for a value that
// is not finite or for more products.
inline double MagnitudeBound(const float* values, int count) {
  const uint32_t largest = LargestMagnitudeBits(values, count);
  if (count >= (1 << 22) || largest >= 0x7f800000u) return HUGE_VAL;
  float magnitude;
  std::memcpy(&magnitude, &largest, sizeof magnitude);
  return static_cast<double>(magnitude) * count;
}

}  // namespace detail

// Twice PointBound(x, dim) times the largest magnitude of a row's values
// bounds every partial sum of the dot product of x with the row.
inline double PointBound(const float* x, int dim) { return detail::MagnitudeBound(x, dim); }
inline double PointBound(const SparseRow& x, int /*dim*/) {
  return detail::MagnitudeBound(x.values, x.nnz);
}

}  // namespace wyrl

#endif  // WYRL_POINTS_H
