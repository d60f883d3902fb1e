// What the core's readers and writers ask of the file system beyond opening
// a file.
#ifndef WYRL_FILES_H
#define WYRL_FILES_H

#include <cstdint>
#include <cstdio>

#include <sys/stat.h>

namespace wyrl {

// A folder opens for reading on some systems and then reads as nothing, and
// cannot be replaced by a file: it is told apart so that a reader or a
// writer reports the file error it is.
inline bool IsDirectory(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 && S_ISDIR(status.st_mode);
}

// The size of an open file, or -1 where it has none to tell (a pipe, a
// device).
inline int64_t FileSize(std::FILE* file) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<int64_t>(status.st_size);
}

}  // namespace wyrl

#endif  // WYRL_FILES_H
