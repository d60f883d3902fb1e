// What bounds the teams of threads that the core and its hosts start,
// beyond their callers' limits and the OpenMP settings: in the child of a
// fork, every team is one thread. A host that starts teams of its own (the
// Python package's conversion of arrays) asks the core for their size.
#ifndef WYRL_TEAMS_H
#define WYRL_TEAMS_H

#include <cstdint>

#include "ThreadPolicy.h"

namespace wyrl {

// Whether this process is a child that fork() made. The OpenMP runtime's
// threads of the parent do not exist in the child, yet the runtime would
// hand a team's work to them and wait forever (GNU libgomp does): so in a
// child every team of this library is one thread, its caller's. The fork
// is seen by a handler registered when the library is loaded.
bool ForkedChild();

// The team of a host that converts rows of its arrays into points, values
// values in rows rows: one thread per so many values (below that one
// thread converts faster than a team starts), at most one per row, at most
// what the policy allows.
int ConversionTeam(int64_t values, int rows, const ThreadPolicy& threads);

}  // namespace wyrl

#endif  // WYRL_TEAMS_H
