// The records that every part of WYRL passes around: the kinds of point, a
// data set where its points lie, the settings of a training, a trained model
// and a view of a tree's parameters, with the one check of settings against
// data. Plain records in namespace wyrl; arrays are raw buffers or vectors
// with 32-bit counts. They are here, apart from the routines that train,
// score, read and write them, so that a user of the records pulls in none of
// those.
//
// Two kinds of point serve the same solver and evaluator: a dense point is
// a row of dim floats (DensePoint), a sparse point holds only its non-zero
// entries (SparseRow). Parameters, labels and scores are dense in both. A
// third, a dense row of its dim - 1 features with the constant 1 implied
// (FeatureRow), serves rows that are trained on and scored where they lie:
// it trains and scores as the dense row with the 1 stored, to the bit.
#ifndef WYRL_RECORDS_H
#define WYRL_RECORDS_H

#include <string>
#include <vector>

#include "TreeShape.h"

namespace wyrl {

// One point of the sparse build: only its stored entries, in ascending
// feature order. values and indices are separate array-new allocations.
struct SparseRow {
  int nnz;
  float* values;
  int* indices;
};

// A dense point of dim values whose last, the constant feature 1, is not
// stored: the dim - 1 features where their owner holds them, so that a
// caller's array of rows is trained on and scored where it lies. Its dot
// products and row updates are those of the point with the 1 stored, bit
// for bit.
struct FeatureRow {
  const float* features;
};

using DensePoint = float*;
using SparsePoint = SparseRow;
using FeaturePoint = FeatureRow;

// A data set where its points are held: numPoints points of dim values and
// one label (+1 or -1) per point, and for a weighted training one weight
// per point (null: every point weighs 1). A batch point that violates the
// margin steps by its label times its weight (see StepFactor in
// Training.h); a weight of 1 steps as no weight does, to the bit.
template <typename Point>
struct DataSet {
  const Point* points = nullptr;
  const float* labels = nullptr;
  int numPoints = 0;
  int dim = 0;
  const float* weights = nullptr;
  // FeatureRow points only: the rows lie one after another from
  // points[0].features, in a mapping of a file. TrainRun then trains them
  // through a data source that touches the coming rows' pages ahead of the
  // iterations that read them (DataSource.h), to the same bits.
  bool mapped = false;
};

// The real settings of a training, which the model it trains records too:
// the regularisers of W, Theta and ThetaPrime and the embedding sharpness.
// Held once, by the settings, the model and the solver's problem alike, so
// that one assignment carries all four from one to the other.
struct TrainingScalars {
  float lW = 0.0f;
  float lTheta = 0.0f;
  float lThetaPrime = 0.0f;
  float Sigma = 0.0f;
};

// The settings of a training: the tree depth, the scalars, the iterations
// and the number of runs.
struct Settings : TrainingScalars {
  int depth = 0;
  int MaxIter = 15000;
  int NRun = 1;
};

// A trained tree: its size, the scalars of its training, which its model
// file records, and its three matrices, one row of dim floats per node in
// heap order (W and ThetaPrime numNodes rows, Theta numLeaves - 1 rows).
struct Model : TrainingScalars {
  int numLeaves = 1;
  int dim = 0;
  std::vector<float> W;
  std::vector<float> ThetaPrime;
  std::vector<float> Theta;
};

// A tree's parameters where they are held: a Model's matrices, or arrays of
// a host such as MATLAB, laid out as a Model's.
struct TreeView {
  int numLeaves;
  int dim;
  float Sigma;
  const float* W;
  const float* ThetaPrime;
  const float* Theta;
};

TreeView ViewOf(const Model& model);

// The shape of a model's or a view's tree, whose leaf count is already a
// checked one.
inline TreeShape ShapeOf(const Model& model) {
  return TreeShape::OfLeaves(model.numLeaves, model.dim);
}
inline TreeShape ShapeOf(const TreeView& tree) {
  return TreeShape::OfLeaves(tree.numLeaves, tree.dim);
}

// What a settings check found wrong, or nothing (text empty). field names
// the setting (or the data, for Points, Values, Size and Weights); text
// completes a sentence that begins with the setting's name in the caller's
// words, for instance "must be a positive number.". For Points, Values,
// Size and Weights the text stands alone.
enum class Field { None, Depth, lW, lTheta, lThetaPrime, Sigma, MaxIter, NRun, Points, Values, Size, Weights };
struct SettingsProblem {
  Field field = Field::None;
  std::string text;
  bool ok() const { return text.empty(); }
};

// The one check of a training's settings against its data: a depth from 0
// to 30, positive regularisers, NRun not negative, MaxIter 0 or at least 10
// when the depth is above 0, at least one point of at least one value, and
// parameter matrices that fit 32-bit counts. Without data at hand, pass one
// point of one value: the size check then refuses only trees too large for
// any data.
SettingsProblem CheckSettings(const Settings& settings, int numPoints, int dim);

// The largest weight of a point: a step a million times a point's own is
// already far beyond what a weight is for, and the bound keeps the step
// factors of any training finite wherever the unweighted ones are.
const float kMaxWeight = 1e6f;

// The check of the weights of numPoints points (null: no weights, nothing
// to check): each a finite number from 0 to kMaxWeight, and not all 0. The
// text names the first point (by its 0-based index) that fails.
SettingsProblem CheckWeights(const float* weights, int numPoints);

// Settings that pass CheckSettings with any data that can be trained on at
// all (every regulariser 1, the rest as a fresh Settings has them): the
// base for checking the data, or one setting's value, alone.
inline Settings NeutralSettings() {
  Settings settings;
  settings.lW = settings.lTheta = settings.lThetaPrime = 1.0f;
  return settings;
}

}  // namespace wyrl

#endif  // WYRL_RECORDS_H
