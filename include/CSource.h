// A model set as one self-contained C99 source file: its matrices as
// constant arrays, the walk, the core's tangent and the ways WYRLPredict
// combines runs and classes, under function names that a prefix begins,
// so that the C file scores exactly what WYRLPredict scores.
#ifndef WYRL_C_SOURCE_H
#define WYRL_C_SOURCE_H

#include <string>
#include <vector>

#include "Calibration.h"
#include "Records.h"
#include "Status.h"

namespace wyrl {

// What the C file scores: the first runs of every task of a set, the
// classes (ascending; -1 and +1 for WYRLTrain's own files) and the tasks'
// sigmoids (none, or one a task).
struct ScorerSet {
  std::string base;                       // ModelFile as given
  std::vector<double> classes;
  std::vector<std::string> classTexts;   // as the description writes them
  std::vector<std::vector<Model>> models;  // [task][run]
  std::vector<Sigmoid> sigmoids;
};

// Reads runs 1 .. numModels of every task of the set at base, checked as
// WYRLPredict checks them (the description's digests, its features), with
// finite parameters only. A failure is a status with one line.
Status ReadScorerSet(const std::string& base, int numModels, ScorerSet& set);

// Whether name can stand before "_score" as a C identifier's beginning.
bool IsCPrefix(const std::string& name);

// The C file's text, its external names beginning with prefix.
std::string CSourceText(const ScorerSet& set, const std::string& prefix);

}  // namespace wyrl

#endif  // WYRL_C_SOURCE_H
