// The model: parameter sizes, random initialisation and model files.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>


#include "AtomicFile.h"
#include "Files.h"
#include "LineReader.h"
#include "ModelFiles.h"
#include "ParseLines.h"
#include "Random.h"
#include "Readers.h"
#include "Records.h"
#include "Status.h"
#include "TextOutput.h"
#include "Training.h"
#include "TreeShape.h"

namespace wyrl {

namespace {

// One signed draw in [-1, 1]: odd draws positive, even draws negative.
float Draw(RandomStream& stream) {
  const int r = stream.Next();
  const float sign = (r % 2 == 1) ? 1.0f : -1.0f;
  return (sign * static_cast<float>(r)) / static_cast<float>(stream.Max());
}

}  // namespace

Model InitModel(const Settings& settings, int dim, RandomStream& stream) {
  const TreeShape shape = TreeShape::OfDepth(settings.depth, dim);
  Model model;
  model.numLeaves = shape.numLeaves;
  model.dim = dim;
  static_cast<TrainingScalars&>(model) = settings;
  const int nodeSize = static_cast<int>(shape.Values(Matrix::W));
  const int routingSize = static_cast<int>(shape.Values(Matrix::Theta));
  model.W.resize(nodeSize);
  model.ThetaPrime.resize(nodeSize);
  model.Theta.resize(routingSize);
  for (int i = 0; i < nodeSize; ++i) {
    model.W[i] = Draw(stream);
    model.ThetaPrime[i] = Draw(stream);
  }
  for (int i = 0; i < routingSize; ++i) model.Theta[i] = Draw(stream);
  return model;
}

TreeView ViewOf(const Model& model) {
  return TreeView{model.numLeaves, model.dim,         model.Sigma,
                  model.W.data(),  model.ThetaPrime.data(), model.Theta.data()};
}

namespace {

// Appends the text of a value, formatted by the stream's default insertion
// (six significant digits) as the model file format has it.
void AppendValue(std::string& out, float value) {
  char text[kFormattedSize];
  out.append(text, FormatGeneral(text, value));
}

void AppendCount(std::string& out, int value) {
  char text[16];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Row r of the three matrices end to end, as the model file lists them.
template <typename Value>
Value* RowOf(const TreeShape& shape, Value* W, Value* ThetaPrime, Value* Theta, int64_t r) {
  if (r < shape.FirstRow(Matrix::ThetaPrime)) return W + shape.RowOffset(r);
  if (r < shape.FirstRow(Matrix::Theta))
    return ThetaPrime + shape.RowOffset(r - shape.FirstRow(Matrix::ThetaPrime));
  return Theta + shape.RowOffset(r - shape.FirstRow(Matrix::Theta));
}


}  // namespace

namespace {

// The model file's first two lines: the sizes, then the scalars.
std::string ModelHead(const Model& model) {
  std::string head;
  AppendCount(head, model.dim);
  head += ' ';
  AppendCount(head, model.numLeaves);
  head += '\n';
  const float scalars[4] = {model.lW, model.lThetaPrime, model.lTheta, model.Sigma};
  for (int k = 0; k < 4; ++k) {
    AppendValue(head, scalars[k]);
    head += k < 3 ? ' ' : '\n';
  }
  return head;
}

// The lines of rows first .. last - 1: the rows of W, then of ThetaPrime,
// then of Theta, one line each.
FormatItems ModelRows(const Model& model) {
  return [&model](int64_t first, int64_t last, std::string& out) {
    const int dim = model.dim;
    const TreeShape shape = ShapeOf(model);
    for (int64_t r = first; r < last; ++r) {
      const float* row = RowOf(shape, model.W.data(), model.ThetaPrime.data(),
                               model.Theta.data(), r);
      for (int j = 0; j < dim; ++j) {
        AppendValue(out, row[j]);
        out += j < dim - 1 ? ' ' : '\n';
      }
    }
  };
}

}  // namespace

bool WriteModelText(std::FILE* file, const Model& model) {
  const std::string head = ModelHead(model);
  if (std::fwrite(head.data(), 1, head.size(), file) != head.size()) return false;
  const int dim = model.dim;
  return WriteItems(file, ShapeOf(model).AllRows(),
                    std::max<int64_t>(1, team::kValuesPerPiece / std::max(dim, 1)), ModelRows(model));
}

std::string ModelText(const Model& model) {
  std::string text = ModelHead(model);
  ModelRows(model)(0, ShapeOf(model).AllRows(), text);
  return text;
}

Status WriteModel(const char* fileName, const Model& model, TemporaryFiles* temporaries) {
  return WriteFileWhole(
      fileName, [&](std::FILE* file) { return WriteModelText(file, model); },
      WriteWords{"Error in opening file: ", "Error in opening file: "}, temporaries);
}

namespace {

// The whole token must be the number.
template <typename T>
bool ParseWhole(const char* begin, const char* end, T& value) {
  if (begin < end && *begin == '+') {
    ++begin;
    if (begin < end && *begin == '-') return false;  // one sign only
  }
  const std::from_chars_result r = std::from_chars(begin, end, value);
  return r.ec == std::errc() && r.ptr == end;
}

// Reads a line of exactly count numbers into out.
template <typename T>
bool ParseLine(const char* line, size_t length, T* out, int count) {
  Tokens tokens(line, line + length);
  const char* b;
  const char* e;
  for (int i = 0; i < count; ++i)
    if (!tokens.Next(b, e) || !ParseWhole(b, e, out[i])) return false;
  return !tokens.Next(b, e);
}

// The writer ends every line, so a line without its line end is a file
// cut short, possibly inside a number.
bool Ended(const char* line, size_t length) { return length > 0 && line[length - 1] == '\n'; }

// The least number of bytes of a model file of the header's sizes: every
// value takes a character and a separator or line end.
int64_t SmallestFileSize(const TreeShape& shape) { return shape.AllValues() * 2; }

// The matrix rows of one piece of a model file, parsed on a thread of their
// own straight into the matrices, and the first problem.
struct ModelLines {
  long lines = 0;
  long problemLine = 0;  // 0: no problem
  std::string problem;
};

}  // namespace

Status ReadModel(const char* fileName, Model& model, const ReadingPlan& plan) {
  if (IsDirectory(fileName))
    return Status{StatusKind::FileError,
                  std::string("Erorr in Opening file: ") + fileName + " (it is a folder)"};
  // Bytes as they are, as the data reader reads them.
  std::FILE* file = std::fopen(fileName, "rb");
  if (!file) {
    const int error = errno;
    return Status{StatusKind::FileError, std::string("Erorr in Opening file: ") + fileName,
                  ReasonLine(fileName, error)};
  }
  LineReader reader(file, plan.blockBytes);
  return ReadModel(reader, fileName, model, plan);
}

Status ReadModel(LineReader& reader, const char* fileName, Model& model,
                 const ReadingPlan& plan) {
  auto invalid = [&](const std::string& why) {
    return Status{StatusKind::BadInput, std::string("Invalid model file ") + fileName + ": " + why};
  };

  const char* line = nullptr;
  size_t length = 0;
  int header[2];
  if (!reader.Next(line, length) || !Ended(line, length) || !ParseLine(line, length, header, 2))
    return invalid("line 1 must hold dim and numLeaves as integers");
  const int dim = header[0];
  const int numLeaves = header[1];
  if (dim < 1) return invalid("dim must be at least 1");
  TreeShape shape;
  const ShapeFault fault = TreeShape::CheckLeaves(numLeaves, dim, shape);
  if (fault == ShapeFault::Leaves) return invalid("numLeaves must be a power of two of at least 1");
  if (fault == ShapeFault::Size) return invalid("the parameter matrices are too large");
  // Checked before allocating: a short file cannot hold what its header claims.
  const int64_t size = FileSize(reader.file());
  if (size >= 0 && size < SmallestFileSize(shape))
    return invalid("the file holds " + std::to_string(size) + " bytes, too few for dim " +
                   std::to_string(dim) + " and numLeaves " + std::to_string(numLeaves) +
                   " (at least " + std::to_string(SmallestFileSize(shape)) + ")");

  float scalars[4];
  if (!reader.Next(line, length) || !Ended(line, length) || !ParseLine(line, length, scalars, 4))
    return invalid("line 2 must hold four numbers (lW, lThetaPrime, lTheta, Sigma)");

  std::vector<float> W(shape.Values(Matrix::W));
  std::vector<float> ThetaPrime(shape.Values(Matrix::ThetaPrime));
  std::vector<float> Theta(shape.Values(Matrix::Theta));
  // Line 3 on: the rows of W, then of ThetaPrime, then of Theta.
  const long lastLine = 2 + static_cast<long>(shape.AllRows());
  auto rowOfLine = [&](long number) {
    return RowOf(shape, W.data(), ThetaPrime.data(), Theta.data(), number - 3);
  };
  long linesRead = 2;
  std::string problem;
  const bool complete = ParseLines<ModelLines>(
      reader, 3, plan, NothingToPrepare,
      [&](int, const LineSpan& span, ModelLines& piece) {
        piece.lines = 0;
        piece.problemLine = 0;
        ForEachLine(span, [&](const char* text, size_t size, long number) {
          ++piece.lines;
          if (number > lastLine) {
            // Nothing but line ends may follow: more rows mean a header
            // that declares fewer leaves than the file holds.
            for (size_t i = 0; i < size; ++i)
              if (text[i] != '\n' && text[i] != '\r') {
                piece.problemLine = number;
                piece.problem = "the file goes on after line " + std::to_string(lastLine) +
                                ", the last of " + std::to_string(lastLine) + " lines expected";
                return false;
              }
            return true;
          }
          if (!Ended(text, size)) {
            piece.problemLine = number;
            piece.problem =
                "line " + std::to_string(number) + " has no line end: the file is cut short";
            return false;
          }
          if (!ParseLine(text, size, rowOfLine(number), dim)) {
            piece.problemLine = number;
            piece.problem = "line " + std::to_string(number) + " must hold " + std::to_string(dim) +
                            " numbers";
            return false;
          }
          return true;
        });
      },
      [&](ModelLines& piece) {
        if (piece.problemLine) {
          problem = piece.problem;
          return false;
        }
        linesRead += piece.lines;
        return true;
      });
  if (!problem.empty()) return invalid(problem);
  if (!complete)
    return Status{StatusKind::FileError, std::string("Error in reading file: ") + fileName +
                                             " (" + std::strerror(reader.error()) + ")"};
  if (linesRead < lastLine)
    return invalid("the file ends at line " + std::to_string(linesRead) + ", " +
                   std::to_string(lastLine) + " lines expected");

  model.dim = dim;
  model.numLeaves = numLeaves;
  model.lW = scalars[0];
  model.lThetaPrime = scalars[1];
  model.lTheta = scalars[2];
  model.Sigma = scalars[3];
  model.W = std::move(W);
  model.ThetaPrime = std::move(ThetaPrime);
  model.Theta = std::move(Theta);
  return Status();
}

Status ReadModel(const char* fileName, Model& model) {
  return ReadModel(fileName, model, ReadingPlan());
}

}  // namespace wyrl
