// What the core's readers and writers ask of the file system beyond opening
// a file.
#ifndef WYRL_FILES_H
#define WYRL_FILES_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Utils.h"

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

// Reads the file's bytes from start to end, handing them to take a block
// at a time: a FileError with the system's reason when it cannot be opened
// or read.
inline Status ReadBlocks(const std::string& fileName,
                         const std::function<void(const char*, size_t)>& take) {
  errno = 0;
  std::FILE* file = IsDirectory(fileName.c_str()) ? nullptr : std::fopen(fileName.c_str(), "rb");
  if (!file)
    return Status{StatusKind::FileError, "Error in opening file: " + fileName,
                  ReasonLine(fileName, errno ? errno : EISDIR)};
  std::vector<char> buffer(size_t(1) << 16);
  for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
    take(buffer.data(), got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed)
    return Status{StatusKind::FileError, "Error in reading file: " + fileName,
                  ReasonLine(fileName, error ? error : EIO)};
  return Status();
}

}  // namespace wyrl

#endif  // WYRL_FILES_H
