// The core's file readers with the way of reading given: the block and
// piece sizes and the most threads. The public readers use the default
// plan; tests cut small files in many places with small blocks and pieces.
#ifndef WYRL_READERS_H
#define WYRL_READERS_H

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "DataText.h"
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

Status ReadModel(const char* fileName, Model& model, const ReadingPlan& plan);

Status ReadSparseText(const char* fileName, int featureLimit, SparseText& text,
                      const ReadingPlan& plan);

}  // namespace wyrl

#endif  // WYRL_READERS_H
