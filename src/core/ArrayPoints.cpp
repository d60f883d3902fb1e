// Conversion of a caller's arrays into the core's points.
#include "ArrayPoints.h"
#include "Teams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>


namespace wyrl {

namespace {

// A value of type T at p, which need not be aligned.
template <typename T>
T Load(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Exponent bits of a float: all ones for infinities and NaN only.
const uint32_t kExponent = 0x7f800000u;
// Or-ing (bits & kExponent) + kLowestExponent over values sets the top bit
// exactly when one of them is not finite: a test of plain integer steps,
// which the compiler does four or eight values at a time.
const uint32_t kLowestExponent = 0x00800000u;
const uint32_t kTopBit = 0x80000000u;

uint32_t Bits(float value) { return Load<uint32_t>(&value); }

// The faults among n converted values, once the quick test found one.
unsigned FaultsOf(const float* values, int64_t n) {
  unsigned faults = kNoFault;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(values[i])) faults |= kNotANumber;
    else if (std::isinf(values[i])) faults |= kInfinite;
  }
  return faults;
}

// The quick test of n values.
uint32_t QuickTest(const float* values, int64_t n) {
  uint32_t test = 0;
  for (int64_t i = 0; i < n; ++i) test |= (Bits(values[i]) & kExponent) + kLowestExponent;
  return test;
}

unsigned CheckValues(const float* values, int64_t n) {
  return (QuickTest(values, n) & kTopBit) ? FaultsOf(values, n) : kNoFault;
}

// Copies a row of T values, each columnStride bytes from the last, into
// out as floats; returns the quick test of the values copied. Each value is
// tested as it passes, so the row is read once.
template <typename T>
uint32_t CopyRow(const char* row, std::ptrdiff_t columnStride, int64_t columns, float* out) {
  uint32_t test = 0;
  if (sizeof(T) == sizeof(float) && columnStride == sizeof(float)) {
    for (int64_t j = 0; j < columns; ++j) {
      const uint32_t bits = Load<uint32_t>(row + j * sizeof(float));
      std::memcpy(out + j, &bits, sizeof bits);
      test |= (bits & kExponent) + kLowestExponent;
    }
  } else {
    for (int64_t j = 0; j < columns; ++j) {
      const float value = static_cast<float>(Load<T>(row + j * columnStride));
      out[j] = value;
      test |= (Bits(value) & kExponent) + kLowestExponent;
    }
  }
  return test;
}

// Row i of a source whose rows are scored in place.
const float* RowOf(const DenseArray& a, int64_t i) {
  return reinterpret_cast<const float*>(a.base + i * a.rowStride);
}

const int64_t kRowsAhead = 32;

template <typename T>
unsigned WriteDense(const DenseArray& a, int64_t first, int count, float* values,
                    DensePoint* points) {
  const int64_t columns = a.columns;
  const int64_t dim = columns + 1;
  uint32_t test = 0;
  for (int r = 0; r < count; ++r) {
    float* out = values + r * dim;
    // The rows are read once, straight from memory: asking for a row well
    // ahead keeps more of them on their way than the processor's own
    // prefetching does.
    if (first + r + kRowsAhead < a.rows)
      __builtin_prefetch(a.base + (first + r + kRowsAhead) * a.rowStride, 0, 0);
    test |= CopyRow<T>(a.base + (first + r) * a.rowStride, a.columnStride, columns, out);
    out[columns] = 1.0f;
    points[r] = out;
  }
  return (test & kTopBit) ? FaultsOf(values, count * dim) : kNoFault;
}

unsigned WriteRows(const DenseArray& a, int64_t first, int count, float* values, int* /*indices*/,
                   DensePoint* points) {
  return a.isDouble ? WriteDense<double>(a, first, count, values, points)
                    : WriteDense<float>(a, first, count, values, points);
}

template <typename Start>
int64_t RowStart(const SparseArray& a, int64_t row) {
  return static_cast<int64_t>(static_cast<const Start*>(a.indptr)[row]);
}

int64_t RowStart(const SparseArray& a, int64_t row) {
  return a.wideIndptr ? RowStart<int64_t>(a, row) : RowStart<int32_t>(a, row);
}

template <typename Index, typename T>
unsigned WriteSparse(const SparseArray& a, int64_t first, int count, float* values, int* indices,
                     SparsePoint* points) {
  const Index* stored = static_cast<const Index*>(a.indices);
  const T* storedValues = static_cast<const T*>(a.values);
  const int64_t base = RowStart(a, first);
  unsigned faults = kNoFault;
  for (int r = 0; r < count; ++r) {
    const int64_t begin = RowStart(a, first + r), end = RowStart(a, first + r + 1);
    const int64_t at = begin - base + r;
    SparseRow& point = points[r];
    point.nnz = static_cast<int>(end - begin) + 1;
    point.values = values + at;
    point.indices = indices + at;
    int64_t previous = -1;
    for (int64_t e = begin; e < end; ++e) {
      const int64_t index = static_cast<int64_t>(stored[e]);
      // The kernels take a point's entries in increasing order, and an entry
      // beyond the row would be read outside the parameter rows.
      if (index <= previous || index >= a.columns) {
        faults |= kBadEntry;
        point.nnz = 0;
        break;
      }
      previous = index;
      point.indices[e - begin] = static_cast<int>(index);
      point.values[e - begin] = static_cast<float>(storedValues[e]);
    }
    if (point.nnz == 0) continue;
    point.indices[point.nnz - 1] = static_cast<int>(a.columns);
    point.values[point.nnz - 1] = 1.0f;
    faults |= CheckValues(point.values, point.nnz - 1);
  }
  return faults;
}

unsigned WriteRows(const SparseArray& a, int64_t first, int count, float* values, int* indices,
                   SparsePoint* points) {
  if (a.wideIndices)
    return a.isDouble ? WriteSparse<int64_t, double>(a, first, count, values, indices, points)
                      : WriteSparse<int64_t, float>(a, first, count, values, indices, points);
  return a.isDouble ? WriteSparse<int32_t, double>(a, first, count, values, indices, points)
                    : WriteSparse<int32_t, float>(a, first, count, values, indices, points);
}

void Reserve(PointBlock<DensePoint>& block, int64_t entries, int count) {
  block.values.resize(entries);
  block.points.resize(count);
}

// Rows of floats where they lie: only their points are held.
void Reserve(PointBlock<FeaturePoint>& block, int64_t /*entries*/, int count) {
  block.points.resize(count);
}

void Reserve(PointBlock<SparsePoint>& block, int64_t entries, int count) {
  block.values.resize(entries);
  block.indices.resize(entries);
  block.points.resize(count);
}

template <typename Array, typename Point>
unsigned Fill(const Array& array, int64_t first, int count, PointBlock<Point>& block) {
  const int64_t start = EntriesBefore(array, first);
  Reserve(block, EntriesBefore(array, first + count) - start, count);
  return WriteRows(array, first, count, block.values.data(), block.indices.data(),
                   block.points.data());
}

// Rows [first, end) of the source into the block, which holds room for all.
template <typename Array, typename Point>
unsigned WritePart(const Array& array, int first, int end, PointBlock<Point>& block) {
  const int64_t at = EntriesBefore(array, first);
  return WriteRows(array, first, end - first, block.values.data() + at,
                   block.indices.empty() ? nullptr : block.indices.data() + at,
                   block.points.data() + first);
}

// The points of rows where they lie, their values checked.
unsigned WritePart(const DenseArray& array, int first, int end,
                   PointBlock<FeaturePoint>& block) {
  unsigned faults = kNoFault;
  for (int r = first; r < end; ++r) {
    block.points[r].features = RowOf(array, r);
    faults |= CheckValues(block.points[r].features, array.columns);
  }
  return faults;
}

template <typename Array, typename Point>
unsigned FillParts(const Array& array, PointBlock<Point>& block,
                   const ThreadPolicy& policy) {
  const int count = static_cast<int>(array.rows);
  const int64_t entries = EntriesBefore(array, array.rows);
  Reserve(block, entries, count);
  const int threads = ConversionTeam(entries, count, policy);
  unsigned faults = kNoFault;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(| : faults) \
    if (threads > 1)
  for (int part = 0; part < threads; ++part) {
    const int first = static_cast<int>(static_cast<int64_t>(count) * part / threads);
    const int end = static_cast<int>(static_cast<int64_t>(count) * (part + 1) / threads);
    faults |= WritePart(array, first, end, block);
  }
  return faults;
}

}  // namespace

