// Training: mini-batch stochastic sub-gradient descent on the hinge loss of
// the soft tree score sum_n (W_n.x) * pathWeights[n] * tanh(Sigma * ThetaPrime_n.x).
//
// Within an iteration every batch point reads only the parameters as they
// stood at the start of the iteration, so the points are independent and are
// computed in parallel. Their updates are then applied row by row, each row
// receiving them in batch order, which forms every float exactly as one
// thread would. The random draws never depend on the parameters: one thread
// draws the next iteration's samples while the others work on the current
// batch, in the one fixed order of draws. That thread is always the caller's
// (some C libraries keep one generator per thread).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "SolverTuning.h"
#include "Threads.h"
#include "Utils.h"

namespace {

// The weights of the children of internal node k from its routing tanh t:
// (1 + t) / 2 and (1 - t) / 2 of its own, the sums formed in double.
inline void SplitWeight(float t, float* pathWeights, int k) {
  pathWeights[2 * k + 1] = static_cast<float>(1.0 + t) * pathWeights[k] * 0.5f;
  pathWeights[2 * k + 2] = static_cast<float>(1.0 - t) * pathWeights[k] * 0.5f;
}

}  // namespace

void PathWeight(const float* routingTanh, float* pathWeights, int numNodes) {
  std::fill(pathWeights, pathWeights + numNodes, 1.0f);
  // Parents come before their children, so each parent is final when read.
  const int numInternal = (numNodes + 1) / 2 - 1;
  for (int k = 0; k < numInternal; ++k) SplitWeight(routingTanh[k], pathWeights, k);
}

void GradTheta(const float* routingTanh, double* routingGradient, const float* pathWeights,
               const float* embeddings, const float* nodeScores, int numLeaves) {
  const int numNodes = 2 * numLeaves - 1;
  std::fill(routingGradient, routingGradient + (numLeaves - 1), 0.0);
  // The root lies below no internal node and contributes nothing.
  for (int n = 1; n < numNodes; ++n) {
    const float v = nodeScores[n] * (pathWeights[n] * embeddings[n]);
    for (int c = n; c > 0;) {
      const int p = (c - 1) / 2;
      const float side = (c % 2 == 1) ? 1.0f : -1.0f;
      routingGradient[p] = routingGradient[p] + static_cast<double>(side - routingTanh[p]) * v;
      c = p;
    }
  }
}

