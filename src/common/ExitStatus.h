// The console programs' exit statuses, and the one table from the core's
// kinds of failure to them. Scripts tell failures apart by these numbers,
// so they stay as they are from release to release.
#ifndef WYRL_EXIT_STATUS_H
#define WYRL_EXIT_STATUS_H

#include "Status.h"

namespace wyrl {

const int kExitUsage = 1;  // unusable options or data
const int kExitCountMismatch = 2;
const int kExitFileError = 3;
const int kExitOutOfMemory = 4;

}  // namespace wyrl

// The status with which a program ends on a failure of that kind.
inline int ExitStatusOf(wyrl::StatusKind kind) {
  switch (kind) {
    case wyrl::StatusKind::Ok: return 0;
    case wyrl::StatusKind::BadInput: return wyrl::kExitUsage;
    case wyrl::StatusKind::CountMismatch: return wyrl::kExitCountMismatch;
    case wyrl::StatusKind::FileError: return wyrl::kExitFileError;
    case wyrl::StatusKind::OutOfMemory: return wyrl::kExitOutOfMemory;
  }
  return wyrl::kExitUsage;
}

// How a program ends from inside a helper: the helper has said why on the
// console and throws this; main catches it and returns the status. A
// program thus ends in one place, and the core and the helpers never end
// the process themselves.
struct ProgramEnd {
  int status;
};

// A program's run, as its main calls it: run's own status, or the status
// of the ProgramEnd a helper threw. main returns what this returns, so the
// program ends in main and nowhere else.
inline int StatusOfRun(int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ProgramEnd& end) {
    return end.status;
  }
}

#endif  // WYRL_EXIT_STATUS_H
