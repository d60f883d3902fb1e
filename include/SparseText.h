// Files of the sparse text format of LIBSVM and SVMlight: one point a line,
// "label index:value index:value ...", indices from 1 and increasing along
// a line, features that a line does not name 0, comments after '#' and
// "qid:" fields ignored, blanks (spaces, tabs) between the fields. One
// reader serves the programs, which keep the points sparse, and
// WYRLConvert, which writes them in the dense format. A file of either
// format, told by its content, is DataText.h's.
#ifndef WYRL_SPARSE_TEXT_H
#define WYRL_SPARSE_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

#include "Records.h"
#include "Status.h"

namespace wyrl {

// A label where it first appears: its value, its text and its line.
struct LabelSeen {
  double value;
  std::string text;
  long line;
};

// The points of a sparse text file in file order. The entries of point i
// are indices[j] and values[j] for j from starts[i] to starts[i + 1] - 1;
// the indices are 0-based (the file's index minus 1) and increase.
struct SparseText {
  std::vector<double> labels;
  std::vector<long> lines;     // the line of each point, the first line 1
  std::vector<size_t> starts;  // numPoints + 1 entries
  std::vector<int> indices;
  std::vector<float> values;
  int features = 0;               // the largest index of the file, 0 without entries
  std::vector<LabelSeen> distinct;  // the distinct labels in order of first appearance
  int numPoints() const { return static_cast<int>(labels.size()); }
};

// The number of features and index that any reading allows: one more
// feature, the constant, must still fit a 32-bit count.
const int kMaxFeatures = 2147483646;

// The one line of a problem on line `line` of a file:
// "Error in <file> at line <line>: <problem>".
std::string LineProblem(const std::string& fileName, long line, const std::string& problem);

// Reads a sparse text file. featureLimit, when not negative, is the number
// of features given by -d: a larger index is an error of its line. Fails
// with BadInput and the line's problem for a malformed line, and with
// FileError when the file cannot be opened or read; text is then
// unspecified.
Status ReadSparseText(const char* fileName, int featureLimit, SparseText& text);

// Sparse points over a number of features, each point's entries followed
// by the constant feature 1 at index features (dim = features + 1), as the
// dense reader appends it to every row.
struct SparsePoints {
  SparsePoints() = default;
  SparsePoints(SparsePoints&&) = default;
  SparsePoints& operator=(SparsePoints&&) = default;
  // The rows point into the storage below: copies would share it.
  SparsePoints(const SparsePoints&) = delete;
  SparsePoints& operator=(const SparsePoints&) = delete;

  std::vector<SparseRow> rows;
  std::vector<float> labels;
  std::vector<long> lines;  // the file line of each point
  int dim = 1;
  // Storage behind the rows.
  std::vector<int> indices;
  std::vector<float> values;

  DataSet<SparsePoint> set() const;
};

// Takes the points of text, which must hold no index at or above
// features, over that many features. The entries and lines move over:
// text keeps its labels and distinct labels.
SparsePoints MakeSparsePoints(SparseText&& text, int features);

// Whether the points fit a model over features features (an error naming
// the first line with a larger index, "whose" completing "the ... features
// of ..."), and if so places the constant feature at index features.
Status FitSparsePoints(SparsePoints& points, int features, const std::string& fileName,
                       const std::string& whose);

}  // namespace wyrl

#endif  // WYRL_SPARSE_TEXT_H