namespace {

const int kSharpnessSamples = 100;

// Cost of one batch point, in units of about one multiply-add: every
// parameter row takes a dot product, an update and some per-node work (the
// gates and the path weights, mostly tanhf).
const double kRowOverhead = 24;
// Work per thread and iteration (about 40 microseconds) below which another
// thread costs more at the two barriers of an iteration than it saves.
const double kMinWorkPerThread = 60000;

// The solver's fixed problem: sizes, data and the parameter rows.
struct Problem {
  const Point* rows;
  const float* labels;
  int numLeaves, numNodes, numInternal, numPoints, dim, MaxIter;
  float lW, lTheta, lThetaPrime, Sigma;
  int batchSize;
  int numRows;  // W rows, then ThetaPrime rows, then Theta rows
  std::vector<const float*> paramRows;  // the argument arrays
  std::vector<float*> outRows;          // the same rows of the argument arrays, writable
  std::vector<float*> workRows;         // the same rows of the working copies
};

// The random draws of one iteration.
struct Draws {
  std::vector<int> sampleNodes;   // sharpness samples, when the iteration has them
  std::vector<int> samplePoints;
  std::vector<int> batch;
  std::vector<int> partners;  // the batch draws: pointOrder[j] goes with pointOrder[partners[j]]
};

// Draws what iteration i consumes, in the order: 100 (node, point) pairs when
// the sharpness is re-estimated, then the batch by a partial Fisher-Yates
// pass over the permutation that carries over between iterations.
void DrawIteration(const Problem& p, int i, std::vector<int>& pointOrder, Draws& draws) {
  if (i % 100 == 1 && p.numLeaves > 1) {
    for (int s = 0; s < kSharpnessSamples; ++s) {
      draws.sampleNodes[s] = std::rand() % p.numInternal;
      draws.samplePoints[s] = std::rand() % p.numPoints;
    }
  }
  // The draws do not depend on the permutation, so they are all taken first,
  // each partner's place fetched into the cache ahead of its exchange; the
  // exchanges then follow in the same order.
  for (int j = 0; j < p.batchSize; ++j) {
    const double u = static_cast<double>(std::rand()) / RAND_MAX;
    const int idx = static_cast<int>(j + std::floor(u * (p.numPoints - 1 - j)));
    draws.partners[j] = idx;
    CachePrefetch(pointOrder.data() + idx);
  }
  for (int j = 0; j < p.batchSize; ++j) {
    std::swap(pointOrder[j], pointOrder[draws.partners[j]]);
    draws.batch[j] = pointOrder[j];
  }
}

// Routing sharpness from the sampled projections |Theta_r . x_q|, scaled so
// that their mean becomes 0.1 * 2^exponent. Samples that are all zero would
// make it unbounded; the previous sharpness then stays.
float EstimateSharpness(const Problem& p, const Draws& draws, int exponent, float previous) {
  float sum = 0.0f;
  for (int s = 0; s < kSharpnessSamples; ++s)
    sum = sum + std::fabs(PointDot(p.rows[draws.samplePoints[s]],
                                   p.paramRows[2 * p.numNodes + draws.sampleNodes[s]], p.dim));
  const float mean = sum / static_cast<float>(kSharpnessSamples);
  const float sharpness = std::ldexp(0.1f / mean, exponent);
  return std::isfinite(sharpness) ? sharpness : previous;
}

// One thread's scratch for the work of a batch point.
struct PointScratch {
  std::vector<float> dots;  // the point's dot products with every parameter row
  std::vector<float> routingTanh;
  std::vector<float> pathWeights;
  std::vector<float> embeddings;
  std::vector<double> routingGradient;
  // The batch's contributing points and, for one row, their coefficients.
  std::vector<Point> contributors;
  std::vector<int> contributorSlots;
  std::vector<float> rowAlphas;
  explicit PointScratch(const Problem& p)
      : dots(p.numRows), routingTanh(p.numInternal), pathWeights(p.numNodes),
        embeddings(p.numNodes), routingGradient(p.numInternal), contributors(p.batchSize),
        contributorSlots(p.batchSize), rowAlphas(p.batchSize) {}
};

struct StepSizes {
  float W, Theta, ThetaPrime;
};

// Whether the tanh of a node's routing or embedding argument can be left out:
// the node's path weight is exactly 0 and the argument is not a NaN. Every
// use of such a node's tanh value v is then a product with the weight,
// 0 * v, which is a zero with the sign of v (the sign of the argument,
// since tanh keeps the sign, and 0 only at 0), or feeds a child's weight,
// (1 +- v) * 0 = +0. Such zeros change no sum they are added to: the score
// and the routing gradients start at +0 and can never become -0. Standing
// in 0 for a routing value and a zero of the argument's sign for an
// embedding therefore gives the same bits everywhere.
inline bool SkipsTanh(float pathWeight, float arg) { return pathWeight == 0.0f && arg == arg; }

// The soft tree's work for one point: returns whether it violates the
// margin, and if so the coefficient of each parameter row's update in alpha.
bool PointUpdate(const Problem& p, Point x, float y, float sharpness, StepSizes step,
                 bool batchedDots, PointScratch& s, float* alpha) {
  const int numNodes = p.numNodes;
  if (batchedDots) {
    PointDotRows(x, p.paramRows.data(), p.numRows, p.dim, s.dots.data());
  } else {
    for (int r = 0; r < p.numRows; ++r) s.dots[r] = PointDot(x, p.paramRows[r], p.dim);
  }
  const float* nodeScores = s.dots.data();
  const float* embeddingDots = nodeScores + numNodes;
  const float* routingDots = embeddingDots + numNodes;
  // PathWeight, with the tanh of a node of weight exactly 0 left out (see
  // SkipsTanh): its children get weight 0 from any finite routing value.
  float* routingTanh = s.routingTanh.data();
  float* pathWeights = s.pathWeights.data();
  pathWeights[0] = 1.0f;
  for (int k = 0; k < p.numInternal; ++k) {
    const float arg = sharpness * routingDots[k];
    const float t = SkipsTanh(pathWeights[k], arg) ? 0.0f : std::tanh(arg);
    routingTanh[k] = t;
    SplitWeight(t, pathWeights, k);
  }
  float* embeddings = s.embeddings.data();
  float score = 0.0f;
  bool skipped = false;
  for (int n = 0; n < numNodes; ++n) {
    const float arg = embeddingDots[n] * p.Sigma;
    if (SkipsTanh(pathWeights[n], arg)) {
      embeddings[n] = std::copysign(0.0f, arg);
      skipped = true;
    } else {
      embeddings[n] = std::tanh(arg);
    }
    score = score + nodeScores[n] * (pathWeights[n] * embeddings[n]);
  }
  if (!(1.0f - score * y > 0)) return false;
  // The ThetaPrime coefficient of a node of weight 0 is a zero of the sign
  // of its factors whatever the embedding, unless those factors overflow.
  if (skipped && !std::isfinite(y * step.ThetaPrime / static_cast<float>(p.batchSize)))
    for (int n = 0; n < numNodes; ++n)
      if (pathWeights[n] == 0.0f) embeddings[n] = std::tanh(embeddingDots[n] * p.Sigma);

  GradTheta(s.routingTanh.data(), s.routingGradient.data(), pathWeights, embeddings, nodeScores,
            p.numLeaves);
  const float batchScale = static_cast<float>(p.batchSize);
  const float wScale = step.W * y / batchScale;
  for (int n = 0; n < numNodes; ++n) alpha[n] = wScale * pathWeights[n] * embeddings[n];
  for (int n = 0; n < numNodes; ++n)
    alpha[numNodes + n] = (1.0f - embeddings[n] * embeddings[n]) * y * step.ThetaPrime /
                          batchScale * pathWeights[n] * nodeScores[n];
  const float thetaScale = step.Theta * y / batchScale;
  for (int k = 0; k < p.numInternal; ++k)
    alpha[2 * numNodes + k] = thetaScale * static_cast<float>(s.routingGradient[k]);
  return true;
}

// The batch positions one thread works on. They are handed out in chunks
// from a counter the team shares; a thread claims its next chunk when it
// starts one, so that it always knows the next two points it will take and
// can fetch them (they lie anywhere in the data set) into its cache ahead.
class BatchClaims {
 public:
  BatchClaims(std::atomic<int>& counter, int batchSize) : counter_(counter), batchSize_(batchSize) {
    current_ = Claim();
    following_ = current_ >= 0 ? Claim() : -1;
  }
  int First() const { return current_; }
  // The position taken after b (one of the current or the following chunk),
  // or -1 when that is not known yet or there is none.
  int After(int b) const {
    if (b < 0) return -1;
    if (b >= current_ && b < current_ + kChunk) return b + 1 < End(current_) ? b + 1 : following_;
    return b + 1 < End(following_) ? b + 1 : -1;
  }
  // Moves on from b, the last position worked on.
  int Advance(int b) {
    const int next = After(b);
    if (next >= 0 && next == following_) {
      current_ = following_;
      following_ = Claim();
    }
    return next;
  }

