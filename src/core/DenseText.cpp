// The dense text format's reader (a header line, then a label and the
// values of a point a line, read in blocks and parsed on the cores), the
// one reading of a number that every reader shares, the check of labels
// for training, the format told from a file's first lines, and the release
// of a gateway's dense rows.
#include "DataText.h"
#include "Files.h"
#include "LineReader.h"
#include "ParseLines.h"
#include "Readers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace wyrl {

namespace {

// Reads digits with at most one decimal point, [p, end), the form of
// nearly every value in a data file, exactly: when the digits make a whole
// number m below 2^53 and the point stands at most 22 digits from the end,
// m and 10^k are exact doubles and one division rounds m / 10^k correctly,
// as the C library's conversion rounds the decimal. False when the text
// has another form or more digits, for the general conversion to read.
bool ParsePlainDecimal(const char* p, const char* end, double& value) {
  static const double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  uint64_t m = 0;
  int digits = 0, decimals = 0;
  bool point = false;
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - '0';
    if (d < 10) {
      if (++digits > 19) return false;
      m = m * 10 + d;
      decimals += point;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0 || m >= (uint64_t(1) << 53) || decimals > 22) return false;
  value = static_cast<double>(m) / kPowers[decimals];
  return true;
}

// Reads one token of a dense data line as a whole number (see
// ParseNumber). Leading white space is skipped, and only the line end may
// follow the number, since it stays attached to the last token of a line.
bool ParseValue(const char* begin, const char* end, double& out) {
  while (begin < end && IsSpace(*begin)) ++begin;
  while (end > begin && (end[-1] == '\n' || end[-1] == '\r')) --end;
  return ParseNumber(begin, end, out);
}

// Parses a header count: decimal digits, optionally followed by white space
// only (the line end stays attached to the last token).
bool ParseCount(const char* begin, const char* end, int& count) {
  long long value = 0;
  if (begin < end && *begin == '+') ++begin;
  const std::from_chars_result r = std::from_chars(begin, end, value);
  if (r.ec != std::errc() || value < 0 || value > INT_MAX - 1) return false;
  for (const char* p = r.ptr; p < end; ++p)
    if (!IsSpace(*p)) return false;
  count = static_cast<int>(value);
  return true;
}

// Splits line[0, length) at runs of spaces; calls take(begin, end) per token.
template <typename Take>
void ForEachToken(const char* line, size_t length, Take take) {
  const char* p = line;
  const char* end = line + length;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && *p != ' ') ++p;
    take(start, p);
  }
}

// Reads the header line: two counts first (points, features), anything
// after them ignored.
bool ParseHeader(const char* line, size_t length, int counts[2]) {
  int found = 0;
  bool ok = true;
  ForEachToken(line, length, [&](const char* b, const char* e) {
    if (found < 2 && !ParseCount(b, e, counts[found])) ok = false;
    ++found;
  });
  return ok && found >= 2;
}

// The first problem among the data lines of one piece of a data file.
struct DenseLines {
  long problemLine = 0;  // 0: no problem
  bool notANumber = false;
  std::string token;  // the token that is not a number
};

// Where the points of one block of a data file go: the rows of its lines
// that the header's count has room for, one after another, then their
// labels; null where those lines cannot fill their rows. pointers, where
// not null, gets each row's place as its line is stored.
struct RowBlock {
  float* values = nullptr;
  float* labels = nullptr;
  float** pointers = nullptr;
  long firstIndex = 0;  // the point of the block's first line
  long stored = 0;      // how many of its lines are points
};

