// The ways the solver and the evaluator reach a point, one overload per
// point kind: a dense row of dim floats or a sparse row of its non-zeros.
#ifndef WYRL_POINTS_H
#define WYRL_POINTS_H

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

// G dot products of one point with G parameter rows in one pass.
template <int G>
inline void PointDots(const float* x, const float* const* rows, int dim, float* out) {
  wyrl_detail::DenseDots<G>(x, rows, dim, out);
}
template <int G>
inline void PointDots(const SparseRow& x, const float* const* rows, int /*dim*/, float* out) {
  wyrl_detail::SparseDots<G>(x, rows, out);
}

// Values that one dot product with a point multiplies: dim, or the mean
// number of stored entries of the sparse points.
inline double EntriesPerPoint(const float* const* /*points*/, int /*numPoints*/, int dim) {
  return dim;
}
inline double EntriesPerPoint(const SparseRow* points, int numPoints, int /*dim*/) {
  double stored = 0;
  for (int i = 0; i < numPoints; ++i) stored += points[i].nnz;
  return numPoints > 0 ? stored / numPoints : 0.0;
}

}  // namespace wyrl

#endif  // WYRL_POINTS_H
