// The core's points made from a caller's arrays, for the Python module and
// the C interface: a 2-D array of float or double values with any strides,
// or the three arrays of a compressed-row matrix. Every point of the core
// ends with the constant feature 1, as the data reader of the console
// programs appends it, so a point is copied once, converted to single
// precision on the way and checked for values that are not finite.
// Training and scoring need no copy of rows of floats: the solver and the
// evaluator take them where they lie, with the 1 implied, once they are
// checked. Nothing here touches Python objects, so all of it runs without
// the interpreter lock.
#ifndef WYRL_ARRAY_POINTS_H
#define WYRL_ARRAY_POINTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Records.h"
#include "ThreadPolicy.h"

namespace wyrl {

// What the conversion of some values found wrong, as bits.
enum Faults : unsigned {
  kNoFault = 0,
  kNotANumber = 1,
  kInfinite = 2,     // infinite, or too large for single precision
  kBadEntry = 4,     // a sparse entry outside the row or out of order
};

// Values of a 2-D array where the caller holds them: element (i, j) is at
// base + i * rowStride + j * columnStride bytes, a float or a double.
struct DenseArray {
  const char* base = nullptr;
  int64_t rows = 0;
  int64_t columns = 0;
  std::ptrdiff_t rowStride = 0;
  std::ptrdiff_t columnStride = 0;
  bool isDouble = false;
};

// A compressed-row matrix where the caller holds it: row i's entries are
// indptr[i] .. indptr[i+1]-1 of indices and values. Index arrays hold 32- or
// 64-bit integers, values floats or doubles.
struct SparseArray {
  const void* indptr = nullptr;  // rows + 1 row starts
  int64_t entries = 0;           // the length of indices and values
  const void* indices = nullptr;
  const void* values = nullptr;
  int64_t rows = 0;
  int64_t columns = 0;
  bool wideIndptr = false;   // 64-bit indptr
  bool wideIndices = false;  // 64-bit indices
  bool isDouble = false;
};

// Points of some rows of a source, held here: for dense rows the values,
// for sparse rows the values and indices of the entries; points refer to
// them, so a block is not to be copied once filled.
template <typename Point>
struct PointBlock {
  std::vector<float> values;
  std::vector<int> indices;  // sparse rows only
  std::vector<Point> points;
};

// Whether the row starts of a compressed-row matrix are usable: from 0 or
// more, never decreasing, within its entries, and every row short enough
// for a 32-bit count.
bool RowStartsValid(const SparseArray& array);

// The values one point holds: the features and the constant 1.
int DimOf(const DenseArray& array);
int DimOf(const SparseArray& array);

// Entries that rows [0, row) of the source take in a block.
int64_t EntriesBefore(const DenseArray& array, int64_t row);
int64_t EntriesBefore(const SparseArray& array, int64_t row);

// Makes rows [first, first + count) of the source the block's points, the
// block's storage reused; returns the faults found.
unsigned FillBlock(const DenseArray& array, int64_t first, int count,
                   PointBlock<DensePoint>& block);
unsigned FillBlock(const SparseArray& array, int64_t first, int count,
                   PointBlock<SparsePoint>& block);

// The faults of n floats; with a policy, checked by up to its threads
// (ConversionTeam) side by side, a share each: the values of a mapped file
// not in memory are then read from the disk by many readers at once.
unsigned FloatFaults(const float* values, int64_t n);
unsigned FloatFaults(const float* values, int64_t n, const ThreadPolicy& threads);

// Whether the rows of the source can be scored where they lie: floats, one
// after another within a row, each where a float may be read.
bool ScoredInPlace(const DenseArray& array);

// Makes rows [first, first + count) of the source, which must be scored in
// place, the block's points, which refer to the source's values. Their
// values are not checked here but by CheckScoredRows once they are scored
// (a value that is not finite does no harm to a walk, and the scores are
// not used then): returns kNoFault.
unsigned FillBlock(const DenseArray& array, int64_t first, int count,
                   PointBlock<FeaturePoint>& block);

// The faults of the values of rows [first, first + count) of a source
// whose rows are scored in place, given their scores by one task's trees.
// Every dot product of a dense point multiplies each of its values, so a
// value that is not finite makes all of them, each term of the score and
// the score itself (and a mean of such scores) NaN or infinite. The values
// are therefore read only for a chunk that has such a score, and finite
// values that a tree takes beyond the largest float are no fault.
unsigned CheckScoredRows(const DenseArray& array, int64_t first, int count,
                         const float* scores);

// Makes every row of the source the block's points, converted by up to
// threads of the policy (ConversionTeam); returns the faults found.
unsigned FillAll(const DenseArray& array, PointBlock<DensePoint>& block,
                 const ThreadPolicy& threads);
unsigned FillAll(const SparseArray& array, PointBlock<SparsePoint>& block,
                 const ThreadPolicy& threads);

// Makes every row of the source, which must be scored in place, the
// block's points where they lie, their values checked by up to threads of
// the policy; returns the faults found. Training on them gives the bits of
// training on the rows converted.
unsigned FillAll(const DenseArray& array, PointBlock<FeaturePoint>& block,
                 const ThreadPolicy& threads);

}  // namespace wyrl

#endif  // WYRL_ARRAY_POINTS_H
