// The reader of the sparse text format and the sparse points made from it.
#include "SparseText.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "Files.h"
#include "LineReader.h"
#include "ParseLines.h"
#include "Readers.h"

namespace wyrl {

std::string LineProblem(const std::string& fileName, long line, const std::string& problem) {
  return "Error in " + fileName + " at line " + std::to_string(line) + ": " + problem;
}

namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string ParseSparseLine(const char* line, size_t length, long number, int featureLimit,
                      SparseText& text, std::unordered_set<double>& seen) {
  const char* end = line + length;
  const char* hash = static_cast<const char*>(std::memchr(line, '#', length));
  if (hash) end = hash;
  Tokens tokens(line, end);
  const char* start;
  const char* p;  // the token's end
  bool first = true;
  int previous = 0;
  while (tokens.Next(start, p)) {
    const std::string_view token(start, static_cast<size_t>(p - start));
    if (first) {
      first = false;
      double label = 0;
      if (token.find(':') != std::string_view::npos)
        return "the line begins with " + Quoted(token) + " where the label is expected";
      if (!ParseNumber(start, p, label)) return "the label " + Quoted(token) + " is not a number";
      if (!std::isfinite(label)) return "the label " + Quoted(token) + " is not a finite number";
      text.labels.push_back(label);
      text.lines.push_back(number);
      text.starts.push_back(text.indices.size());
      // -0 and +0 are one label: they compare and hash equal.
      if (seen.insert(label).second)
        text.distinct.push_back(LabelSeen{label, std::string(token), number});
      continue;
    }
    if (token.compare(0, 4, "qid:") == 0) continue;
    const size_t colon = token.find(':');
    if (colon == std::string_view::npos) return Quoted(token) + " has no colon (index:value expected)";
    const std::string_view indexText = token.substr(0, colon);
    int index = 0;
    const std::from_chars_result r =
        std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
    if (indexText.empty() || r.ec != std::errc() || r.ptr != indexText.data() + indexText.size())
      return "the index in " + Quoted(token) + " is not a whole number";
    if (index < 1) return "the index in " + Quoted(token) + " is below 1 (indices start at 1)";
    if (index == previous) return "index " + std::to_string(index) + " appears twice";
    if (index < previous)
      return "index " + std::to_string(index) + " after index " + std::to_string(previous) +
             ": indices must increase along a line";
    if (featureLimit >= 0 && index > featureLimit)
      return "index " + std::to_string(index) + " is above the " + std::to_string(featureLimit) +
             " features given by -d";
    if (index > kMaxFeatures)
      return "index " + std::to_string(index) + " is above the largest number of features, " +
             std::to_string(kMaxFeatures);
    double value = 0;
    if (!ParseNumber(start + colon + 1, p, value) || !std::isfinite(value))
      return "the value in " + Quoted(token) + " is not a finite number";
    const float single = static_cast<float>(value);
    if (!std::isfinite(single)) return "the value in " + Quoted(token) + " is beyond single precision";
    previous = index;
    text.indices.push_back(index - 1);
    text.values.push_back(single);
    text.features = std::max(text.features, index);
  }
  return std::string();
}

void EmptySparseText(SparseText& text, std::unordered_set<double>& seen) {
  text.labels.clear();
  text.lines.clear();
  text.starts.clear();
  text.indices.clear();
  text.values.clear();
  text.distinct.clear();
  text.features = 0;
  seen.clear();
}

namespace {

// The points of one piece of a sparse file, parsed on a thread of its own
// (starts counting from the piece's first entry), and its first problem.
struct SparseLines {
  SparseText text;
  std::unordered_set<double> seen;  // the labels of text.distinct
  long problemLine = 0;             // 0: no problem
  std::string problem;
};

void ParseSparseLines(const LineSpan& span, int featureLimit, SparseLines& out) {
  // The piece's vectors keep their room from block to block.
  SparseText& text = out.text;
  EmptySparseText(text, out.seen);
  out.problemLine = 0;
  ForEachLine(span, [&](const char* line, size_t length, long number) {
    out.problem = ParseSparseLine(line, length, number, featureLimit, text, out.seen);
    if (out.problem.empty()) return true;
    out.problemLine = number;
    return false;
  });
}

// Appends the points of a piece, the next in the file, to text, whose
// distinct labels are seen.
void Append(const SparseText& piece, SparseText& text, std::unordered_set<double>& seen) {
  const size_t offset = text.indices.size();
  for (const size_t start : piece.starts) text.starts.push_back(offset + start);
  text.labels.insert(text.labels.end(), piece.labels.begin(), piece.labels.end());
  text.lines.insert(text.lines.end(), piece.lines.begin(), piece.lines.end());
  text.indices.insert(text.indices.end(), piece.indices.begin(), piece.indices.end());
  text.values.insert(text.values.end(), piece.values.begin(), piece.values.end());
  text.features = std::max(text.features, piece.features);
  for (const LabelSeen& label : piece.distinct)
    if (seen.insert(label.value).second) text.distinct.push_back(label);
}

}  // namespace

Status ReadSparseText(const char* fileName, int featureLimit, SparseText& text,
                      const ReadingPlan& plan) {
  // A folder opens on Linux and fails at the first read, while Windows
  // refuses to open one: either way it is told as the read error it is.
  if (IsDirectory(fileName))
    return Failure(StatusKind::FileError, std::string("Error in reading file: ") + fileName +
                                              " (" + std::strerror(EISDIR) + ")");
  // Bytes as they are, as the data reader reads them.
  std::FILE* file = std::fopen(fileName, "rb");
  if (!file)
    return Failure(StatusKind::FileError, std::string("Error in opening file: ") + fileName +
                                              " (" + std::strerror(errno) + ")");
  LineReader reader(file, plan.blockBytes);
  return ReadSparseText(reader, fileName, featureLimit, text, plan);
}

Status ReadSparseText(LineReader& reader, const char* fileName, int featureLimit,
                      SparseText& text, const ReadingPlan& plan) {
  text = SparseText();
  std::unordered_set<double> seen;
  Status problem;
  const bool complete = ParseLines<SparseLines>(
      reader, 1, plan, NothingToPrepare,
      [&](int, const LineSpan& span, SparseLines& piece) {
        ParseSparseLines(span, featureLimit, piece);
      },
      [&](SparseLines& piece) {
        if (piece.problemLine) {
          problem = Failure(StatusKind::BadInput,
                            LineProblem(fileName, piece.problemLine, piece.problem));
          return false;
        }
        Append(piece.text, text, seen);
        return true;
      });
  if (!problem.ok()) return problem;
  if (!complete)
    return Failure(StatusKind::FileError, std::string("Error in reading file: ") + fileName +
                                              " (" + std::strerror(reader.error()) + ")");
  text.starts.push_back(text.indices.size());
  return Status();
}

Status ReadSparseText(const char* fileName, int featureLimit, SparseText& text) {
  return ReadSparseText(fileName, featureLimit, text, ReadingPlan());
}

Status ReadDataFile(const char* fileName, int featureLimit, DataText& data,
                    const ReadingPlan& plan) {
  std::FILE* file = nullptr;
  const Status opened = OpenDataFile(fileName, file);
  if (!opened.ok()) return opened;
  LineReader reader(file, plan.blockBytes);
  data.format = DataFormatOf(reader);
  if (data.format == DataFormat::Sparse)
    return ReadSparseText(reader, fileName, featureLimit, data.sparse, plan);
  return ReadData(reader, fileName, data.dense, plan);
}

Status ReadDataFile(const char* fileName, int featureLimit, DataText& data,
                    const ThreadPolicy& threads) {
  ReadingPlan plan;
  plan.threads = threads;
  return ReadDataFile(fileName, featureLimit, data, plan);
}

DataSet<SparsePoint> SparsePoints::set() const {
  DataSet<SparsePoint> data;
  data.points = rows.data();
  data.labels = labels.data();
  data.numPoints = static_cast<int>(rows.size());
  data.dim = dim;
  return data;
}

namespace {

// Every point's last entry is the constant feature 1.
void PlaceConstant(SparsePoints& points, int features) {
  for (SparseRow& row : points.rows) row.indices[row.nnz - 1] = features;
  points.dim = features + 1;
}

}  // namespace

SparsePoints MakeSparsePoints(SparseText&& text, int features) {
  SparsePoints points;
  const size_t numPoints = text.labels.size();
  const size_t stored = text.indices.size();
  points.indices = std::move(text.indices);
  points.values = std::move(text.values);
  // Room for one more entry per point: each point's entries move up by the
  // number of points before it, the last point first, so that no entry is
  // overwritten before it has moved.
  points.indices.resize(stored + numPoints);
  points.values.resize(stored + numPoints);
  const std::vector<size_t>& starts = text.starts;
  for (size_t i = numPoints; i-- > 0;) {
    const size_t from = starts[i], count = starts[i + 1] - starts[i], to = from + i;
    if (to != from) {
      std::copy_backward(points.indices.begin() + from, points.indices.begin() + from + count,
                         points.indices.begin() + to + count);
      std::copy_backward(points.values.begin() + from, points.values.begin() + from + count,
                         points.values.begin() + to + count);
    }
    points.values[to + count] = 1.0f;
  }
  points.rows.resize(numPoints);
  for (size_t i = 0; i < numPoints; ++i) {
    const size_t first = starts[i] + i;
    points.rows[i] = SparseRow{static_cast<int>(starts[i + 1] - starts[i] + 1),
                               points.values.data() + first, points.indices.data() + first};
  }
  points.labels.assign(text.labels.begin(), text.labels.end());
  points.lines = std::move(text.lines);
  text.starts = std::vector<size_t>();
  PlaceConstant(points, features);
  return points;
}

Status FitSparsePoints(SparsePoints& points, int features, const std::string& fileName,
                       const std::string& whose) {
  for (size_t i = 0; i < points.rows.size(); ++i) {
    const SparseRow& row = points.rows[i];
    // The entry before the constant is the point's largest index.
    if (row.nnz >= 2 && row.indices[row.nnz - 2] >= features)
      return Failure(StatusKind::BadInput,
                     LineProblem(fileName, points.lines[i],
                                 "index " + std::to_string(row.indices[row.nnz - 2] + 1) +
                                     " is above the " + std::to_string(features) + " features " +
                                     whose));
  }
  PlaceConstant(points, features);
  return Status();
}

}  // namespace wyrl
