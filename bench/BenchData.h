// Generated inputs of the benchmarks. Everything comes from a private
// fixed-seed generator, apart from the random streams that the trainings
// draw from; the same seed gives the same data on every run.
//
// SPARSE, a definition of the benchmark target alone, picks the kind of
// point measured: 0 (the default) dense rows, 1 sparse rows.
#ifndef WYRL_BENCH_DATA_H
#define WYRL_BENCH_DATA_H

#include <cstdint>
#include <vector>

#include "Random.h"
#include "Records.h"

#ifndef SPARSE
#define SPARSE 0
#endif

namespace wyrl_bench {

// The kind of point of this build.
#if SPARSE
using Point = wyrl::SparsePoint;
#else
using Point = wyrl::DensePoint;
#endif

// The core's SplitMix64, with the draws that the generated data takes.
class Generator : public wyrl::SplitMix64 {
 public:
  using SplitMix64::SplitMix64;
  // Uniform in [-1, 1).
  float Symmetric() {
    return static_cast<float>(static_cast<double>(Next() >> 11) * 0x1.0p-52 - 1.0);
  }
  // An integer in [0, n), from the high bits, slightly biased for large n
  // but cheap; the data sets that the figures were measured on are drawn
  // by it, so it stays.
  int Index(int n) { return static_cast<int>((Next() >> 33) % static_cast<uint64_t>(n)); }
};

// A labelled data set of the build's kind of point. Dense build: numValues
// values in [-1, 1) per point followed by the constant 1, so dim is
// numValues + 1. Sparse build: nnzValues distinct features out of numValues
// per point, in ascending order, then the constant 1 at feature numValues.
// Labels are the sign of the product of two fixed random projections (a
// saddle-shaped boundary that no single hyperplane fits), with 5 % flipped.
struct PointSet {
  int numPoints = 0;
  int dim = 0;
  std::vector<Point> points;
  std::vector<float> labels;
  // Storage behind the points.
  std::vector<float> values;
  std::vector<int> indices;
};

// Builds the set; nnzValues is used by the sparse build only.
PointSet MakePointSet(int numPoints, int numValues, int nnzValues, uint64_t seed);

// The shared data sets, built on first use and kept for the whole run.
const PointSet& SharedPointSet(int numPoints, int numValues, int nnzValues);

// Parameters of a tree of depth D over rows of dim floats, uniform in
// [-1, 1): numNodes rows of W and ThetaPrime, numLeaves - 1 rows of Theta.
struct Parameters {
  int numLeaves = 1;
  int dim = 0;
  std::vector<float> W;
  std::vector<float> Theta;
  std::vector<float> ThetaPrime;
};
Parameters MakeParameters(int depth, int dim, uint64_t seed);

// The core's views of the set and of a tree with the parameters and the
// sharpness sigma, both over the arrays in place.
wyrl::DataSet<Point> DataOf(const PointSet& set);
wyrl::TreeView TreeOf(const Parameters& params, float sigma);

// The OpenMP team size that training and prediction use by default (all
// processors, or OMP_NUM_THREADS), read before any benchmark changes it.
int DefaultTeamSize();

}  // namespace wyrl_bench

#endif  // WYRL_BENCH_DATA_H
