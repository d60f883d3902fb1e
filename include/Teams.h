// What bounds the teams of threads that the core and its hosts start,
// beyond their callers' limits and the OpenMP settings: in the child of a
// fork, every team is one thread. A host that starts teams of its own (the
// Python package's conversion of arrays) asks the same question as the core.
#ifndef WYRL_TEAMS_H
#define WYRL_TEAMS_H

namespace wyrl {

// Whether this process is a child that fork() made. The OpenMP runtime's
// threads of the parent do not exist in the child, yet the runtime would
// hand a team's work to them and wait forever (GNU libgomp does): so in a
// child every team of this library is one thread, its caller's. The fork
// is seen by a handler registered when the library is loaded.
bool ForkedChild();

}  // namespace wyrl

#endif  // WYRL_TEAMS_H
