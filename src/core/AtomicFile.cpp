// Writing a file through a temporary file and a rename.
#include "AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace wyrl {

namespace {

// Creates a new file named from pattern (which ends in six X's, replaced
// here) and returns its descriptor, or -1 with errno set.
int CreateTemporary(std::string& pattern) {
#ifdef _WIN32
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    if (_mktemp_s(&name[0], name.size() + 1) != 0) return -1;
    const int fd = _open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      pattern = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
#else
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) return -1;
  // mkstemp makes the file private; give it the mode a new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return fd;
#endif
}

int SyncToDisk(std::FILE* file) {
#ifdef _WIN32
  return _commit(_fileno(file)) == 0 ? 0 : errno;
#else
  return fsync(fileno(file)) == 0 ? 0 : errno;
#endif
}

int RenameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : EACCES;
#else
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

bool IsFolder(const std::string& name) {
  struct stat status;
  return stat(name.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == S_IFDIR;
}

// Whether name exists and is something other than a regular file or folder.
bool IsSpecialFile(const std::string& name) {
  struct stat status;
  if (stat(name.c_str(), &status) != 0) return false;
  const auto type = status.st_mode & S_IFMT;
  return type != S_IFREG && type != S_IFDIR;
}

// The file that a symbolic link names, or the name itself.
std::string Resolved(const std::string& name) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(name, error))) return name;
  const std::filesystem::path target = std::filesystem::canonical(name, error);
  return error ? name : target.string();
}

}  // namespace

void RemoveTemporaries(TemporaryFiles& temporaries) {
  for (int k = 0; k < TemporaryFiles::kSlots; ++k)
    if (temporaries.used[k]) {
#ifdef _WIN32
      _unlink(temporaries.names[k]);
#else
      unlink(temporaries.names[k]);
#endif
      temporaries.used[k] = 0;
    }
}

AtomicFile::~AtomicFile() { Abandon(); }

int AtomicFile::Open(const std::string& target) {
  Abandon();
  // Renaming a file over a folder would fail only at the end.
  if (IsFolder(target)) return EISDIR;
  target_ = Resolved(target);
  if (IsSpecialFile(target_)) {
    inPlace_ = true;
    file_ = std::fopen(target_.c_str(), "wb");
    return file_ ? 0 : errno;
  }
  std::string pattern = target_ + ".tmpXXXXXX";
  // A slot is found first, so that the file is registered right after it
  // is created.
  if (temporaries_ && pattern.size() < static_cast<size_t>(TemporaryFiles::kNameSize)) {
    for (int k = 0; k < TemporaryFiles::kSlots; ++k)
      if (!temporaries_->used[k]) {
        slot_ = k;
        break;
      }
  }
  const int fd = CreateTemporary(pattern);
  if (fd < 0) {
    const int error = errno;
    slot_ = -1;
    return error;
  }
  temporary_ = pattern;
  if (slot_ >= 0) {
    std::memcpy(temporaries_->names[slot_], pattern.c_str(), pattern.size() + 1);
    temporaries_->used[slot_] = 1;
  }
  file_ = fdopen(fd, "wb");
  if (!file_) {
    const int error = errno;
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
    Abandon();
    return error;
  }
  return 0;
}

int AtomicFile::Finish() {
  if (!file_) return EBADF;
  int error = std::ferror(file_) ? EIO : 0;
  if (!error && std::fflush(file_) != 0) error = errno;
  if (!error && !inPlace_) error = SyncToDisk(file_);
  if (std::fclose(file_) != 0 && !error) error = errno;
  file_ = nullptr;
  finished_ = error == 0;
  return error;
}

int AtomicFile::Commit() {
  if (!finished_) return EBADF;
  if (inPlace_) return 0;
  const int error = RenameOver(temporary_, target_);
  if (error) return error;
  temporary_.clear();
  if (slot_ >= 0) temporaries_->used[slot_] = 0;
  slot_ = -1;
  finished_ = false;
  return 0;
}

void AtomicFile::Abandon() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  temporary_.clear();
  if (slot_ >= 0) temporaries_->used[slot_] = 0;
  slot_ = -1;
  finished_ = false;
  inPlace_ = false;
}

int CheckCreatable(const std::string& target) {
  if (IsFolder(target)) return EISDIR;
  // A device or pipe is written in place; opening one to try could block.
  if (IsSpecialFile(Resolved(target))) return 0;
  AtomicFile probe;
  return probe.Open(target);  // the probe's file is removed again at once
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  return a == b;
}

}  // namespace wyrl
