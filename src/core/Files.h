// What the core's readers and writers ask of the file system beyond opening
// a file.
#ifndef WYRL_FILES_H
#define WYRL_FILES_H

#include <cstdint>
#include <cstdio>

#include <sys/stat.h>
#ifndef _WIN32
#include <cerrno>
#include <unistd.h>
#endif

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

#ifndef _WIN32
// Reads count bytes of the open file descriptor at offset into into, by as
// many reads as it takes, without moving the descriptor's own position, so
// that threads read parts of one file at once: the bytes read, fewer only
// where the file ends, or -1 with errno set where a read failed.
inline int64_t ReadFileAt(int descriptor, char* into, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(descriptor, into + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}
#endif

}  // namespace wyrl

#endif  // WYRL_FILES_H