unsigned FloatFaults(const float* values, int64_t n) { return CheckValues(values, n); }

unsigned FloatFaults(const float* values, int64_t n, const ThreadPolicy& policy) {
  const int threads =
      ConversionTeam(n, static_cast<int>(std::min<int64_t>(n, INT_MAX)), policy);
  unsigned faults = kNoFault;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(| : faults) \
    if (threads > 1)
  for (int part = 0; part < threads; ++part) {
    const int64_t first = n * part / threads, end = n * (part + 1) / threads;
    faults |= CheckValues(values + first, end - first);
  }
  return faults;
}

bool ScoredInPlace(const DenseArray& array) {
  const auto floatAligned = [](std::ptrdiff_t bytes) { return bytes % alignof(float) == 0; };
  return !array.isDouble && array.columnStride == sizeof(float) &&
         floatAligned(array.rowStride) &&
         floatAligned(reinterpret_cast<std::uintptr_t>(array.base));
}

unsigned FillBlock(const DenseArray& array, int64_t first, int count,
                   PointBlock<FeaturePoint>& block) {
  block.points.resize(count);
  for (int r = 0; r < count; ++r) block.points[r].features = RowOf(array, first + r);
  return kNoFault;
}

unsigned CheckScoredRows(const DenseArray& array, int64_t first, int count,
                         const float* scores) {
  if (!(QuickTest(scores, count) & kTopBit)) return kNoFault;
  unsigned faults = kNoFault;
  for (int r = 0; r < count; ++r) faults |= CheckValues(RowOf(array, first + r), array.columns);
  return faults;
}

