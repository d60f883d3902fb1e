// A stand-in for MATLAB's libmx.dll: arrays of the classes and storage
// kinds that the gateways read and make, under the call names of
// mex/windows/libmx.def. Column-major storage; a sparse matrix is in
// compressed columns with 64-bit indices.
#define WYRL_BUILDING_STANDIN_MX
#include "StandIn.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

// Keeps each array as one heap record whose vectors own the values and, for a sparse matrix, the
// row indices and column starts. Both creators fill such a record and pass it through Adopt, which
// counts it as live; mxDestroyArray deletes it and takes it off the count. The other calls read
// the record's fields. The data pointers they hand out point into its vectors, so they are
// writable but end with the array.
struct mxArray_tag {
  int classId = mxDOUBLE_CLASS;
  bool complex = false;
  bool sparse = false;
  std::vector<size_t> dims;
  // Whole elements of the class (for a sparse matrix, nzmax doubles),
  // kept in doubles so that every class is aligned.
  std::vector<double> real, imaginary;
  std::vector<mwIndex> ir, jc;
};

namespace {

std::atomic<long> liveArrays{0};

size_t ElementSize(int classId) {
  switch (classId) {
    case mxDOUBLE_CLASS: return 8;
    case mxSINGLE_CLASS: return 4;
    case mxINT32_CLASS: return 4;
    case kLogicalClass: return 1;
    case kCharClass: return 2;
    default: return 8;
  }
}

size_t Elements(const mxArray* a) {
  size_t count = 1;
  for (size_t d : a->dims) count *= d;
  return count;
}

// Room for count elements of the class, zero-filled.
std::vector<double> Storage(int classId, size_t count) {
  // Rounds the byte count up to whole doubles: three int32 values take 12 bytes, (12 + 7) / 8 = 2
  // doubles. A count of 0 gives an empty vector, which mxGetPr reports as null.
  return std::vector<double>((count * ElementSize(classId) + sizeof(double) - 1) / sizeof(double));
}

mxArray* Adopt(mxArray* a) {
  ++liveArrays;
  return a;
}

}  // namespace

extern "C" {

mxArray* standInArray(int classId, size_t ndims, const size_t* dims, int complex) {
  mxArray* a = new mxArray_tag;
  a->classId = classId;
  a->complex = complex != 0;
  // Fewer than two dimensions are padded with 1, so {5} becomes 5 x 1 and mxGetM and mxGetN can
  // index without a check.
  a->dims.assign(dims, dims + ndims);
  while (a->dims.size() < 2) a->dims.push_back(1);
  a->real = Storage(classId, Elements(a));
  if (a->complex) a->imaginary = Storage(classId, Elements(a));
  return Adopt(a);
}

mxArray* standInSparse(size_t m, size_t n, size_t nzmax, int complex) {
  mxArray* a = new mxArray_tag;
  a->sparse = true;
  a->complex = complex != 0;
  a->dims = {m, n};
  if (nzmax == 0) nzmax = 1;  // as MATLAB, room for one entry at least
  a->real.assign(nzmax, 0.0);
  if (a->complex) a->imaginary.assign(nzmax, 0.0);
  a->ir.assign(nzmax, 0);
  // One start more than there are columns: the last holds the number of stored entries once the
  // caller has filled them in, and exists even when n is 0.
  a->jc.assign(n + 1, 0);
  return Adopt(a);
}

int standInClass(const mxArray* array) { return array->classId; }

long standInLiveArrays(void) { return liveArrays.load(); }

double* mxGetPr(const mxArray* array) {
  return array->real.empty() ? nullptr : const_cast<double*>(array->real.data());
}

size_t mxGetM(const mxArray* array) { return array->dims[0]; }

size_t mxGetN(const mxArray* array) {
  // Dimensions past the first are folded together, so a 2 x 3 x 4 array has 12 columns.
  size_t columns = 1;
  for (size_t d = 1; d < array->dims.size(); ++d) columns *= array->dims[d];
  return columns;
}

double mxGetScalar(const mxArray* array) {
  if (array->real.empty() || (!array->sparse && Elements(array) == 0)) return 0.0;
  // The sparse value is the first stored entry, wherever it lies in the matrix; the room allocated
  // does not show whether there is one, the last column start does.
  if (array->sparse) return array->jc.back() > 0 ? array->real[0] : 0.0;
  const void* first = array->real.data();
  // The storage is typed as doubles but holds packed elements of the class, so the first must be
  // read at its own width before it is widened.
  switch (array->classId) {
    case mxDOUBLE_CLASS: return *static_cast<const double*>(first);
    case mxSINGLE_CLASS: return *static_cast<const float*>(first);
    case mxINT32_CLASS: return *static_cast<const int32_t*>(first);
    case kLogicalClass: return *static_cast<const uint8_t*>(first);
    case kCharClass: return *static_cast<const uint16_t*>(first);
    default: return 0.0;
  }
}

mwIndex* mxGetIr_730(const mxArray* array) {
  return array->sparse ? const_cast<mwIndex*>(array->ir.data()) : nullptr;
}

mwIndex* mxGetJc_730(const mxArray* array) {
  return array->sparse ? const_cast<mwIndex*>(array->jc.data()) : nullptr;
}

bool mxIsComplex(const mxArray* array) { return array->complex; }

mwSize mxGetNumberOfDimensions_730(const mxArray* array) { return array->dims.size(); }

bool mxIsSparse(const mxArray* array) { return array->sparse; }

bool mxIsSingle(const mxArray* array) { return array->classId == mxSINGLE_CLASS; }

bool mxIsDouble(const mxArray* array) { return array->classId == mxDOUBLE_CLASS; }

bool mxIsNumeric(const mxArray* array) {
  // Logical (3) and char (4) fall below the range and do not count as numeric.
  return array->classId >= mxDOUBLE_CLASS && array->classId <= 15;  // double .. uint64
}

bool mxIsLogical(const mxArray* array) { return array->classId == kLogicalClass; }

mxArray* mxCreateNumericMatrix_730(mwSize m, mwSize n, mxClassID classid, mxComplexity flag) {
  const size_t dims[2] = {m, n};
  return standInArray(classid, 2, dims, flag == mxCOMPLEX);
}

void mxDestroyArray(mxArray* array) {
  // Null returns before the count is lowered, so only real arrays change it.
  if (!array) return;
  delete array;
  --liveArrays;
}

}  // extern "C"
