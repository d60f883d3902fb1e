// Fuzz target: the model file reader on any bytes. It must either read a
// model whose matrices have the header's sizes, and then score a point
// with it, or refuse the file with one line.
#include <cstdlib>
#include <vector>

#include "FuzzFile.h"
#include "ModelFiles.h"
#include "Records.h"
#include "Scoring.h"
#include "Status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wyrl::Model model;
  const wyrl::Status status = wyrl::ReadModel(FuzzFileWith(data, size), model);
  if (!status.ok()) {
    if (status.message.empty() || status.message.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const size_t nodes = 2 * static_cast<size_t>(model.numLeaves) - 1;
  if (model.W.size() != nodes * model.dim || model.ThetaPrime.size() != nodes * model.dim ||
      model.Theta.size() != (model.numLeaves - 1) * static_cast<size_t>(model.dim))
    std::abort();
  std::vector<float> point(model.dim, 0.5f);
  float* rows[1] = {point.data()};
  const float label = 1.0f;
  wyrl::DataSet<wyrl::DensePoint> one;
  one.points = rows;
  one.labels = &label;
  one.numPoints = 1;
  one.dim = model.dim;
  float score;
  wyrl::WYRLEvaluate(wyrl::ViewOf(model), one, &score, 1);
  return 0;
}
