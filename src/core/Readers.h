// The core's file readers with the way of reading given: the block and
// piece sizes and the most threads. The public readers use the default
// plan; tests cut small files in many places with small blocks and pieces.
#ifndef WYRL_READERS_H
#define WYRL_READERS_H

#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DataText.h"
#include "Files.h"
#include "LineReader.h"
#include "ModelFiles.h"
#include "ParseLines.h"
#include "SparseText.h"

namespace wyrl {

// A reader's failure: the line to show and the kind of status.
inline Status Failure(StatusKind kind, std::string message) {
  return Status{kind, std::move(message)};
}

// The reason line of a Status: the file's name and the system's text of
// the error number.
inline std::string ReasonLine(const std::string& fileName, int error) {
  return fileName + ": " + std::strerror(error);
}

// Reads the file's bytes from start to end, handing them to take a block
// at a time: a FileError with the system's reason when it cannot be opened
// or read.
inline Status ReadBlocks(const std::string& fileName,
                         const std::function<void(const char*, size_t)>& take) {
  errno = 0;
  std::FILE* file = IsDirectory(fileName.c_str()) ? nullptr : std::fopen(fileName.c_str(), "rb");
  if (!file)
    return Status{StatusKind::FileError, "Error in opening file: " + fileName,
                  ReasonLine(fileName, errno ? errno : EISDIR)};
  std::vector<char> buffer(size_t(1) << 16);
  for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
    take(buffer.data(), got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed)
    return Status{StatusKind::FileError, "Error in reading file: " + fileName,
                  ReasonLine(fileName, error ? error : EIO)};
  return Status();
}

Status ReadData(const char* fileName, DenseData& data, const ReadingPlan& plan);

// The readers on a file that is already open, its first line still to
// read: one opening serves the look at its format and the reading, so that
// a pipe, which can be read only once, reads as a plain file does.
Status OpenDataFile(const char* fileName, std::FILE*& file);
Status ReadData(LineReader& reader, const char* fileName, DenseData& data,
                const ReadingPlan& plan);
Status ReadSparseText(LineReader& reader, const char* fileName, int featureLimit,
                      SparseText& text, const ReadingPlan& plan);
DataFormat DataFormatOf(LineReader& reader);
Status ReadDataFile(const char* fileName, int featureLimit, DataText& data,
                    const ReadingPlan& plan);

// A data file's lines one at a time, as the readers above read them: the
// dense header (its two counts, the row length being the features and the
// constant), a dense data line of rowLength values into row (the
// features, then the constant 1) and label, and the header's count that
// the data lines do not match; one sparse line appended to text, with seen
// the labels of text.distinct, its problem returned (empty when none).
// The failures are those of the readers.
Status ReadDenseHeader(LineReader& reader, const char* fileName, int& declaredPoints,
                       int& rowLength);
Status ParseDenseLine(const char* line, size_t length, long number, int rowLength, float* row,
                      float& label, const char* fileName);
Status DenseCountMismatch(const char* fileName);
std::string ParseSparseLine(const char* line, size_t length, long number, int featureLimit,
                            SparseText& text, std::unordered_set<double>& seen);
// Empties text and seen for the next lines, their vectors keeping their room.
void EmptySparseText(SparseText& text, std::unordered_set<double>& seen);

Status ReadModel(const char* fileName, Model& model, const ReadingPlan& plan);
// The model reader on a reader already open (on a file, or on bytes in
// memory), fileName naming what it reads in the messages.
Status ReadModel(LineReader& reader, const char* fileName, Model& model,
                 const ReadingPlan& plan);

Status ReadSparseText(const char* fileName, int featureLimit, SparseText& text,
                      const ReadingPlan& plan);

}  // namespace wyrl

#endif  // WYRL_READERS_H
