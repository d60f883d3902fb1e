// The .npy header's reader and writer, and the mapping of a features file
// and its labels file.
#include "NpyFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "Files.h"
#include "Platform.h"
#include "Readers.h"
#include "SparseText.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wyrl {

namespace {

const char kMagic[] = "\x93NUMPY";
const size_t kMagicBytes = 6;
const size_t kGrowthDigits = 21;

Status Refused(const std::string& fileName, const std::string& problem) {
  return Status{StatusKind::BadInput, "Error in " + fileName + ": " + problem};
}

// A shape as NumPy writes it: "(3, 2)", "(3,)", "()".
std::string ShapeText(const std::vector<uint64_t>& shape) {
  std::string text = "(";
  for (size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Reads the dict literal of a header, [p, end), strictly: Python's literal
// syntax for the three keys' values alone, a string, True or False, and a
// tuple of whole numbers, blanks between the tokens.
class HeaderDict {
 public:
  HeaderDict(const char* begin, const char* end) : p_(begin), end_(end) {}

  // The problem, empty when the dict is read whole into header.
  std::string Read(NpyHeader& header) {
    Blanks();
    if (!Take('{')) return "the header is not a dict";
    bool seen[3] = {false, false, false};
    for (;;) {
      Blanks();
      if (Take('}')) break;
      std::string key;
      if (!String(key)) return "a key of the header is not a quoted string";
      static const char* const kKeys[3] = {"descr", "fortran_order", "shape"};
      int which = -1;
      for (int k = 0; k < 3; ++k)
        if (key == kKeys[k]) which = k;
      if (which < 0) return "the header has the key '" + key + "', not one of a .npy file";
      if (seen[which]) return "the header has the key '" + key + "' twice";
      seen[which] = true;
      Blanks();
      if (!Take(':')) return "no ':' after the header's key '" + key + "'";
      Blanks();
      std::string problem;
      if (which == 0 && !String(header.descr))
        problem = "the data type is not a plain type such as '<f4' (a structured type?)";
      if (which == 1 && !Boolean(header.fortranOrder))
        problem = "'fortran_order' is not True or False";
      if (which == 2) problem = Shape(header.shape);
      if (!problem.empty()) return problem;
      Blanks();
      if (Take('}')) break;
      if (!Take(',')) return "no ',' between the header's entries";
    }
    if (!seen[0] || !seen[1] || !seen[2])
      return "the header lacks one of 'descr', 'fortran_order' and 'shape'";
    Blanks();
    if (p_ != end_) return "the header has more after its dict";
    return std::string();
  }

 private:
  void Blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string literal in single or double quotes, of printable characters
  // without escapes.
  bool String(std::string& text) {
    if (p_ == end_ || (*p_ != '\'' && *p_ != '"')) return false;
    const char quote = *p_++;
    const char* start = p_;
    while (p_ < end_ && *p_ != quote) {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    text.assign(start, p_++);
    return true;
  }
  bool Word(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool Boolean(bool& value) {
    if (Word("True")) return value = true;
    if (Word("False")) return !(value = false);
    return false;
  }
  // A whole number of decimal digits below 2^63.
  bool Count(uint64_t& value) {
    const char* start = p_;
    value = 0;
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const uint64_t digit = static_cast<uint64_t>(*p_ - '0');
      if (value > (kNpyLargestCount - digit) / 10) return false;
      value = value * 10 + digit;
    }
    return p_ > start;
  }
  // A tuple: "()", "(n,)", "(n, m)", "(n, m,)".
  std::string Shape(std::vector<uint64_t>& shape) {
    shape.clear();
    const char* const problem = "the shape is not a tuple of whole numbers below 2^63";
    if (!Take('(')) return problem;
    for (bool comma = true;;) {
      Blanks();
      if (Take(')')) {
        if (shape.size() == 1 && !comma) return problem;  // "(n)" is a number, not a tuple
        return std::string();
      }
      if (!comma) return problem;
      uint64_t value = 0;
      if (!Count(value)) return problem;
      if (shape.size() == kNpyMaxDimensions)
        return "the shape has more than " + std::to_string(kNpyMaxDimensions) + " dimensions";
      shape.push_back(value);
      Blanks();
      comma = Take(',');
    }
  }

  const char* p_;
  const char* end_;
};

bool LittleEndianMachine() {
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

}  // namespace

Status ParseNpyHeader(const unsigned char* bytes, size_t size, const std::string& fileName,
                      NpyHeader& header) {
  header = NpyHeader();
  if (size < kMagicBytes + 2 || std::memcmp(bytes, kMagic, kMagicBytes) != 0)
    return Refused(fileName, "not a .npy file (it does not begin with \"\\x93NUMPY\")");
  header.major = bytes[6];
  header.minor = bytes[7];
  if (header.major < 1 || header.major > 3 || header.minor != 0)
    return Refused(fileName, "the .npy version " + std::to_string(header.major) + "." +
                                 std::to_string(header.minor) +
                                 " is not read (1.0, 2.0 and 3.0 are)");
  const size_t lengthBytes = header.major == 1 ? 2 : 4;
  const size_t prefix = kMagicBytes + 2 + lengthBytes;
  if (size < prefix) return Refused(fileName, "the file ends within its header");
  uint64_t length = 0;
  for (size_t k = 0; k < lengthBytes; ++k) length |= uint64_t(bytes[8 + k]) << (8 * k);
  if (length > kNpyMaxHeaderBytes)
    return Refused(fileName, "the header's length " + std::to_string(length) +
                                 " is above the most read, " + std::to_string(kNpyMaxHeaderBytes));
  if (size - prefix < length) return Refused(fileName, "the file ends within its header");
  const char* text = reinterpret_cast<const char*>(bytes + prefix);
  const char* end = text + length;
  if (length == 0 || end[-1] != '\n') return Refused(fileName, "the header does not end in '\\n'");
  --end;
  // Only the literal's own characters are read: latin-1 or utf-8 beyond
  // ASCII could stand only inside a string, and no value read holds one.
  for (const char* p = text; p < end; ++p)
    if (static_cast<unsigned char>(*p) >= 0x7f || (*p < 0x20 && *p != '\t'))
      return Refused(fileName, "the header holds a byte that is not a printable ASCII character");
  const std::string problem = HeaderDict(text, end).Read(header);
  if (!problem.empty()) return Refused(fileName, problem);
  header.dataOffset = prefix + static_cast<size_t>(length);
  return Status();
}

Status CheckFloat32Array(const NpyHeader& header, uint64_t fileSize, size_t rank,
                         const std::string& rankMeaning, const std::string& fileName) {
  const std::string& d = header.descr;
  const bool little = d == "<f4" || (d == "=f4" && LittleEndianMachine());
  if (!little) {
    const std::string as = " ('" + d + "'); only little-endian float32 ('<f4') is read: convert with ";
    if (d.size() == 3 && d.compare(1, 2, "f8") == 0)
      return Refused(fileName, "the data type is float64" + as + "astype(numpy.float32)");
    if (d == ">f4" || d == "=f4")
      return Refused(fileName, "the data type is big-endian float32" + as + "astype('<f4')");
    return Refused(fileName, "the data type is '" + d + "'; only little-endian float32 ('<f4') is "
                                                        "read: convert with astype(numpy.float32)");
  }
  if (header.fortranOrder)
    return Refused(fileName, "the array is in Fortran order; only C order is read: convert with "
                             "numpy.ascontiguousarray");
  if (header.shape.size() != rank)
    return Refused(fileName, "the shape " + ShapeText(header.shape) + " is not " + rankMeaning);
  uint64_t values = 1;
  for (const uint64_t n : header.shape) {
    if (n != 0 && values > std::numeric_limits<uint64_t>::max() / 4 / n)
      return Refused(fileName, "the shape " + ShapeText(header.shape) + " is too large");
    values *= n;
  }
  if (header.dataOffset % 4 != 0)
    return Refused(fileName, "the data does not start on a 4-byte boundary");
  const uint64_t held = fileSize > header.dataOffset ? fileSize - header.dataOffset : 0;
  if (held != values * 4)
    return Refused(fileName, std::string(held < values * 4 ? "the data is truncated" : "the file is longer than its data") +
                                 ": the shape " + ShapeText(header.shape) + " takes " +
                                 std::to_string(values * 4) + " bytes, the file holds " +
                                 std::to_string(held));
  return Status();
}

std::string NpyHeaderBytes(const std::vector<uint64_t>& shape, size_t minimumBytes) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': " + ShapeText(shape) + ", }";
  // NumPy leaves room for the first count to grow to 21 digits, so that a
  // header written again with a larger count fits in place: the same room
  // here makes the same bytes as numpy.save.
  const size_t firstDigits = shape.empty() ? 1 : std::to_string(shape[0]).size();
  dict.append(kGrowthDigits - std::min(firstDigits, kGrowthDigits), ' ');
  for (int major = 1;; ++major) {
    const size_t prefix = kMagicBytes + 2 + (major == 1 ? 2 : 4);
    size_t total = prefix + dict.size() + 1;
    if (total < minimumBytes) total = minimumBytes;
    total = (total + 63) / 64 * 64;
    const size_t length = total - prefix;
    if (major == 1 && length > 65535) continue;
    std::string bytes(kMagic, kMagicBytes);
    bytes += static_cast<char>(major);
    bytes += '\0';
    for (size_t k = 0; k < prefix - kMagicBytes - 2; ++k)
      bytes += static_cast<char>((length >> (8 * k)) & 0xff);
    bytes += dict;
    bytes.append(total - 1 - bytes.size(), ' ');
    return bytes + '\n';
  }
}

MappedFile::~MappedFile() { Unmap(); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Unmap();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(handle_, other.handle_);
  }
  return *this;
}

int MappedFile::Map(const std::string& name) {
  Unmap();
  if (IsDirectory(name.c_str())) return EISDIR;
#ifdef _WIN32
  return MapFileReadOnly(name, data_, size_, handle_);
#else
  const int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  size_ = static_cast<uint64_t>(status.st_size);
  if (size_ > 0) {
    void* view = mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
      const int error = errno;
      close(fd);
      size_ = 0;
      return error;
    }
    data_ = static_cast<const unsigned char*>(view);
  }
  close(fd);  // the mapping stays
  return 0;
#endif
}

void MappedFile::Unmap() {
#ifdef _WIN32
  if (data_ || handle_) UnmapFileView(data_, handle_);
#else
  if (data_) munmap(const_cast<unsigned char*>(data_), static_cast<size_t>(size_));
#endif
  data_ = nullptr;
  size_ = 0;
  handle_ = nullptr;
}

bool IsNpyName(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".npy") == 0;
}

