// Several models from one setting: the trainer's checks of its options and
// data, its run loop, the stratified folds of cross-validation and the
// ensemble mean of several models' scores. WYRLTrain and WYRLTune share these
// routines, so that a setting is trained the same way by both.
#ifndef WYRL_RUNS_H
#define WYRL_RUNS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Utils.h"

// The trainer's checks of the settings in the record (numLeaves is not read:
// depth is the -D value as given), as the one line that WYRLTrain prints
// before ending with status 1, or an empty string when the trainer accepts
// them: a depth from 0 to 30, positive regularisers, NRun not negative, and
// MaxIter 0 or at least 10 when the depth is above 0.
std::string TrainOptionsProblem(bool depthGiven, int depth, const WYRLModel& model);

// The trainer's check of the loaded data set against the tree of numLeaves
// leaves: at least one point, and parameter matrices that fit 32-bit counts.
// An empty string when both hold.
std::string TrainDataProblem(const WYRLModel& model);

// The trainer's run loop. Trains model.NRun models one after another on the
// record's data set, continuing the C library generator from where it stands
// (WYRLTrain seeds it with srand(1) once at start-up; seed it the same way
// right before the call to get the same models). Run j: InitModel, then the
// training routine, timed into runTimes[j-1] (NRun entries provided by the
// caller).
//
// console: when not null, receives "Run : j" and "Training Time : t" for
// each run and "Average Training Time : t" at the end, as WYRLTrain prints
// them. trained: when null, run j is written to ModelFile followed by j and
// released, as WYRLTrain does; otherwise nothing is written and a copy of the
// record holding run j's matrices is appended, which the caller releases
// with FreeModel. A model file that cannot be written ends the loop with the
// failure.
FileStatus TrainRuns(WYRLModel& model, std::ostream* console, std::vector<WYRLModel>* trained);

// Seed of the fold assignment of StratifiedFolds.
const uint64_t kFoldSeed = 1;

// Assigns each of numPoints points to one of numFolds folds (fold[i] in
// 0 .. numFolds-1), stratified by class (label > 0 or not): the points of the
// class "not > 0", then those of the class "> 0", each in file order shuffled
// by a Fisher-Yates pass driven by the SplitMix64 generator started from seed,
// are dealt to the folds in turn, the second class continuing where the first
// stopped. Fold sizes, and each class's count in every fold, differ by at most
// one. The assignment depends on the labels' classes, numFolds and seed only,
// and is the same on every platform. Needs numFolds >= 1.
void StratifiedFolds(const float* labels, int numPoints, int numFolds, uint64_t seed, int* fold);

// The ensemble mean of numModels models' scores: for every point i, the sum
// of modelScores[0][i] .. modelScores[numModels-1][i] in model order in double
// precision, divided by numModels, rounded to single precision into scores[i]
// (one model's scores come back unchanged).
// Returns the number of points whose mean score times label (in single
// precision, as WYRLEvaluate counts) is positive. numModels of 0 gives
// not-a-number scores and a count of 0.
int EnsembleScores(const float* const* modelScores, int numModels, const float* labels,
                   int numPoints, float* scores);

#endif  // WYRL_RUNS_H
