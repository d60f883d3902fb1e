#include "BenchData.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include <omp.h>

namespace wyrl_bench {

namespace {

// Saddle label of a point given by its (index, value) entries.
struct Labeller {
  std::vector<float> a, b;
  Labeller(int numValues, Generator& gen) : a(numValues), b(numValues) {
    for (int j = 0; j < numValues; ++j) {
      a[j] = gen.Symmetric();
      b[j] = gen.Symmetric();
    }
  }
  float Label(const int* idx, const float* val, int count, Generator& gen) const {
    double pa = 0.0, pb = 0.0;
    for (int j = 0; j < count; ++j) {
      const int f = idx ? idx[j] : j;
      pa += a[f] * val[j];
      pb += b[f] * val[j];
    }
    const float y = pa * pb > 0.0 ? 1.0f : -1.0f;
    return gen.Index(100) < 5 ? -y : y;
  }
};

}  // namespace

PointSet MakePointSet(int numPoints, int numValues, int nnzValues, uint64_t seed) {
  Generator gen(seed);
  Labeller labeller(numValues, gen);
  PointSet set;
  set.numPoints = numPoints;
  set.dim = numValues + 1;
  set.labels.resize(numPoints);
#if SPARSE
  const int nnz = std::min(nnzValues, numValues);
  const int stored = nnz + 1;
  set.values.resize(static_cast<size_t>(numPoints) * stored);
  set.indices.resize(static_cast<size_t>(numPoints) * stored);
  set.points.resize(numPoints);
  std::vector<char> taken(numValues, 0);
  for (int i = 0; i < numPoints; ++i) {
    float* v = set.values.data() + static_cast<size_t>(i) * stored;
    int* ix = set.indices.data() + static_cast<size_t>(i) * stored;
    for (int j = 0; j < nnz; ++j) {
      int f = gen.Index(numValues);
      while (taken[f]) f = gen.Index(numValues);
      taken[f] = 1;
      ix[j] = f;
    }
    std::sort(ix, ix + nnz);
    for (int j = 0; j < nnz; ++j) {
      taken[ix[j]] = 0;
      v[j] = gen.Symmetric();
    }
    ix[nnz] = numValues;
    v[nnz] = 1.0f;
    set.labels[i] = labeller.Label(ix, v, nnz, gen);
    set.points[i] = wyrl::SparseRow{stored, v, ix};
  }
#else
  (void)nnzValues;
  const int dim = set.dim;
  set.values.resize(static_cast<size_t>(numPoints) * dim);
  set.points.resize(numPoints);
  for (int i = 0; i < numPoints; ++i) {
    float* v = set.values.data() + static_cast<size_t>(i) * dim;
    for (int j = 0; j < numValues; ++j) v[j] = gen.Symmetric();
    v[numValues] = 1.0f;
    set.labels[i] = labeller.Label(nullptr, v, numValues, gen);
    set.points[i] = v;
  }
#endif
  return set;
}

const PointSet& SharedPointSet(int numPoints, int numValues, int nnzValues) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<PointSet>> sets;
  auto& slot = sets[std::make_tuple(numPoints, numValues, nnzValues)];
  if (!slot) {
    // numPoints is left out, so a smaller set repeats the first points of a larger one; 20 values
    // with nnzValues 20 add 2640.
    const uint64_t seed = 0x5EED0000ull + static_cast<uint64_t>(numValues) * 131u + nnzValues;
    slot.reset(new PointSet(MakePointSet(numPoints, numValues, nnzValues, seed)));
  }
  return *slot;
}

Parameters MakeParameters(int depth, int dim, uint64_t seed) {
  Generator gen(seed);
  Parameters p;
  const wyrl::TreeShape shape = wyrl::TreeShape::OfDepth(depth, dim);
  p.numLeaves = shape.numLeaves;
  p.dim = dim;
  p.W.resize(shape.Values(wyrl::Matrix::W));
  p.ThetaPrime.resize(shape.Values(wyrl::Matrix::ThetaPrime));
  p.Theta.resize(shape.Values(wyrl::Matrix::Theta));
  for (float& v : p.W) v = gen.Symmetric();
  for (float& v : p.ThetaPrime) v = gen.Symmetric();
  for (float& v : p.Theta) v = gen.Symmetric();
  return p;
}

wyrl::DataSet<Point> DataOf(const PointSet& set) {
  wyrl::DataSet<Point> data;
  data.points = set.points.data();
  data.labels = set.labels.data();
  data.numPoints = set.numPoints;
  data.dim = set.dim;
  return data;
}

wyrl::TreeView TreeOf(const Parameters& params, float sigma) {
  return wyrl::TreeView{params.numLeaves, params.dim, sigma, params.W.data(),
                        params.ThetaPrime.data(), params.Theta.data()};
}

int DefaultTeamSize() {
  // The first call fixes the size, so it must come before omp_set_num_threads.
  static const int size = omp_get_max_threads();
  return size;
}

}  // namespace wyrl_bench