// Parses the data lines of a piece: every value a whole number, label
// first, rowLength - 1 features. The lines of points are stored in their
// block's rows and labels, in place; the later ones are only checked.
void ParseDataLines(const LineSpan& span, const RowBlock& block, int rowLength, DenseLines& out) {
  out.problemLine = 0;
  ForEachLine(span, [&](const char* line, size_t length, long number) {
    const long offset = number - 2 - block.firstIndex;
    float* row = offset < block.stored && block.values
                     ? block.values + static_cast<size_t>(offset) * static_cast<size_t>(rowLength)
                     : nullptr;
    float label = 0.0f;
    int tokens = 0;
    const char* notANumber = nullptr;  // the first token that is not a number
    const char* notANumberEnd = nullptr;
    ForEachToken(line, length, [&](const char* b, const char* e) {
      double value = 0.0;
      const bool parsed = ParseValue(b, e, value);
      // A lone line end after a trailing space is a value of its own, as
      // the format counts it: the count check below reports it.
      const bool lineEnd = b < e && (*b == '\n' || *b == '\r');
      if (!parsed && !lineEnd && !notANumber) {
        notANumber = b;
        notANumberEnd = e;
      }
      if (tokens == 0) {
        label = static_cast<float>(value);
      } else if (row && tokens < rowLength) {
        row[tokens - 1] = static_cast<float>(value);
      }
      ++tokens;
    });
    if (notANumber) {
      while (notANumberEnd > notANumber && (notANumberEnd[-1] == '\n' || notANumberEnd[-1] == '\r'))
        --notANumberEnd;
      out.problemLine = number;
      out.notANumber = true;
      out.token.assign(notANumber, notANumberEnd);
      return false;
    }
    // A line without any token still counts as a line whose label is 0.
    const long long values = (tokens == 0 ? 0 : tokens - 1) + 1LL;
    if (values != rowLength) {
      out.problemLine = number;
      out.notANumber = false;
      return false;
    }
    if (row) {
      row[rowLength - 1] = 1.0f;
      block.labels[offset] = label;
      if (block.pointers) block.pointers[offset] = row;
    }
    return true;
  });
}

// The failure of a piece's first problem line, as the readers tell it.
Status LinesFailure(const DenseLines& piece, const char* fileName) {
  const std::string where = std::string(" while reading data from file: ") + fileName +
                            " at line number: " + std::to_string(piece.problemLine);
  return piece.notANumber
             ? Failure(StatusKind::BadInput, "Not a number" + where + ": \"" + piece.token + "\"")
             : Failure(StatusKind::BadInput, "Dimension Mismatch" + where);
}

}  // namespace

Status ReadDenseHeader(LineReader& reader, const char* fileName, int& declaredPoints,
                       int& rowLength) {
  const char* line = nullptr;
  size_t length = 0;
  if (!reader.Next(line, length)) {
    return Failure(StatusKind::BadInput,
                   std::string("Missing header line (number of points and of features) in file: ") +
                       fileName);
  }
  int headerValues[2] = {0, 0};
  if (!ParseHeader(line, length, headerValues)) {
    return Failure(StatusKind::BadInput,
                   std::string("The header line must hold two non-negative integers (number of "
                               "points and of features) in file: ") +
                       fileName);
  }
  declaredPoints = headerValues[0];
  rowLength = headerValues[1] + 1;
  return Status();
}

Status ParseDenseLine(const char* line, size_t length, long number, int rowLength, float* row,
                      float& label, const char* fileName) {
  const RowBlock block{row, &label, nullptr, number - 2, 1};
  DenseLines piece;
  ParseDataLines(LineSpan{line, line + length, number, 1}, block, rowLength, piece);
  return piece.problemLine ? LinesFailure(piece, fileName) : Status();
}

Status DenseCountMismatch(const char* fileName) {
  return Failure(StatusKind::CountMismatch,
                 std::string("Mismatch in total number of datapoints in file: ") + fileName);
}

bool ParseNumber(const char* begin, const char* end, double& value) {
  const char* p = begin;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end || *p == '+' || *p == '-') return false;  // one sign only, then the number
  double read = 0.0;
  if (ParsePlainDecimal(p, end, read)) {
    value = negative ? -read : read;
    return true;
  }
  const std::from_chars_result r = std::from_chars(p, end, read, std::chars_format::general);
  if (r.ptr != end || r.ec == std::errc::invalid_argument) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod knows the correctly rounded infinity,
    // denormal or zero. The token is copied so that strtod stops at its end.
    read = std::strtod(std::string(p, end).c_str(), nullptr);
  }
  value = negative ? -read : read;
  return true;
}

DataSet<DensePoint> DenseData::set() const {
  DataSet<DensePoint> data;
  data.points = rows.data();
  data.labels = labels.data();
  data.numPoints = numPoints();
  data.dim = dim;
  return data;
}

