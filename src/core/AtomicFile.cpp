// Writing a file through a temporary file and a rename.
#include "AtomicFile.h"
#include "Files.h"
#include "Platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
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

// POSIX's rename replaces the target; Windows' needs MoveFileEx for that,
// and its write-through flag returns only once the rename is on disk.
int RenameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileOver(from, to);
#else
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

// Whether name exists and is something other than a regular file or folder.
bool IsSpecialFile(const std::string& name) {
#ifdef _WIN32
  // The C runtime's stat does not tell a device such as NUL or CON from a
  // file; and as every name beginning with such a device's name ("NUL.tmp")
  // names the device again, no temporary file could be made beside it.
  return IsDeviceOrPipe(name);
#else
  struct stat status;
  if (stat(name.c_str(), &status) != 0) return false;
  const auto type = status.st_mode & S_IFMT;
  return type != S_IFREG && type != S_IFDIR;
#endif
}

#ifdef _WIN32
// The file that a symbolic link names, or the name itself.
int Resolve(const std::string& name, std::string& resolved) {
  resolved = name;
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(name, error))) return 0;
  const std::filesystem::path target = std::filesystem::canonical(name, error);
  if (!error) resolved = target.string();
  return 0;
}
#else
// The folder part of a name, its final slash kept ("" for a bare name).
std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The file that a symbolic link names, link after link, or the name
// itself; a link that names nothing is replaced itself, as it was. In a
// world-writable sticky folder (/tmp) a link is followed only when its
// owner is the caller or the folder's owner, the rule of the kernel's
// protected_symlinks: there anyone may plant a link, and following it
// would let another user choose which file is replaced. Returns 0,
// kUntrustedLink or the system's error number.
int Resolve(const std::string& name, std::string& resolved) {
  resolved = name;
  std::string at = name;
  for (int hop = 0;; ++hop) {
    struct stat link;
    if (lstat(at.c_str(), &link) != 0) return 0;  // names nothing: the link itself goes
    if (!S_ISLNK(link.st_mode)) break;
    if (hop == 40) return ELOOP;
    const std::string folder = FolderOf(at);
    struct stat status;
    if (stat(folder.empty() ? "." : folder.c_str(), &status) == 0 && (status.st_mode & S_ISVTX) &&
        (status.st_mode & S_IWOTH) && link.st_uid != geteuid() && link.st_uid != status.st_uid)
      return kUntrustedLink;
    std::string text(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    const ssize_t length = readlink(at.c_str(), &text[0], text.size());
    if (length < 0) return errno;
    text.resize(static_cast<size_t>(length));
    at = !text.empty() && text[0] == '/' ? text : folder + text;
  }
  resolved = at;
  return 0;
}
#endif

// The temporary file's name pattern beside target: the target's name and a
// suffix, the name cut short where the two together would pass the longest
// name that a folder entry may have.
std::string TemporaryPattern(const std::string& target) {
  const std::string suffix = ".tmpXXXXXX";
  const size_t kLongestEntry = 255;
  const size_t slash = target.find_last_of(
#ifdef _WIN32
      "/\\"
#else
      "/"
#endif
  );
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string pattern = target;
  if (target.size() - start + suffix.size() > kLongestEntry)
    pattern.resize(start + kLongestEntry - suffix.size());
  return pattern + suffix;
}

// The temporary file takes the permissions of the target it replaces, so
// that a replaced file keeps its mode (a private file stays private); the
// set-id bits are not carried over to new contents.
void KeepMode(int fd, const std::string& temporary, const std::string& target) {
#ifdef _WIN32
  (void)fd;
  KeepAttributes(target, temporary);
#else
  (void)temporary;
  struct stat status;
  if (stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode))
    fchmod(fd, status.st_mode & 01777);
#endif
}

}  // namespace

std::string ErrorText(int error) {
  if (error == kUntrustedLink)
    return "a symbolic link that another user owns in a world-writable sticky folder is not "
           "followed";
  return std::strerror(error);
}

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
  if (IsDirectory(target.c_str())) return EISDIR;
  if (const int error = Resolve(target, target_)) return error;
  if (IsSpecialFile(target_)) {
    inPlace_ = true;
    file_ = std::fopen(target_.c_str(), "wb");
    return file_ ? 0 : errno;
  }
  std::string pattern = TemporaryPattern(target_);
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
  KeepMode(fd, temporary_, target_);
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

Status AtomicFileSet::Failed(const char* words, size_t k, int error) {
  // The set's files not yet renamed go with the failure.
  for (std::unique_ptr<AtomicFile>& file : files_) file->Abandon();
  return Status{StatusKind::FileError, words + targets_[k] + " (" + ErrorText(error) + ")"};
}

Status AtomicFileSet::Open(const std::string& target) {
  targets_.push_back(target);
  files_.emplace_back(new AtomicFile(temporaries_));
  finished_.push_back(false);
  if (const int error = files_.back()->Open(target))
    return Failed(words_.creating, files_.size() - 1, error);
  return Status();
}

Status AtomicFileSet::Finish(size_t k, bool written) {
  const int error = written ? files_[k]->Finish() : (errno ? errno : EIO);
  if (error) return Failed(words_.writing, k, error);
  finished_[k] = true;
  return Status();
}

Status AtomicFileSet::Commit() {
  for (size_t k = 0; k < files_.size(); ++k)
    if (!finished_[k]) {
      const Status status = Finish(k, true);
      if (!status.ok()) return status;
    }
  for (size_t k = 0; k < files_.size(); ++k)
    if (const int error = files_[k]->Commit()) return Failed(words_.writing, k, error);
  return Status();
}

Status WriteFilesWhole(const std::vector<FileToWrite>& files, const WriteWords& words,
                       TemporaryFiles* temporaries) {
  AtomicFileSet set(words, temporaries);
  for (size_t k = 0; k < files.size(); ++k) {
    Status status = set.Open(files[k].target);
    if (status.ok()) status = set.Finish(k, files[k].write(set.file(k)));
    if (!status.ok()) return status;
  }
  return set.Commit();
}

Status WriteFileWhole(const std::string& target, const WriteBytes& write, const WriteWords& words,
                      TemporaryFiles* temporaries) {
  return WriteFilesWhole({FileToWrite{target, write}}, words, temporaries);
}

int CheckCreatable(const std::string& target) {
  if (IsDirectory(target.c_str())) return EISDIR;
  std::string resolved;
  if (const int error = Resolve(target, resolved)) return error;
  // A device or pipe is written in place; opening one to try could block.
  if (IsSpecialFile(resolved)) return 0;
  AtomicFile probe;
  return probe.Open(target);  // the probe's file is removed again at once
}

bool IdentityOf(const std::string& name, FileIdentity& identity) {
#ifdef _WIN32
  // The C runtime's stat gives every file the number 0; the volume's serial
  // number and the file's index there tell files apart.
  if (!VolumeFileIdentity(name, identity)) return false;
#else
  struct stat status;
  if (stat(name.c_str(), &status) != 0) return false;
  identity = FileIdentity{static_cast<unsigned long long>(status.st_dev),
                          static_cast<unsigned long long>(status.st_ino)};
#endif
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  FileIdentity first, second;
  if (IdentityOf(a, first) && IdentityOf(b, second)) return first == second;
  return a == b;
}

}  // namespace wyrl
