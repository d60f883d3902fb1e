// Sparse points built from a compressed-column matrix, one column a point.
#include "DataText.h"
#include "Records.h"

namespace wyrl {

// Copies each column into arrays that its row owns, so the result doesn't depend on the matrix
// afterwards; FreeSparseData releases it. columnStarts needs numPoints + 1 entries: {0, 2, 5}
// gives two rows, of 2 and 3 entries.
SparseRow* BuildSparseData(const int64_t* columnStarts, const int64_t* rowIndices,
                           const double* values, int numPoints) {
  SparseRow* rows = new SparseRow[numPoints];
  int built = 0;
  try {
    for (; built < numPoints; ++built) {
      const int start = static_cast<int>(columnStarts[built]);
      const int end = static_cast<int>(columnStarts[built + 1]);
      SparseRow& row = rows[built];
      row.nnz = end - start;
      row.indices = new int[row.nnz];
      try {
        row.values = new float[row.nnz];
      } catch (...) {
        // This row is not yet counted in built, so the outer handler would miss its indices.
        delete[] row.indices;
        throw;
      }
      for (int j = 0; j < row.nnz; ++j) {
        row.indices[j] = static_cast<int>(rowIndices[start + j]);
        row.values[j] = static_cast<float>(values[start + j]);
      }
    }
  } catch (...) {
    // Rows from built on hold no complete pair of arrays, so only those before it are walked.
    FreeSparseData(rows, built);
    throw;
  }
  return rows;
}

// numPoints must cover every filled row and no others, or arrays leak or unset pointers are
// deleted.
void FreeSparseData(SparseRow* rows, int numPoints) {
  if (!rows) return;
  for (int i = 0; i < numPoints; ++i) {
    delete[] rows[i].indices;
    delete[] rows[i].values;
  }
  delete[] rows;
}

}  // namespace wyrl
