// NumPy's .npy files of single-precision rows: the header read strictly
// and written as NumPy writes it, and a features file with its labels file
// mapped read-only, so that the rows are scored where they lie.
//
// A .npy file is the magic "\x93NUMPY", a major and a minor version byte,
// the header's length (2 bytes little-endian in version 1.0, 4 bytes in
// 2.0 and 3.0), the header, then the data. The header is a Python dict
// literal with the keys 'descr', 'fortran_order' and 'shape', padded with
// spaces so that the data starts on a 64-byte boundary, ending in '\n';
// version 3.0 allows utf-8 in it, the others latin-1.
#ifndef WYRL_NPY_FILE_H
#define WYRL_NPY_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Records.h"
#include "Status.h"

namespace wyrl {

// A header as read: the version, the dict's entries, and where the data
// begins (the bytes of magic, version, length and header).
struct NpyHeader {
  int major = 1;
  int minor = 0;
  std::string descr;
  bool fortranOrder = false;
  std::vector<uint64_t> shape;
  size_t dataOffset = 0;
};

// The longest header read, and the most dimensions of a shape: a file's
// header is outside input, and these bound what its reading may take.
const size_t kNpyMaxHeaderBytes = size_t(1) << 20;
const size_t kNpyMaxDimensions = 64;

// Parses the header at the start of bytes[0, size) (the whole file, or at
// least its header): the magic, a version 1.0, 2.0 or 3.0, the length, and
// the dict, read as a literal of exactly the three keys (no evaluation),
// each shape entry a whole number below 2^63. A failure is BadInput with
// the one line "Error in <fileName>: <problem>".
Status ParseNpyHeader(const unsigned char* bytes, size_t size, const std::string& fileName,
                      NpyHeader& header);

// Whether a parsed header holds little-endian float32 values ('<f4', or
// '=f4' on a little-endian machine) in C order, of rank dimensions, in a
// file of fileSize bytes whose data is exactly the shape's values, on a
// 4-byte boundary. A refusal (float64 and other types, big-endian, Fortran
// order, another rank, a shape whose size overflows, truncated or longer
// data) names the file and the problem, as ParseNpyHeader's do; what names
// the rank's meaning ("(points, features)") completes the shape's line.
Status CheckFloat32Array(const NpyHeader& header, uint64_t fileSize, size_t rank,
                         const std::string& rankMeaning, const std::string& fileName);

// The header bytes, magic to the final '\n', of a little-endian float32
// C-order array of that shape, as numpy.save writes them: the dict in
// NumPy's words and order, room for the first count to grow to 21 digits,
// padded with spaces so that the data starts on a 64-byte boundary, and at
// least minimumBytes long. A header written again with another first count
// (below 10^21) therefore fills the same room. Version 1.0 unless the
// header is too long for its 2-byte length, then 2.0.
std::string NpyHeaderBytes(const std::vector<uint64_t>& shape, size_t minimumBytes = 0);

// The largest shape entry ParseNpyHeader reads (2^63 - 1).
const uint64_t kNpyLargestCount = 9223372036854775807ull;

// A file mapped into memory read-only, whole, and unmapped when the record
// goes. An empty file maps to no bytes.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the file of that name: 0, or the system's error number (EISDIR
  // for a folder).
  int Map(const std::string& name);
  void Unmap();
  const unsigned char* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
  void* handle_ = nullptr;  // Windows' mapping object
};

// Whether a data file's name ends in ".npy": the programs read it as a
// features file with its labels beside it.
bool IsNpyName(const std::string& name);

// The labels file of a features file: NAME.labels.npy beside NAME.npy.
std::string NpyLabelsName(const std::string& featuresFile);

// A features file NAME.npy of shape (points, features) and its labels file
// NAME.labels.npy of shape (points,), both float32, mapped: the rows are
// FeatureRow points where they lie (the constant 1 implied), the labels as
// the text data format holds them.
struct NpyData {
  MappedFile featureFile;
  MappedFile labelFile;
  int numPoints = 0;
  int numFeatures = 0;
  const float* rows = nullptr;    // numPoints rows of numFeatures values
  const float* labels = nullptr;  // numPoints labels
  std::vector<FeatureRow> points;

  // The points over numFeatures + 1 values, the last the constant.
  DataSet<FeaturePoint> set() const;
};

// Maps the features file and the labels file beside it and checks both
// (CheckFloat32Array; the same number of points in each; counts that fit
// 32 bits). On failure data holds nothing.
Status MapNpyData(const std::string& featuresFile, NpyData& data);

}  // namespace wyrl

#endif  // WYRL_NPY_FILE_H