std::string NpyLabelsName(const std::string& featuresFile) {
  return featuresFile.substr(0, featuresFile.size() - 4) + ".labels.npy";
}

DataSet<FeaturePoint> NpyData::set() const {
  DataSet<FeaturePoint> set;
  set.points = points.data();
  set.labels = labels;
  set.numPoints = numPoints;
  set.dim = numFeatures + 1;
  set.mapped = true;
  return set;
}

namespace {

// Maps one file and reads its header, checked as a float32 array of rank
// dimensions.
Status MapArray(const std::string& name, size_t rank, const std::string& rankMeaning, MappedFile& file,
                NpyHeader& header) {
  if (const int error = file.Map(name))
    return Status{StatusKind::FileError, "Error in opening file: " + name, ReasonLine(name, error)};
  const size_t held = static_cast<size_t>(std::min<uint64_t>(file.size(), kNpyMaxHeaderBytes + 16));
  const Status parsed = ParseNpyHeader(file.data(), held, name, header);
  if (!parsed.ok()) return parsed;
  return CheckFloat32Array(header, file.size(), rank, rankMeaning, name);
}

}  // namespace

Status MapNpyData(const std::string& featuresFile, NpyData& data) {
  data = NpyData();
  NpyData mapped;
  const std::string labelsFile = NpyLabelsName(featuresFile);
  NpyHeader features, labels;
  Status status = MapArray(featuresFile, 2, "(points, features)", mapped.featureFile, features);
  if (!status.ok()) return status;
  status = MapArray(labelsFile, 1, "(points,) for the labels of " + featuresFile, mapped.labelFile, labels);
  if (!status.ok()) return status;
  if (features.shape[0] > static_cast<uint64_t>(std::numeric_limits<int>::max() - 1) ||
      features.shape[1] > static_cast<uint64_t>(kMaxFeatures))
    return Refused(featuresFile, "the shape " + ShapeText(features.shape) +
                                     " is too large for 32-bit counts");
  if (labels.shape[0] != features.shape[0])
    return Refused(labelsFile, "it holds " + std::to_string(labels.shape[0]) + " labels but " +
                                   featuresFile + " holds " + std::to_string(features.shape[0]) +
                                   " points");
  mapped.numPoints = static_cast<int>(features.shape[0]);
  mapped.numFeatures = static_cast<int>(features.shape[1]);
  mapped.rows = reinterpret_cast<const float*>(mapped.featureFile.data() + features.dataOffset);
  mapped.labels = reinterpret_cast<const float*>(mapped.labelFile.data() + labels.dataOffset);
  mapped.points.resize(static_cast<size_t>(mapped.numPoints));
  for (size_t i = 0; i < mapped.points.size(); ++i)
    mapped.points[i].features = mapped.rows + i * static_cast<size_t>(mapped.numFeatures);
  data = std::move(mapped);
  return Status();
}

}  // namespace wyrl
