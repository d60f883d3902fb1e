// Probabilities from scores: Platt's sigmoid P(y = +1 | f) = 1 / (1 +
// exp(A f + B)) fitted to scores that the trees gave points they were not
// trained on, and the class probabilities of one class against the rest.
//
// The scores come from an internal stratified cross-validation: the setting
// is trained on each fold's rest exactly as WYRLTrain trains a file of
// those points (RunStreams from the seed, TrainRun), with their weights when
// the training is weighted, and scores the fold's held-out points (the ensemble mean of the runs, EnsembleScores). Every
// fold of every task is an independent job (RunJobs), so the scores and
// sigmoids are the same for any thread count. The fit is in double
// precision in the form of Lin, Lin and Weng (2007): smoothed targets,
// Newton's method with a backtracking line search on a slightly ridged
// Hessian, and the log-likelihood and probability evaluated without
// overflow.
#ifndef WYRL_CALIBRATION_H
#define WYRL_CALIBRATION_H

#include <vector>

#include "Runs.h"
#include "Records.h"
#include "Training.h"

namespace wyrl {

// P(y = +1 | f) = 1 / (1 + exp(A f + B)); A is below 0 where larger scores
// mean +1.
struct Sigmoid {
  double A = 0.0;
  double B = 0.0;
};

// The fit's constants: at most kSigmoidIterations Newton steps, stopping
// once both parts of the gradient are below kSigmoidTolerance in size; the
// Hessian's diagonal raised by kSigmoidRidge; a step halved down to
// kSigmoidLeastStep at the least, until the objective falls by at least
// kSigmoidDecrease times the step's predicted fall.
const int kSigmoidIterations = 100;
const double kSigmoidTolerance = 1e-5;
const double kSigmoidRidge = 1e-12;
const double kSigmoidLeastStep = 1e-10;
const double kSigmoidDecrease = 1e-4;

// Fits A and B to numPoints scores and their labels (above 0: +1, else
// -1) by minimising the cross-entropy of the probabilities against the
// targets (N+ + 1) / (N+ + 2) for a +1 and 1 / (N- + 2) for a -1, N+ and N-
// the counts of each. It starts from A = 0, B = log((N- + 1) / (N+ + 1)),
// where all points get the prior's probability: no points, or points of one
// label alone, keep that start (A = 0). Separable scores keep A finite: the
// targets are never 0 or 1. The scores must be finite: one that is not
// leaves the fit at its start too.
Sigmoid FitSigmoid(const float* scores, const float* labels, int numPoints);

// P(y = +1 | score), evaluated through exp of a value not above 0, so that
// no score overflows it: from 0 to 1, not a number for a score that is not
// one.
double SigmoidProbability(double score, const Sigmoid& sigmoid);

// The probabilities of numClasses classes of numPoints points from the
// scores of their TasksOf(numClasses) tasks, scores[t * numPoints + i]
// being task t's score of point i, and one sigmoid per task; writes
// probabilities[i * numClasses + k] for class k. Two classes: class 1 has
// the sigmoid's probability, class 0 the rest of 1. More: each class's
// sigmoid probability divided by their sum over the classes, so that a
// point's probabilities add up to 1; where every one of them is 0 (all
// scores far on the side of the rest), each class gets 1 / numClasses.
void ClassProbabilities(const float* scores, int numPoints, const Sigmoid* sigmoids,
                        int numClasses, double* probabilities);

// The folds of the calibration's cross-validation: kCalibrationFolds, or
// as many as the points when they are fewer, dealt as the search deals its
// folds (StratifiedClassFolds with kFoldSeed).
const int kCalibrationFolds = 5;

// What calibration trains on: the points of data (its labels are not read),
// each of class classes[i] in 0 .. numClasses - 1, numClasses >= 2, at
// least 2 points, and their weights (data.weights; null: every point weighs
// 1), which weigh the points of each fold's rest as the final training
// weighs them (a rest that weighs 0 throughout takes no steps but those of
// the regularisers). Two classes are one task, class 1 as +1; more are one
// task per class against the rest. settings must pass CheckSettings on the
// data. The policy bounds the threads and says how their teams are chosen; with
// cancel (not null) the trainings poll it and throw Cancelled once it says
// to stop.
//
// The out-of-fold scores: scores[t * numPoints + i] is task t's score of
// point i by the runs trained on the folds that do not hold it.
template <typename Point>
std::vector<float> OutOfFoldScores(const DataSet<Point>& data, const int* classes,
                                   int numClasses, const Settings& settings, unsigned seed,
                                   const ThreadPolicy& threads = ThreadPolicy(),
                                   Cancellation* cancel = nullptr);

// One sigmoid per task, each fitted (FitSigmoid) to the task's out-of-fold
// scores and labels.
template <typename Point>
std::vector<Sigmoid> CalibrateSigmoids(const DataSet<Point>& data, const int* classes,
                                       int numClasses, const Settings& settings, unsigned seed,
                                       const ThreadPolicy& threads = ThreadPolicy(),
                                       Cancellation* cancel = nullptr);

extern template std::vector<float> OutOfFoldScores<DensePoint>(const DataSet<DensePoint>&,
                                                               const int*, int, const Settings&,
                                                               unsigned, const ThreadPolicy&, Cancellation*);
extern template std::vector<float> OutOfFoldScores<SparsePoint>(const DataSet<SparsePoint>&,
                                                                const int*, int,
                                                                const Settings&, unsigned,
                                                                const ThreadPolicy&, Cancellation*);
extern template std::vector<float> OutOfFoldScores<FeaturePoint>(const DataSet<FeaturePoint>&,
                                                                const int*, int,
                                                                const Settings&, unsigned,
                                                                const ThreadPolicy&, Cancellation*);
extern template std::vector<Sigmoid> CalibrateSigmoids<DensePoint>(
    const DataSet<DensePoint>&, const int*, int, const Settings&, unsigned, const ThreadPolicy&, Cancellation*);
extern template std::vector<Sigmoid> CalibrateSigmoids<SparsePoint>(
    const DataSet<SparsePoint>&, const int*, int, const Settings&, unsigned,
    const ThreadPolicy&, Cancellation*);
extern template std::vector<Sigmoid> CalibrateSigmoids<FeaturePoint>(
    const DataSet<FeaturePoint>&, const int*, int, const Settings&, unsigned,
    const ThreadPolicy&, Cancellation*);

}  // namespace wyrl

#endif  // WYRL_CALIBRATION_H
