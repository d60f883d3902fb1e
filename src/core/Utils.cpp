// Text data files and the small report helpers.
#include "Utils.h"
#include "Files.h"
#include "LineReader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace wyrl {

namespace {

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one token of a dense data line as a whole number (see
// ParseNumber). Leading white space is skipped, and only the line end may
// follow the number, since it stays attached to the last token of a line.
bool ParseValue(const char* begin, const char* end, double& out) {
  while (begin < end && IsCSpace(*begin)) ++begin;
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
    if (!IsCSpace(*p)) return false;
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

FileStatus Failure(int exitCode, std::string message) { return FileStatus{exitCode, std::move(message)}; }

}  // namespace

bool ParseNumber(const char* begin, const char* end, double& value) {
  const char* p = begin;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end || *p == '+' || *p == '-') return false;  // one sign only, then the number
  double read = 0.0;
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

FileStatus ReadData(const char* fileName, float**& data, float*& labels, int& dim,
                    int& numPoints) {
  if (IsDirectory(fileName))
    return Failure(kExitFileError,
                   std::string("Error in Opening file: ") + fileName + " (it is a folder)");
  // Bytes as they are, on every platform: Windows' text mode would drop
  // carriage returns and end the file at a Ctrl-Z.
  FILE* file = std::fopen(fileName, "rb");
  if (!file) return Failure(kExitFileError, std::string("Error in Opening file: ") + fileName);
  LineReader reader(file);

  const char* line = nullptr;
  size_t length = 0;
  if (!reader.Next(line, length)) {
    return Failure(1, std::string("Missing header line (number of points and of features) in file: ") +
                          fileName);
  }
  int headerValues[2] = {0, 0};
  if (!ParseHeader(line, length, headerValues)) {
    return Failure(1, std::string("The header line must hold two non-negative integers (number of "
                                  "points and of features) in file: ") +
                          fileName);
  }
  const int declaredPoints = headerValues[0];
  const int rowLength = headerValues[1] + 1;

  std::vector<float*> rows;
  std::vector<float> rowLabels;
  rows.reserve(std::min(declaredPoints, 1 << 20));
  rowLabels.reserve(rows.capacity());
  auto release = [&] {
    for (float* row : rows) delete[] row;
  };

  int lineIndex = 0;
  try {
    while (reader.Next(line, length)) {
      const bool stored = lineIndex < declaredPoints;
      // Tokens are separated by spaces, so a line of length bytes holds at
      // most (length + 1) / 2 values: a header that declares more values
      // than the line can hold gets the line's mismatch, not a row of that
      // size (a few bytes could otherwise ask for gigabytes).
      const bool fits = rowLength <= std::max<long long>(1, (static_cast<long long>(length) + 1) / 2);
      float* row = stored && fits ? new float[rowLength] : nullptr;
      if (row) rows.push_back(row);
      float label = 0.0f;
      int tokens = 0;
      const char* notANumber = nullptr;  // the first token that is not a number
      const char* notANumberEnd = nullptr;
      ForEachToken(line, length, [&](const char* b, const char* e) {
        double value = 0.0;
        const bool read = ParseValue(b, e, value);
        // A lone line end after a trailing space is a value of its own, as
        // the format counts it: the count check below reports it.
        const bool lineEnd = b < e && (*b == '\n' || *b == '\r');
        if (!read && !lineEnd && !notANumber) {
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
        release();
        return Failure(1, std::string("Not a number while reading data from file: ") + fileName +
                              " at line number: " + std::to_string(lineIndex + 2) + ": \"" +
                              std::string(notANumber, notANumberEnd) + "\"");
      }
      // A line without any token still counts as a line whose label is 0.
      const long long values = (tokens == 0 ? 0 : tokens - 1) + 1LL;
      if (values != rowLength) {
        release();
        return Failure(1, std::string("Dimension Mismatch while reading data from file: ") + fileName +
                              " at line number: " + std::to_string(lineIndex + 2));
      }
      if (stored) {
        row[rowLength - 1] = 1.0f;
        rowLabels.push_back(label);
      }
      ++lineIndex;
    }
    if (lineIndex != declaredPoints) {
      release();
      return Failure(kExitCountMismatch,
                     std::string("Mismatch in total number of datapoints in file: ") + fileName);
    }
    data = new float*[declaredPoints];
    try {
      labels = new float[declaredPoints];
    } catch (...) {
      delete[] data;
      throw;
    }
  } catch (const std::bad_alloc&) {
    release();
    throw;
  }
  std::copy(rows.begin(), rows.end(), data);
  std::copy(rowLabels.begin(), rowLabels.end(), labels);
  dim = rowLength;
  numPoints = declaredPoints;
  return FileStatus{0, std::string()};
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

DataFormat DataFormatOf(const char* fileName) {
  FILE* file = std::fopen(fileName, "rb");
  if (!file) return DataFormat::Dense;
  LineReader reader(file);
  const char* line = nullptr;
  size_t length = 0;
  while (reader.Next(line, length)) {
    const char* hash = static_cast<const char*>(std::memchr(line, '#', length));
    const size_t content = hash ? static_cast<size_t>(hash - line) : length;
    if (std::all_of(line, line + content, IsCSpace)) continue;
    int counts[2];
    if (ParseHeader(line, length, counts)) return DataFormat::Dense;
    return std::memchr(line, ':', content) ? DataFormat::Sparse : DataFormat::Dense;
  }
  return DataFormat::Dense;
}

void FreeDenseData(float** data, float* labels, int numPoints) {
  if (data)
    for (int i = 0; i < numPoints; ++i) delete[] data[i];
  delete[] data;
  delete[] labels;
}

unsigned int log2(unsigned int a) {
  unsigned int result = 0;
  while (a >>= 1) ++result;
  return result;
}

float avg(const float* values, int count) {
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) sum += values[i];
  return sum / static_cast<float>(count);
}

double avg(const double* values, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += values[i];
  return sum / static_cast<double>(count);
}

}  // namespace wyrl
