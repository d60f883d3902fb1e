// Helpers shared by the test suites: exact comparison of floats, the plain
// scalar dot products that the kernels must match bit for bit, and the
// point kind of the core test build with points held in it.
#ifndef WYRL_TEST_SUPPORT_H
#define WYRL_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "Records.h"

namespace wyrl_test {

// The point kind of this test build: SPARSE=1 builds the core tests over
// sparse points, any other build over dense rows.
#if defined(SPARSE) && SPARSE
using Point = wyrl::SparsePoint;
constexpr bool kSparse = true;
#else
using Point = wyrl::DensePoint;
constexpr bool kSparse = false;
#endif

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
inline float ScalarSparseDot(const wyrl::SparseRow& x, const float* w) {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int j = 0;
  for (; j + 4 <= x.nnz; j += 4)
    for (int k = 0; k < 4; ++k) s[k] = s[k] + x.values[j + k] * w[x.indices[j + k]];
  float total = ((s[0] + s[1]) + s[2]) + s[3];
  for (; j < x.nnz; ++j) total = total + x.values[j] * w[x.indices[j]];
  return total;
}

// Points given as dense rows, held in the build's point kind. The sparse
// build stores only the non-zero entries. Not copyable: the points refer to
// the rows held here.
class PointSet {
 public:
  explicit PointSet(std::vector<std::vector<float>> rows) : rows_(std::move(rows)) {
    for (const std::vector<float>& row : rows_) {
      std::vector<std::pair<int, float>> stored;
      for (int j = 0; j < static_cast<int>(row.size()); ++j)
        if (!kSparse || row[j] != 0.0f) stored.push_back({j, row[j]});
      entries_.push_back(stored);
    }
#if defined(SPARSE) && SPARSE
    indices_.resize(rows_.size());
    values_.resize(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      for (const auto& e : entries_[i]) {
        indices_[i].push_back(e.first);
        values_[i].push_back(e.second);
      }
      points_.push_back(wyrl::SparseRow{static_cast<int>(values_[i].size()), values_[i].data(),
                                        indices_[i].data()});
    }
#else
    for (std::vector<float>& row : rows_) points_.push_back(row.data());
#endif
  }
  PointSet(const PointSet&) = delete;
  PointSet& operator=(const PointSet&) = delete;

  int size() const { return static_cast<int>(rows_.size()); }
  int dim() const { return rows_.empty() ? 0 : static_cast<int>(rows_[0].size()); }
  // The points with the given labels (one per point, held by the caller).
  wyrl::DataSet<Point> data(const std::vector<float>& labels) const {
    wyrl::DataSet<Point> d;
    d.points = points_.data();
    d.labels = labels.data();
    d.numPoints = size();
    d.dim = dim();
    return d;
  }
  // The entries that the build's kernels visit, in their order.
  const std::vector<std::pair<int, float>>& Entries(int i) const { return entries_[i]; }

 private:
  std::vector<std::vector<float>> rows_;
  std::vector<std::vector<std::pair<int, float>>> entries_;
#if defined(SPARSE) && SPARSE
  std::vector<std::vector<int>> indices_;
  std::vector<std::vector<float>> values_;
#endif
  std::vector<Point> points_;
};

// Sets the threads that OpenMP allows for as long as it lives.
class AllowedThreads {
 public:
  explicit AllowedThreads(int threads) {
#ifdef _OPENMP
    saved_ = omp_get_max_threads();
    omp_set_num_threads(threads);
#else
    (void)threads;
#endif
  }
  ~AllowedThreads() {
#ifdef _OPENMP
    omp_set_num_threads(saved_);
#endif
  }

 private:
  int saved_ = 1;
};

}  // namespace wyrl_test

#endif  // WYRL_TEST_SUPPORT_H