Status OpenDataFile(const char* fileName, std::FILE*& file) {
  if (IsDirectory(fileName))
    return Failure(StatusKind::FileError,
                   std::string("Error in Opening file: ") + fileName + " (it is a folder)");
  // Bytes as they are, on every platform: Windows' text mode would drop
  // carriage returns and end the file at a Ctrl-Z.
  file = std::fopen(fileName, "rb");
  if (!file) {
    const int error = errno;
    return Status{StatusKind::FileError, std::string("Error in Opening file: ") + fileName,
                  ReasonLine(fileName, error)};
  }
  return Status();
}

Status ReadData(const char* fileName, DenseData& data, const ReadingPlan& plan) {
  std::FILE* file = nullptr;
  const Status opened = OpenDataFile(fileName, file);
  if (!opened.ok()) return opened;
  LineReader reader(file, plan.blockBytes);
  return ReadData(reader, fileName, data, plan);
}

Status ReadData(LineReader& reader, const char* fileName, DenseData& data,
                const ReadingPlan& plan) {
  int declaredPoints = 0, rowLength = 0;
  const Status header = ReadDenseHeader(reader, fileName, declaredPoints, rowLength);
  if (!header.ok()) return header;

  DenseData read;
  read.dim = rowLength;
  // A file that can hold the points its header declares (each line at
  // least its values and a space between two) gets one allocation for all
  // their rows, made before any is read, and the labels and row pointers
  // in place, each set by the thread that parses its line (so that their
  // memory is touched first there, not here). Otherwise
  // (a pipe, whose size is not known, or a file too short for its header,
  // which the reading will refuse) each block gets its own as it comes.
  const int64_t size = FileSize(reader.file());
  const size_t rowSize = static_cast<size_t>(rowLength);
  float* allRows = nullptr;
  if (size >= 0 && declaredPoints > 0 &&
      static_cast<double>(declaredPoints) * (2.0 * rowLength - 1) <= static_cast<double>(size)) {
    read.storage.emplace_back(new float[static_cast<size_t>(declaredPoints) * rowSize]);
    allRows = read.storage.back().get();
    read.labels.resize(declaredPoints);
    read.rows.resize(declaredPoints);
  } else {
    read.rows.reserve(std::min(declaredPoints, 1 << 20));
  }
  std::vector<RowBlock> blocks;
  long dataLines = 0;
  Status problem;
  const bool complete = ParseLines<DenseLines>(
      reader, 2, plan,
      [&](long firstLine, long lines, size_t bytes) {
        dataLines += lines;
        RowBlock block;
        block.firstIndex = firstLine - 2;
        block.stored = std::max(0L, std::min(lines, declaredPoints - block.firstIndex));
        if (block.stored == 0) return block;
        if (allRows) {
          block.values = allRows + static_cast<size_t>(block.firstIndex) * rowSize;
          block.labels = read.labels.data() + block.firstIndex;
          block.pointers = read.rows.data() + block.firstIndex;
          return block;
        }
        // One allocation for the rows and labels of the block's points.
        // Tokens are separated by spaces, so a line of L bytes holds at most
        // (L + 1) / 2 values and the block's lines at most (bytes + lines) /
        // 2: rows of more values cannot all be filled, a line of the block
        // will be refused, and no room is made for them (a header of a few
        // bytes could otherwise ask for gigabytes).
        const double values = static_cast<double>(block.stored) * rowLength;
        if (values > (static_cast<double>(bytes) + static_cast<double>(lines)) / 2) return block;
        read.storage.emplace_back(new float[static_cast<size_t>(values) + block.stored]);
        block.values = read.storage.back().get();
        block.labels = block.values + static_cast<size_t>(values);
        for (long k = 0; k < block.stored; ++k)
          read.rows.push_back(block.values + static_cast<size_t>(k) * static_cast<size_t>(rowLength));
        blocks.push_back(block);
        return block;
      },
      [&](const RowBlock& block, const LineSpan& span, DenseLines& piece) {
        ParseDataLines(span, block, rowLength, piece);
      },
      [&](DenseLines& piece) {
        if (!piece.problemLine) return true;
        problem = LinesFailure(piece, fileName);
        return false;
      });
  if (!problem.ok()) return problem;
  if (!complete)
    return Failure(StatusKind::FileError, std::string("Error in reading file: ") + fileName +
                                              " (" + std::strerror(reader.error()) + ")");
  if (dataLines != declaredPoints) return DenseCountMismatch(fileName);
  if (!allRows) {
    read.labels.reserve(declaredPoints);
    for (const RowBlock& block : blocks)
      read.labels.insert(read.labels.end(), block.labels, block.labels + block.stored);
  }
  data = std::move(read);
  return Status();
}

