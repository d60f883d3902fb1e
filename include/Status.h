// What a call of the core came to: Ok, or the kind of failure and the one
// line that tells it. The kinds are those that a caller answers
// differently; each front end turns them into its own answer once (the
// console programs an exit status, the MATLAB plug-ins an error
// identifier, the Python package an exception), so that nothing here knows
// how a program ends.
#ifndef WYRL_STATUS_H
#define WYRL_STATUS_H

#include <string>

namespace wyrl {

enum class StatusKind {
  Ok,
  BadInput,       // a line of a data or model file, or data unfit for the model
  CountMismatch,  // a data file holds another number of points than its header
  FileError,      // a file that cannot be opened, read, written or put in place
  OutOfMemory,    // memory ran out
};

struct Status {
  StatusKind kind = StatusKind::Ok;
  // The one line to show; empty when the kind is Ok.
  std::string message = std::string();
  // The system's reason for a file that could not be opened, where the
  // message leaves it out ("name: No such file or directory"), so that a
  // program can add it on standard error beside a message that scripts
  // may match as it stands.
  std::string reason = std::string();
  bool ok() const { return kind == StatusKind::Ok; }
};

}  // namespace wyrl

#endif  // WYRL_STATUS_H
