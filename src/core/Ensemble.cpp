// Cross-validation folds and the ensemble mean of several models' scores.
#include <cstdint>
#include <utility>
#include <vector>

#include "Runs.h"

namespace wyrl {

void StratifiedClassFolds(const int* classes, int numPoints, int numClasses, int numFolds,
                          uint64_t seed, int* fold) {
  SplitMix64 generator(seed);
  int next = 0;  // the fold that receives the next point
  std::vector<int> members;
  for (int c = 0; c < numClasses; ++c) {
    members.clear();
    for (int i = 0; i < numPoints; ++i)
      if (classes[i] == c) members.push_back(i);
    for (size_t j = members.size(); j > 1; --j)
      std::swap(members[j - 1], members[generator.Below(j)]);
    for (int i : members) {
      fold[i] = next;
      next = next + 1 == numFolds ? 0 : next + 1;
    }
  }
}

std::vector<int> BinaryClasses(const float* labels, int numPoints) {
  std::vector<int> classes(numPoints);
  for (int i = 0; i < numPoints; ++i) classes[i] = labels[i] > 0 ? 1 : 0;
  return classes;
}

void StratifiedFolds(const float* labels, int numPoints, int numFolds, uint64_t seed, int* fold) {
  const std::vector<int> classes = BinaryClasses(labels, numPoints);
  StratifiedClassFolds(classes.data(), numPoints, 2, numFolds, seed, fold);
}

int EnsembleScores(const float* const* modelScores, int numModels, const float* labels,
                   int numPoints, float* scores) {
  int correct = 0;
  for (int i = 0; i < numPoints; ++i) {
    // Starting from the first score keeps a one-model ensemble equal to its
    // model, down to the sign of a zero.
    double sum = numModels > 0 ? modelScores[0][i] : 0.0;
    for (int m = 1; m < numModels; ++m) sum += modelScores[m][i];
    const float mean = static_cast<float>(sum / numModels);
    scores[i] = mean;
    if (mean * labels[i] > 0) ++correct;
  }
  return correct;
}

}  // namespace wyrl
