// Data files as text: how every reader reads a number, the dense format
// (a header line "numPoints numFeatures", then "label value value ..." a
// point) and its reader, the labels a training takes, the format that a
// file's content shows, and a file of either format read through one
// opening. The sparse format itself is SparseText.h's. Beside them, the
// points that a gateway builds from a host's matrices and releases.
#ifndef WYRL_DATA_TEXT_H
#define WYRL_DATA_TEXT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Records.h"
#include "SparseText.h"
#include "Status.h"
#include "ThreadPolicy.h"

namespace wyrl {

// Reads the whole of [begin, end) as a decimal number, as the C library's
// string-to-double conversion reads one (one optional sign, decimal digits,
// fraction and exponent, or inf and nan as it spells them), correctly
// rounded. False for anything else: a token that is not a number, or a
// number with more after it (a decimal comma, a hexadecimal prefix, a unit)
// would otherwise be read as 0 or as its prefix and silently change the
// data. Every reader of numbers in data files reads them through this.
bool ParseNumber(const char* begin, const char* end, double& value);

// The allocator of a vector whose elements a resize leaves as they are
// (uninitialised, for a plain type) rather than setting them to zero: the
// threads that fill them touch their memory first, not the thread that
// makes the room.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

// A dense data set read from a text data file: one row of dim floats per
// point, the features followed by the constant 1, and one label per point.
// The rows are held in blocks of consecutive rows that the record owns, so
// that a large file costs a few allocations rather than one per point.
struct DenseData {
  DenseData() = default;
  DenseData(DenseData&&) = default;
  DenseData& operator=(DenseData&&) = default;
  // The rows point into the storage below: copies would share it.
  DenseData(const DenseData&) = delete;
  DenseData& operator=(const DenseData&) = delete;

  UnsetVector<float*> rows;
  UnsetVector<float> labels;
  int dim = 0;
  std::vector<std::unique_ptr<float[]>> storage;

  int numPoints() const { return static_cast<int>(rows.size()); }
  DataSet<DensePoint> set() const;
};

// Reads a text data file. On failure data is untouched. The file is read
// in blocks of bounded size and parsed on the cores; the points, the
// messages and their line numbers are those of a reading line by line.
Status ReadData(const char* fileName, DenseData& data);

// Training needs labels of +1 and -1: FirstBadLabel gives the index of the
// first label that is neither (NaN included), or -1 when there is none;
// CountBadLabels how many there are. Scoring takes any label.
int FirstBadLabel(const float* labels, int numPoints);
int CountBadLabels(const float* labels, int numPoints);

// The two formats of a data file: the dense format that ReadData reads (a
// header line "numPoints numFeatures", then one line per point) and the
// sparse text format "label index:value ..." (SparseText.h).
enum class DataFormat { Dense, Sparse };

// The format that a data file's first lines show, [begin, end) being its
// first kFormatBytes bytes (all of them when it is shorter). Blank lines and
// '#' comment lines are passed over, and so is a line of one field and no
// colon (a sparse point whose features are all 0, "-1"); the first other
// line decides: the two counts of a dense header make the file dense, a
// field with a colon sparse, anything else dense. Lines of one field alone
// make a sparse file; no line with content, a dense one, so that ReadData
// tells what is wrong.
DataFormat DataFormatOfText(const char* begin, const char* end);
const size_t kFormatBytes = size_t(4) << 20;

// The format of a data file by its content (DataFormatOfText on its first
// bytes); dense when the file cannot be read.
DataFormat DataFormatOf(const char* fileName);

// A data file of either format, dense rows or sparse text, as its content
// shows (DataFormatOf): the format is told from the first bytes read and
// the rest read on from them, one opening of the file for both, so that a
// pipe, a FIFO or a process substitution reads as the plain file does.
// featureLimit is ReadSparseText's, for a sparse file. A file that cannot
// be opened is refused as ReadData refuses it. The lines are parsed on the
// policy's threads; what is read is the same for any policy.
struct DataText {
  DataFormat format = DataFormat::Dense;
  DenseData dense;
  SparseText sparse;
};
Status ReadDataFile(const char* fileName, int featureLimit, DataText& data,
                    const ThreadPolicy& threads = ThreadPolicy());

// A data file of either format (DataFormatOf) read point by point, line
// by line, in memory bounded by its longest line, for a writer that passes
// the points on as they come: begin(format, features) once before the
// first point, then take(features, label) for each point in file order,
// its row of features values (those a sparse line does not name 0) and
// its label as read (a dense file's in single precision). Either returns
// false to stop, and the reading then returns Ok. featureLimit is the
// number of features of a sparse file (-d) when not negative; a dense
// file's header gives its own, which begin gets. A sparse file without featureLimit is read twice, first for
// its largest index, so it must be a regular file. The failures are those
// of ReadDataFile, named by file and line.
struct PointStream {
  std::function<bool(DataFormat format, int features)> begin;
  std::function<bool(const float* features, double label)> take;
};
Status StreamDataFile(const char* fileName, int featureLimit, const PointStream& stream);

// Releases a dense data set of rows allocated one by one, as a gateway makes
// them.
void FreeDenseData(float** data, float* labels, int numPoints);

// Builds sparse points from a compressed-column matrix of numPoints columns:
// column i holds the entries columnStarts[i] .. columnStarts[i+1]-1 of
// rowIndices and values. The caller checks that the counts fit 32 bits.
SparseRow* BuildSparseData(const int64_t* columnStarts, const int64_t* rowIndices,
                           const double* values, int numPoints);
void FreeSparseData(SparseRow* rows, int numPoints);

}  // namespace wyrl

#endif  // WYRL_DATA_TEXT_H
