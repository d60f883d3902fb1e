// A data file of either format read point by point, line by line: the
// lines parsed as the readers parse them, the points handed on as they
// come, so that the memory taken is that of a line, whatever the file's
// size.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "DataText.h"
#include "Files.h"
#include "LineReader.h"
#include "Readers.h"

namespace wyrl {

namespace {

Status ReadFailure(const char* fileName, const LineReader& reader) {
  return Failure(StatusKind::FileError, std::string("Error in reading file: ") + fileName + " (" +
                                            std::strerror(reader.error()) + ")");
}

Status StreamDense(LineReader& reader, const char* fileName, const PointStream& stream) {
  int declaredPoints = 0, rowLength = 0;
  const Status header = ReadDenseHeader(reader, fileName, declaredPoints, rowLength);
  if (!header.ok()) return header;
  if (!stream.begin(DataFormat::Dense, rowLength - 1)) return Status();
  std::vector<float> row(static_cast<size_t>(rowLength));
  long number = 1, points = 0;
  const char* line = nullptr;
  size_t length = 0;
  while (reader.Next(line, length)) {
    float label = 0.0f;
    const Status parsed = ParseDenseLine(line, length, ++number, rowLength, row.data(), label, fileName);
    if (!parsed.ok()) return parsed;
    // Lines past the header's count are still checked, as ReadData checks
    // them, before their count is refused.
    if (++points <= declaredPoints && !stream.take(row.data(), label)) return Status();
  }
  if (reader.failed()) return ReadFailure(fileName, reader);
  if (points != declaredPoints) return DenseCountMismatch(fileName);
  return Status();
}

// The sparse lines of the file in order: each point's entries in text,
// emptied line by line (its features the line's largest index), to
// point(text), which returns false to stop.
template <typename Point>
Status ForEachSparsePoint(LineReader& reader, const char* fileName, int featureLimit, Point point) {
  SparseText text;
  std::unordered_set<double> seen;
  const char* line = nullptr;
  size_t length = 0;
  for (long number = 1; reader.Next(line, length); ++number) {
    EmptySparseText(text, seen);
    const std::string problem = ParseSparseLine(line, length, number, featureLimit, text, seen);
    if (!problem.empty()) return Failure(StatusKind::BadInput, LineProblem(fileName, number, problem));
    if (!text.labels.empty() && !point(text)) return Status();
  }
  if (reader.failed()) return ReadFailure(fileName, reader);
  return Status();
}

Status StreamSparse(LineReader& reader, const char* fileName, int features,
                    const PointStream& stream) {
  if (!stream.begin(DataFormat::Sparse, features)) return Status();
  std::vector<float> row(static_cast<size_t>(features));
  return ForEachSparsePoint(reader, fileName, features, [&](const SparseText& text) {
    std::fill(row.begin(), row.end(), 0.0f);
    for (size_t k = 0; k < text.indices.size(); ++k) row[text.indices[k]] = text.values[k];
    return stream.take(row.data(), text.labels[0]);
  });
}

}  // namespace

Status StreamDataFile(const char* fileName, int featureLimit, const PointStream& stream) {
  std::FILE* file = nullptr;
  Status status = OpenDataFile(fileName, file);
  if (!status.ok()) return status;
  LineReader reader(file);
  if (DataFormatOf(reader) == DataFormat::Dense)
    return StreamDense(reader, fileName, stream);
  if (featureLimit >= 0) return StreamSparse(reader, fileName, featureLimit, stream);
  // The largest index first, then the points over that many features.
  if (FileSize(reader.file()) < 0)
    return Failure(StatusKind::BadInput,
                   std::string("Give -d for ") + fileName +
                       ": without it a sparse file is read twice, once for its largest index, "
                       "and this one is no regular file");
  int features = 0;
  status = ForEachSparsePoint(reader, fileName, -1, [&](const SparseText& text) {
    features = std::max(features, text.features);
    return true;
  });
  if (!status.ok()) return status;
  std::FILE* again = nullptr;
  status = OpenDataFile(fileName, again);
  if (!status.ok()) return status;
  LineReader second(again);
  return StreamSparse(second, fileName, features, stream);
}

}  // namespace wyrl