 private:
  static const int kChunk = 4;
  int Claim() {
    const int start = counter_.fetch_add(kChunk, std::memory_order_relaxed);
    return start < batchSize_ ? start : -1;
  }
  int End(int start) const { return std::min(start + kChunk, batchSize_); }
  std::atomic<int>& counter_;
  const int batchSize_;
  int current_, following_;
};

StepSizes StepSizesAt(const Problem& p, int i) {
  const float s = static_cast<float>(std::pow(static_cast<double>(i + 1), 0.5));
  return StepSizes{1.0f / (s * p.lW), 1.0f / (s * p.lTheta), 1.0f / (s * p.lThetaPrime)};
}

float ShrinkAt(int i) { return static_cast<float>(i) / static_cast<float>(i + 1); }

// Values that one dot product with a point multiplies: dim, or the mean
// number of stored entries of the sparse points.
double EntriesPerPoint(const Problem& p) {
#if SPARSE
  double stored = 0;
  for (int i = 0; i < p.numPoints; ++i) stored += p.rows[i].nnz;
  return p.numPoints > 0 ? stored / p.numPoints : 0.0;
#else
  return p.dim;
#endif
}

// Number of threads for the whole call, from the work of one iteration.
int PlanThreads(const Problem& p) {
  const double perPoint = p.numRows * (EntriesPerPoint(p) + kRowOverhead);
  return TeamSize(p.batchSize * perPoint, kMinWorkPerThread, p.batchSize);
}

void Train(Problem& p, float* const* matrices, const int* sizes, bool batchedDots) {
  std::vector<int> pointOrder(p.numPoints);
  std::iota(pointOrder.begin(), pointOrder.end(), 0);
  Draws draws[2];
  for (Draws& d : draws) {
    d.sampleNodes.resize(kSharpnessSamples);
    d.samplePoints.resize(kSharpnessSamples);
    d.batch.resize(p.batchSize);
    d.partners.resize(p.batchSize);
  }
  // Working copies, shrunk ahead for iteration 1; workRows[r] is the copy
  // of outRows[r].
  std::vector<float> work[3];
  p.workRows.clear();
  for (int m = 0; m < 3; ++m) {
    work[m].assign(matrices[m], matrices[m] + sizes[m]);
    ScaleVector(work[m].data(), ShrinkAt(1), sizes[m]);
    for (int offset = 0; offset < sizes[m]; offset += p.dim) p.workRows.push_back(work[m].data() + offset);
  }

  const int numThreads = PlanThreads(p);
  std::vector<PointScratch> scratch(numThreads, PointScratch(p));
  std::vector<float> alphas(static_cast<size_t>(p.batchSize) * p.numRows);
  std::vector<char> contributes(p.batchSize);
  std::vector<Point> slotPoints(p.batchSize);
  std::atomic<int> claimCounters[2] = {{0}, {0}};
  const int exponentStep = p.numLeaves > 1 ? p.MaxIter / 10 : 1;
  DrawIteration(p, 1, pointOrder, draws[1]);

#pragma omp parallel num_threads(numThreads) if (numThreads > 1)
  {
    PointScratch& mine = scratch[ThreadIndex()];
    float sharpness = 1.0f;  // every thread keeps the same value
    for (int i = 1; i <= p.MaxIter; ++i) {
      const Draws& now = draws[i & 1];
      if (i % 100 == 1 && p.numLeaves > 1)
        sharpness = EstimateSharpness(p, now, i / exponentStep, sharpness);
      const StepSizes step = StepSizesAt(p, i);

#pragma omp master
      {
        // Nobody has used this counter since the previous iteration's batch.
        claimCounters[(i + 1) & 1].store(0, std::memory_order_relaxed);
        if (i < p.MaxIter) DrawIteration(p, i + 1, pointOrder, draws[(i + 1) & 1]);
      }

      BatchClaims claims(claimCounters[i & 1], p.batchSize);
      for (int b = claims.First(); b >= 0; b = claims.Advance(b)) {
        const int ahead = claims.After(b);
        if (ahead >= 0) {
          const int further = claims.After(ahead);
          if (further >= 0) CachePrefetch(p.rows + now.batch[further]);
          PointPrefetch(p.rows[now.batch[ahead]], p.dim);
          CachePrefetch(p.labels + now.batch[ahead]);
        }
        const int point = now.batch[b];
        const Point x = p.rows[point];
        slotPoints[b] = x;
        contributes[b] = PointUpdate(p, x, p.labels[point], sharpness, step, batchedDots, mine,
                                     alphas.data() + static_cast<size_t>(b) * p.numRows);
      }
#pragma omp barrier

      // Row by row: the batch's updates in batch order, then the row is
      // published to the caller's arrays and shrunk for the next iteration.
      const float nextShrink = ShrinkAt(i + 1);
      const bool last = i == p.MaxIter;
      int count = 0;
      for (int b = 0; b < p.batchSize; ++b)
        if (contributes[b]) {
          mine.contributors[count] = slotPoints[b];
          mine.contributorSlots[count++] = b;
        }
#pragma omp for schedule(static)
      for (int r = 0; r < p.numRows; ++r) {
        float* row = p.workRows[r];
        for (int c = 0; c < count; ++c)
          mine.rowAlphas[c] = alphas[static_cast<size_t>(mine.contributorSlots[c]) * p.numRows + r];
        PointAddScaledPoints(mine.contributors.data(), mine.rowAlphas.data(), count, row, p.dim);
        std::memcpy(p.outRows[r], row, sizeof(float) * p.dim);
        if (!last) ScaleVector(row, nextShrink, p.dim);
      }
    }
  }
}

}  // namespace