Status ReadData(const char* fileName, DenseData& data) {
  return ReadData(fileName, data, ReadingPlan());
}

int FirstBadLabel(const float* labels, int numPoints) {
  for (int i = 0; i < numPoints; ++i)
    if (labels[i] != 1.0f && labels[i] != -1.0f) return i;
  return -1;
}

int CountBadLabels(const float* labels, int numPoints) {
  int count = 0;
  for (int i = 0; i < numPoints; ++i)
    if (labels[i] != 1.0f && labels[i] != -1.0f) ++count;
  return count;
}

namespace {

// DataFormatOfText on the first bytes [begin, end) of a text that may go
// on after them (whole: it does not): false where those bytes do not
// decide, as the lines that decide may follow, or the line that would
// decide goes on past end.
bool DecideFormat(const char* begin, const char* end, bool whole, DataFormat& format) {
  bool labelAlone = false;
  for (const char* line = begin; line < end;) {
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (!newline && !whole) return false;
    const size_t length = static_cast<size_t>((newline ? newline + 1 : end) - line);
    const char* hash = static_cast<const char*>(std::memchr(line, '#', length));
    const char* contentEnd = hash ? hash : line + length;
    const char* next = line + length;
    int fields = 0;
    Tokens tokens(line, contentEnd);
    for (const char *b, *e; tokens.Next(b, e);) ++fields;
    int counts[2];
    if (fields == 0) {
      // blank or a comment
    } else if (ParseHeader(line, length, counts)) {
      format = DataFormat::Dense;
      return true;
    } else if (std::memchr(line, ':', static_cast<size_t>(contentEnd - line))) {
      format = DataFormat::Sparse;
      return true;
    } else if (fields == 1) {
      // A label alone: a sparse point whose features are all 0, or the
      // start of some malformed file; the lines after it tell.
      labelAlone = true;
    } else {
      format = DataFormat::Dense;
      return true;
    }
    line = next;
  }
  format = labelAlone ? DataFormat::Sparse : DataFormat::Dense;
  return whole;
}

// The bytes of a file first looked at for its format, doubled until they
// decide: nearly every file shows it in its first line, and reading the
// whole of kFormatBytes first would cost a fresh process milliseconds.
const size_t kFirstFormatBytes = size_t(64) << 10;

}  // namespace

DataFormat DataFormatOfText(const char* begin, const char* end) {
  DataFormat format = DataFormat::Dense;
  DecideFormat(begin, end, true, format);
  return format;
}

DataFormat DataFormatOf(LineReader& reader) {
  DataFormat format = DataFormat::Dense;
  for (size_t bytes = kFirstFormatBytes;; bytes = std::min(2 * bytes, kFormatBytes)) {
    const char* begin = nullptr;
    const char* end = nullptr;
    reader.Peek(bytes, begin, end);
    // The file's rest, or all the bytes that the format is told from.
    const bool whole = static_cast<size_t>(end - begin) < bytes || bytes == kFormatBytes;
    if (DecideFormat(begin, end, whole, format)) return format;
  }
}

DataFormat DataFormatOf(const char* fileName) {
  FILE* file = std::fopen(fileName, "rb");
  if (!file) return DataFormat::Dense;
  LineReader reader(file);
  return DataFormatOf(reader);
}

void FreeDenseData(float** data, float* labels, int numPoints) {
  if (data)
    for (int i = 0; i < numPoints; ++i) delete[] data[i];
  delete[] data;
  delete[] labels;
}

}  // namespace wyrl
