// What the core's readers ask of the file system beyond opening a file.
#ifndef WYRL_FILES_H
#define WYRL_FILES_H

#include <sys/stat.h>

namespace wyrl {

// A folder opens for reading on some systems and then reads as nothing: it
// is told apart so that it is reported as the file error it is.
inline bool IsDirectory(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace wyrl

#endif  // WYRL_FILES_H
