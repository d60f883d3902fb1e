// Two walks of the soft tree over all its nodes that the solver takes for
// every batch point: the path weights from the routing tangents, and the
// routing gradient that flows back up from the nodes. Internal to the core,
// declared here so that the solver's tests can check each on its own.
#ifndef WYRL_SOFT_TREE_H
#define WYRL_SOFT_TREE_H

#include "TreeShape.h"

namespace wyrl {

// Soft path weights of every node from the routing tanh values t[k] of the
// internal nodes: pathWeights[0] = 1 and the children of k receive
// (1 + t[k]) / 2 and (1 - t[k]) / 2 of its weight.
void PathWeight(const float* routingTanh, float* pathWeights, const TreeShape& shape);

// Routing gradient of every internal node: the sum over the nodes n below it
// of nodeScores[n] * pathWeights[n] * embeddings[n] * (+-1 - t[k]), in double.
void GradTheta(const float* routingTanh, double* routingGradient, const float* pathWeights,
               const float* embeddings, const float* nodeScores, const TreeShape& shape);

}  // namespace wyrl

#endif  // WYRL_SOFT_TREE_H
