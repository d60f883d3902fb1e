// The checks of a training's settings and weights against its data, and
// the number of draws one run takes.
#include <cmath>
#include <sstream>
#include <string>

#include "Records.h"
#include "Training.h"
#include "TreeShape.h"

namespace wyrl {

SettingsProblem CheckSettings(const Settings& settings, int numPoints, int dim) {
  // The tree's shape over one value per point: its faults are the depth's
  // own, whatever the data.
  TreeShape shape;
  const ShapeFault anyData = TreeShape::Check(settings.depth, 1, shape);
  if (anyData == ShapeFault::Depth)
    return {Field::Depth, "must be a depth from 0 to 30, not " + std::to_string(settings.depth) + "."};
  const struct {
    Field field;
    float value;
  } regularizers[] = {{Field::lW, settings.lW},
                      {Field::lTheta, settings.lTheta},
                      {Field::lThetaPrime, settings.lThetaPrime}};
  // Each regulariser divides a step size, 1 / (sqrt(i + 1) * value) at
  // iteration i, the largest at i = 1: a value so small that it overflows
  // would train a model of infinities and NaNs.
  const float firstRoot = static_cast<float>(std::pow(2.0, 0.5));
  for (const auto& r : regularizers) {
    if (!(r.value > 0)) return {r.field, "must be a positive number."};
    if (!std::isfinite(1.0f / (firstRoot * r.value)))
      return {r.field, "is too small: its step size 1 / (sqrt(2) * value) overflows."};
  }
  if (!std::isfinite(settings.Sigma)) return {Field::Sigma, "must be a finite number."};
  if (settings.NRun < 0) return {Field::NRun, "must not be negative."};
  // The sharpness schedule divides by MaxIter / 10.
  if (settings.depth > 0 && settings.MaxIter >= 1 && settings.MaxIter <= 9)
    return {Field::MaxIter, "must be 0 or at least 10 when the depth is above 0."};
  // The batch and the sharpness samples draw points modulo their number.
  if (numPoints < 1) return {Field::Points, "Training needs at least one point."};
  if (dim < 1) return {Field::Values, "Training needs at least one value per point."};
  // A depth too deep for one value per point is too deep for any data, and
  // is told so: the check is also made before the data is read.
  if (anyData == ShapeFault::Size)
    return {Field::Size, "A tree of depth " + std::to_string(settings.depth) +
                             " has more parameters than 32-bit counts hold, whatever the number "
                             "of values per point."};
  if (TreeShape::Check(settings.depth, dim, shape) == ShapeFault::Size)
    return {Field::Size, "A tree of depth " + std::to_string(settings.depth) + " over " +
                             std::to_string(dim) + (dim == 1 ? " value" : " values") +
                             " per point has more parameters than 32-bit counts hold."};
  return {};
}

SettingsProblem CheckWeights(const float* weights, int numPoints) {
  if (!weights) return {};
  bool anyAboveZero = false;
  for (int i = 0; i < numPoints; ++i) {
    const float w = weights[i];
    if (!(w >= 0.0f && w <= kMaxWeight)) {
      std::ostringstream text;
      text << "The weight of point " << i << " is " << w
           << ": a weight must be a finite number from 0 to 1e6.";
      return {Field::Weights, text.str()};
    }
    anyAboveZero |= w > 0.0f;
  }
  if (numPoints > 0 && !anyAboveZero)
    return {Field::Weights, "Every weight is 0: at least one point must weigh more than 0."};
  return {};
}

uint64_t DrawsPerRun(const Settings& settings, int numPoints, int dim) {
  const TreeShape shape = TreeShape::OfDepth(settings.depth, dim);
  const uint64_t initialisation = static_cast<uint64_t>(shape.AllValues());
  if (settings.MaxIter < 1) return initialisation;
  const uint64_t batchSize = static_cast<uint64_t>(std::sqrt(static_cast<float>(numPoints)));
  const uint64_t iterations = static_cast<uint64_t>(settings.MaxIter);
  // Samples at i = 1, 101, 201, ...: 100 (node, point) pairs each.
  const uint64_t estimates = shape.numLeaves > 1 ? (iterations + 99) / 100 : 0;
  return initialisation + iterations * batchSize + estimates * 200;
}

}  // namespace wyrl
