// The console programs' threads where memory is short. OpenMP's runtime
// ends a process whose thread it cannot create with its own message and
// status 1, the status of bad data; under an address-space limit
// (ulimit -v) that happens as soon as the threads' stacks no longer fit.
// Each creation of a thread goes through here: one that fails for want of
// memory ends the program as memory that runs out does, with the program's
// out-of-memory line and status 4, and no temporary file left.
#if defined(__GLIBC__) || defined(__linux__)
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Console.h"

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

[[noreturn]] void EndForWantOfMemory() {
  std::fflush(stdout);
  const char* line = OutOfMemoryLine();
  if (write(STDOUT_FILENO, line, std::strlen(line)) < 0 ||
      write(STDOUT_FILENO, "\n", 1) < 0) {
    // Nothing more can be said where standard output cannot be written.
  }
  wyrl::RemoveTemporaries(ProgramTemporaries());
  _exit(wyrl::kExitOutOfMemory);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static const CreateThread create =
      reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!create) return EAGAIN;
  const int error = create(thread, attributes, start, argument);
  if (error == EAGAIN || error == ENOMEM) EndForWantOfMemory();
  return error;
}
#endif
