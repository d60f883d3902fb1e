// Trains with the core's WYRLTrain on inputs dumped by the plug-in tests and
// writes the raw bits of the trained matrices, so that the tests can compare
// them with what mexWYRLTrain returns for the same inputs. The draws come
// from a random stream seeded with 1, as in the plug-in. Built with SPARSE=1
// it reads sparse data and trains on sparse points, otherwise dense.
//
//   wyrl_train_reference <inputs> <outputs> [<sparse file>]
//
// With a file of the sparse text format (sparse build only), the points are
// that file's instead of the dumped data's, read as the console programs
// read it: over dim - 1 features, the constant feature 1 appended as the
// last index. Its labels must be the dumped labels.
//
// Inputs, little-endian: int32 dim, numPoints, numLeaves, MaxIter; float32
// lW, lTheta, lThetaPrime, Sigma; the data (dense build: dim x numPoints
// float32 in column order; sparse build: int64 stored-entry count, int64
// column starts (numPoints + 1), int64 row indices, float64 values); float32
// labels (numPoints); float32 Theta, W, ThetaPrime with dim x (numLeaves - 1),
// dim x numNodes and dim x numNodes values. Outputs: float32 W, Theta and
// ThetaPrime, one after the other.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "DataText.h"
#include "Random.h"
#include "Records.h"
#include "SparseText.h"
#include "Status.h"
#include "Training.h"
#include "TreeShape.h"

#ifndef SPARSE
#define SPARSE 0
#endif

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "wyrl_train_reference: %s\n", what);
  std::exit(2);
}

template <typename T>
void Read(std::FILE* in, T* values, size_t count) {
  if (count > 0 && std::fread(values, sizeof(T), count, in) != count) Fail("inputs end early");
}

template <typename T>
std::vector<T> ReadVector(std::FILE* in, size_t count) {
  std::vector<T> values(count);
  Read(in, values.data(), count);
  return values;
}

void Write(std::FILE* out, const std::vector<float>& values) {
  if (!values.empty() && std::fwrite(values.data(), sizeof(float), values.size(), out) != values.size())
    Fail("cannot write the outputs");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(SPARSE && argc == 4))
    Fail("usage: wyrl_train_reference <inputs> <outputs> [<sparse file>]");
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) Fail("cannot open the inputs");

  int32_t sizes[4];
  float settings[4];
  Read(in, sizes, 4);
  Read(in, settings, 4);
  const int dim = sizes[0], numPoints = sizes[1], numLeaves = sizes[2], MaxIter = sizes[3];
  const wyrl::TreeShape shape = wyrl::TreeShape::OfLeaves(numLeaves, dim);
  const size_t nodeSize = static_cast<size_t>(shape.Values(wyrl::Matrix::W));
  const size_t routingSize = static_cast<size_t>(shape.Values(wyrl::Matrix::Theta));

#if SPARSE
  int64_t stored = 0;
  Read(in, &stored, 1);
  const std::vector<int64_t> columnStarts = ReadVector<int64_t>(in, static_cast<size_t>(numPoints) + 1);
  const std::vector<int64_t> rowIndices = ReadVector<int64_t>(in, static_cast<size_t>(stored));
  const std::vector<double> values = ReadVector<double>(in, static_cast<size_t>(stored));
  wyrl::SparseRow* points =
      wyrl::BuildSparseData(columnStarts.data(), rowIndices.data(), values.data(), numPoints);
  wyrl::SparsePoints fromFile;
  if (argc == 4) {
    wyrl::SparseText text;
    const wyrl::Status read = wyrl::ReadSparseText(argv[3], dim - 1, text);
    if (!read.ok()) Fail(read.message.c_str());
    fromFile = wyrl::MakeSparsePoints(std::move(text), dim - 1);
    if (static_cast<int>(fromFile.rows.size()) != numPoints) Fail("the file holds other points");
  }
#else
  std::vector<float> columns = ReadVector<float>(in, static_cast<size_t>(dim) * numPoints);
  std::vector<float*> points(numPoints);
  for (int i = 0; i < numPoints; ++i) points[i] = columns.data() + static_cast<size_t>(i) * dim;
#endif
  const std::vector<float> labels = ReadVector<float>(in, numPoints);
#if SPARSE
  if (argc == 4 && fromFile.labels != labels) Fail("the file holds other labels");
#endif
  std::vector<float> Theta = ReadVector<float>(in, routingSize);
  std::vector<float> W = ReadVector<float>(in, nodeSize);
  std::vector<float> ThetaPrime = ReadVector<float>(in, nodeSize);
  std::fclose(in);

  wyrl::Settings training;
  training.depth = shape.depth;
  training.lW = settings[0];
  training.lTheta = settings[1];
  training.lThetaPrime = settings[2];
  training.Sigma = settings[3];
  training.MaxIter = MaxIter;
#if SPARSE
  wyrl::DataSet<wyrl::SparsePoint> data;
  data.points = argc == 4 ? fromFile.rows.data() : points;
#else
  wyrl::DataSet<wyrl::DensePoint> data;
  data.points = points.data();
#endif
  data.labels = labels.data();
  data.numPoints = numPoints;
  data.dim = dim;
  wyrl::RandomStream stream(1);
  wyrl::WYRLTrain(data, training, W.data(), ThetaPrime.data(), Theta.data(), stream);
#if SPARSE
  wyrl::FreeSparseData(points, numPoints);
#endif

  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) Fail("cannot open the outputs");
  Write(out, W);
  Write(out, Theta);
  Write(out, ThetaPrime);
  if (std::fclose(out) != 0) Fail("cannot write the outputs");
  return 0;
}
