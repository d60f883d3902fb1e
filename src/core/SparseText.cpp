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

namespace {

// Parses the sparse lines of the rest of the reader's file on the cores,
// handing take the points of each piece in file order; the failure of the
// first bad line, or of the reading.
template <typename Take>
Status ParseSparseFile(LineReader& reader, const char* fileName, int featureLimit,
                       const ReadingPlan& plan, Take take) {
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
        take(piece.text);
        return true;
      });
  if (!problem.ok()) return problem;
  if (!complete)
    return Failure(StatusKind::FileError, std::string("Error in reading file: ") + fileName +
                                              " (" + std::strerror(reader.error()) + ")");
  return Status();
}

// The points of parts, the points of a file in file order (each part's
// starts counting from its own first entry), over features features: each
// point's entries followed by the constant feature 1 at index features,
// every part copied to its place at once by a thread of the policy's
// team. The parts are left as they are.
void JoinSparseParts(const SparseText* parts, size_t count, int features,
                     const ThreadPolicy& threads, SparsePoints& points) {
  std::vector<size_t> firstPoint(count + 1, 0), firstEntry(count + 1, 0);
  for (size_t k = 0; k < count; ++k) {
    firstPoint[k + 1] = firstPoint[k] + parts[k].labels.size();
    firstEntry[k + 1] = firstEntry[k] + parts[k].indices.size() + parts[k].labels.size();
  }
  const size_t numPoints = firstPoint[count];
  points = SparsePoints();
  points.rows.resize(numPoints);
  points.labels.resize(numPoints);
  points.lines.resize(numPoints);
  points.indices.resize(firstEntry[count]);
  points.values.resize(firstEntry[count]);
  points.dim = features + 1;
  const int team = PiecesTeam(static_cast<double>(count), 1.0, static_cast<int>(count), threads);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
  for (long k = 0; k < static_cast<long>(count); ++k) {
    const SparseText& part = parts[k];
    size_t to = firstEntry[k];
    for (size_t i = 0; i < part.labels.size(); ++i) {
      const size_t from = part.starts[i];
      const size_t n = (i + 1 < part.starts.size() ? part.starts[i + 1] : part.indices.size()) - from;
      std::copy(part.indices.begin() + from, part.indices.begin() + from + n, points.indices.begin() + to);
      std::copy(part.values.begin() + from, part.values.begin() + from + n, points.values.begin() + to);
      points.indices[to + n] = features;
      points.values[to + n] = 1.0f;
      const size_t point = firstPoint[k] + i;
      points.rows[point] = SparseRow{static_cast<int>(n + 1), points.values.data() + to,
                                     points.indices.data() + to};
      points.labels[point] = static_cast<float>(part.labels[i]);
      points.lines[point] = part.lines[i];
      to += n + 1;
    }
  }
}

}  // namespace

Status ReadSparseText(LineReader& reader, const char* fileName, int featureLimit,
                      SparseText& text, const ReadingPlan& plan) {
  text = SparseText();
  std::unordered_set<double> seen;
  const Status read = ParseSparseFile(reader, fileName, featureLimit, plan,
                                      [&](const SparseText& piece) { Append(piece, text, seen); });
  if (!read.ok()) return read;
  text.starts.push_back(text.indices.size());
  return Status();
}

Status ReadSparseText(LineReader& reader, const char* fileName, int featureLimit,
                      SparsePoints& points, const ReadingPlan& plan) {
  // Each piece's points are kept as they are parsed (its vectors taken,
  // the piece's own starting afresh), and joined once at the end.
  std::vector<SparseText> parts;
  int largest = 0;
  const Status read = ParseSparseFile(reader, fileName, featureLimit, plan, [&](SparseText& piece) {
    largest = std::max(largest, piece.features);
    parts.push_back(std::move(piece));
    piece = SparseText();
  });
  if (!read.ok()) return read;
  JoinSparseParts(parts.data(), parts.size(), featureLimit >= 0 ? featureLimit : largest,
                  plan.threads, points);
  return Status();
}

Status ReadSparseText(const char* fileName, int featureLimit, SparseText& text) {
  return ReadSparseText(fileName, featureLimit, text, ReadingPlan());
}

namespace {

// A data file of either format through one opening: its format told from
// the first bytes, then its dense rows or its sparse lines read into data.
template <typename Data>
Status ReadEitherFormat(const char* fileName, int featureLimit, Data& data,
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

ReadingPlan PlanOf(const ThreadPolicy& threads) {
  ReadingPlan plan;
  plan.threads = threads;
  return plan;
}

}  // namespace

Status ReadDataFile(const char* fileName, int featureLimit, DataText& data,
                    const ReadingPlan& plan) {
  return ReadEitherFormat(fileName, featureLimit, data, plan);
}
Status ReadDataFile(const char* fileName, int featureLimit, DataPoints& data,
                    const ReadingPlan& plan) {
  return ReadEitherFormat(fileName, featureLimit, data, plan);
}
Status ReadDataFile(const char* fileName, int featureLimit, DataText& data,
                    const ThreadPolicy& threads) {
  return ReadEitherFormat(fileName, featureLimit, data, PlanOf(threads));
}
Status ReadDataFile(const char* fileName, int featureLimit, DataPoints& data,
                    const ThreadPolicy& threads) {
  return ReadEitherFormat(fileName, featureLimit, data, PlanOf(threads));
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
  JoinSparseParts(&text, 1, features, ThreadPolicy(1), points);
  text.indices = std::vector<int>();
  text.values = std::vector<float>();
  text.starts = std::vector<size_t>();
  text.lines = std::vector<long>();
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