void WYRLTrainWithDotPasses(const Point* rows, const float* labels, float* W, float* Theta,
                            float* ThetaPrime, int numLeaves, float lW, float lTheta,
                            float lThetaPrime, float Sigma, int MaxIter, int numPoints, int dim,
                            bool batchedDots) {
  if (MaxIter < 1) return;
  Problem p;
  p.rows = rows;
  p.labels = labels;
  p.numLeaves = numLeaves;
  p.numNodes = 2 * numLeaves - 1;
  p.numInternal = numLeaves - 1;
  p.numPoints = numPoints;
  p.dim = dim;
  p.MaxIter = MaxIter;
  p.lW = lW;
  p.lTheta = lTheta;
  p.lThetaPrime = lThetaPrime;
  p.Sigma = Sigma;
  p.batchSize = static_cast<int>(std::sqrt(static_cast<float>(numPoints)));
  p.numRows = 2 * p.numNodes + p.numInternal;
  float* const matrices[3] = {W, ThetaPrime, Theta};
  const int sizes[3] = {static_cast<int>(NodeMatrixSize(numLeaves, dim)),
                        static_cast<int>(NodeMatrixSize(numLeaves, dim)),
                        static_cast<int>(RoutingMatrixSize(numLeaves, dim))};
  for (int m = 0; m < 3; ++m)
    for (int offset = 0; offset < sizes[m]; offset += dim) {
      p.outRows.push_back(matrices[m] + offset);
      p.paramRows.push_back(matrices[m] + offset);
    }
  Train(p, matrices, sizes, batchedDots);
}

void WYRLTrain(const Point* rows, const float* labels, float* W, float* Theta, float* ThetaPrime,
               int numLeaves, float lW, float lTheta, float lThetaPrime, float Sigma, int MaxIter,
               int numPoints, int dim) {
  WYRLTrainWithDotPasses(rows, labels, W, Theta, ThetaPrime, numLeaves, lW, lTheta, lThetaPrime,
                         Sigma, MaxIter, numPoints, dim, true);
}
