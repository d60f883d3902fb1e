// Sparse points at high dimension: the share of a training iteration spent
// in the pass that touches every parameter.
//
// With sparse points a batch point costs its non-zeros per parameter row,
// but every iteration still shrinks every parameter row: the solver reads
// the row as the iteration found it and writes it shrunk into the row it
// forms (ScaleVector over dim floats, one read and one write of each),
// numRows x dim elements whatever the points. Sparse/RowShare times,
// alternately within each benchmark iteration and on one thread, 100
// training iterations on 5,000 points of 50 non-zeros and 100 of those row
// passes alone over rows of the same size, and reports both per iteration
// and their ratio (share).
//
// Arguments: depth (numRows = 2 numNodes + numLeaves - 1 parameter rows)
// and dim (features + the constant).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "BenchData.h"
#include "Kernels.h"
#include "Random.h"
#include "Records.h"
#include "Training.h"
#include "TreeShape.h"

#if SPARSE

namespace {

using benchmark::Counter;

const int kPoints = 5000;
const int kNonZeros = 50;
const int kIterations = 100;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The row passes of kIterations iterations on one thread: each row shrunk
// from the buffer read into the other, and the two buffers trading places.
void RowPasses(std::vector<float>& read, std::vector<float>& formed, int dim, int numRows) {
  for (int i = 1; i <= kIterations; ++i) {
    const float shrink = static_cast<float>(i) / static_cast<float>(i + 1);
    for (int r = 0; r < numRows; ++r) {
      const size_t offset = static_cast<size_t>(r) * dim;
      wyrl::ScaleVector(read.data() + offset, formed.data() + offset, dim, shrink);
    }
    read.swap(formed);
  }
  benchmark::DoNotOptimize(read.data());
}

void BM_RowShare(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const int dim = static_cast<int>(state.range(1));
  const wyrl_bench::PointSet& set = wyrl_bench::SharedPointSet(kPoints, dim - 1, kNonZeros);
  const wyrl_bench::Parameters initial = wyrl_bench::MakeParameters(depth, set.dim, 77);
  const int numRows =
      static_cast<int>(wyrl::TreeShape::OfLeaves(initial.numLeaves, set.dim).AllRows());
  wyrl::Settings settings;
  settings.depth = depth;
  settings.lW = settings.lTheta = settings.lThetaPrime = 0.01f;
  settings.Sigma = 1.0f;
  settings.MaxIter = kIterations;
  std::vector<float> read(static_cast<size_t>(numRows) * dim);
  std::vector<float> formed(read.size());
  double training = 0, passes = 0;
  for (auto _ : state) {
    wyrl_bench::Parameters p = initial;
    wyrl::RandomStream stream(1);
    auto start = std::chrono::steady_clock::now();
    wyrl::WYRLTrain(wyrl_bench::DataOf(set), settings, p.W.data(), p.ThetaPrime.data(),
                    p.Theta.data(), stream, 1);
    training += Seconds(start);
    // Values of the size of parameters, far from the denormals that many
    // rounds of shrinking would reach.
    std::fill(read.begin(), read.end(), 0.5f);
    start = std::chrono::steady_clock::now();
    RowPasses(read, formed, dim, numRows);
    passes += Seconds(start);
  }
  const double iterations = static_cast<double>(state.iterations()) * kIterations;
  state.counters["rows"] = numRows;
  state.counters["iter_us"] = training / iterations * 1e6;
  state.counters["passes_us"] = passes / iterations * 1e6;
  state.counters["share"] = passes / training;
}

BENCHMARK(BM_RowShare)
    ->Name("Sparse/RowShare")
    ->ArgNames({"depth", "dim"})
    ->Args({2, 2001})
    ->Args({2, 20001})
    ->Args({2, 100001})
    ->Args({4, 2001})
    ->Args({4, 20001})
    ->Args({4, 100001})
    ->Args({6, 2001})
    ->Args({6, 20001})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

#endif  // SPARSE