bool RowStartsValid(const SparseArray& array) {
  if (RowStart(array, 0) < 0) return false;
  for (int64_t r = 0; r < array.rows; ++r) {
    const int64_t length = RowStart(array, r + 1) - RowStart(array, r);
    if (length < 0 || length >= INT_MAX) return false;
  }
  return RowStart(array, array.rows) <= array.entries;
}

int DimOf(const DenseArray& array) { return static_cast<int>(array.columns + 1); }
int DimOf(const SparseArray& array) { return static_cast<int>(array.columns + 1); }

int64_t EntriesBefore(const DenseArray& array, int64_t row) { return row * (array.columns + 1); }
int64_t EntriesBefore(const SparseArray& array, int64_t row) {
  return RowStart(array, row) - RowStart(array, 0) + row;
}

unsigned FillBlock(const DenseArray& array, int64_t first, int count,
                   PointBlock<DensePoint>& block) {
  return Fill(array, first, count, block);
}

unsigned FillBlock(const SparseArray& array, int64_t first, int count,
                   PointBlock<SparsePoint>& block) {
  return Fill(array, first, count, block);
}

unsigned FillAll(const DenseArray& array, PointBlock<DensePoint>& block,
                 const ThreadPolicy& threads) {
  return FillParts(array, block, threads);
}

unsigned FillAll(const SparseArray& array, PointBlock<SparsePoint>& block,
                 const ThreadPolicy& threads) {
  return FillParts(array, block, threads);
}

unsigned FillAll(const DenseArray& array, PointBlock<FeaturePoint>& block,
                 const ThreadPolicy& threads) {
  return FillParts(array, block, threads);
}

}  // namespace wyrl
