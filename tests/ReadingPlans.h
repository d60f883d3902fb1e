// Ways of reading a file for the readers' tests: small blocks and pieces,
// so that small files are cut in many places, on several threads. Any plan
// must give what the default plan gives.
#ifndef WYRL_TEST_READING_PLANS_H
#define WYRL_TEST_READING_PLANS_H

#include <string>
#include <vector>

#include "ParseLines.h"

namespace wyrl_test {

// Block bytes, piece bytes, most threads (0: as many as allowed).
inline std::vector<wyrl::ReadingPlan> SmallPlans() {
  return {{1, 1, 1}, {1, 1, 4}, {7, 3, 4}, {64, 20, 8}, {200, 1, 2}, {4096, 50, 0}};
}

inline std::string PlanName(const wyrl::ReadingPlan& plan) {
  return "blocks of " + std::to_string(plan.blockBytes) + ", pieces of " +
         std::to_string(plan.pieceBytes) + ", " + std::to_string(plan.threads.maxThreads) + " threads";
}

}  // namespace wyrl_test

#endif  // WYRL_TEST_READING_PLANS_H
