// Files written whole or not at all. The bytes go to a temporary file in
// the target's folder, which is renamed over the target only once it is
// complete and on disk: a failed or interrupted write leaves the old file
// as it was, and the temporary file is removed.
#ifndef WYRL_ATOMIC_FILE_H
#define WYRL_ATOMIC_FILE_H

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Status.h"

namespace wyrl {

// The temporary files that a program is writing, so that its signal
// handler can remove them when the program is interrupted: fixed storage,
// which a handler may read. The core never installs a handler; a program
// owns one registry and hands it to the writers.
struct TemporaryFiles {
  static const int kSlots = 64;
  static const int kNameSize = 4096;
  char names[kSlots][kNameSize];
  volatile std::sig_atomic_t used[kSlots] = {};
};

// The error of a symbolic link that the writer will not follow; no system
// error number has this value.
const int kUntrustedLink = 1 << 20;

// The text of an error that the writer returns: the system's, or that of
// kUntrustedLink.
std::string ErrorText(int error);

// Removes every registered temporary file; safe to call in a signal handler.
void RemoveTemporaries(TemporaryFiles& temporaries);

class AtomicFile {
 public:
  explicit AtomicFile(TemporaryFiles* temporaries = nullptr) : temporaries_(temporaries) {}
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside target, with the permissions of the
  // file it replaces, or those a new file gets. A symbolic link is
  // followed, so that the file it names is replaced and the link kept,
  // except in a world-writable sticky folder where neither the caller nor
  // the folder's owner owns the link (kUntrustedLink); a target that exists
  // but is no regular file (a device such as /dev/null, a pipe) is written
  // in place, as it cannot be replaced. Returns 0, kUntrustedLink, or the
  // system's error number.
  int Open(const std::string& target);
  // The open temporary file, to write to.
  std::FILE* file() const { return file_; }
  // Flushes the file to disk and closes it. Returns 0, or the error number
  // of the first failed write, flush or close.
  int Finish();
  // Renames the finished file over the target. Returns 0 or the error.
  int Commit();
  // Closes and removes the temporary file, leaving the target untouched.
  void Abandon();

 private:
  TemporaryFiles* temporaries_;
  int slot_ = -1;
  std::string target_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
  bool finished_ = false;
  bool inPlace_ = false;
};

// Puts a file's bytes: false when a write failed, errno telling why (EIO
// when it does not).
using WriteBytes = std::function<bool(std::FILE*)>;

// The words of a failed write's line, each followed by the file's name and
// the system's reason in parentheses: `creating` when the temporary file
// cannot be made, `writing` when it cannot be written, flushed or put in
// place. Callers word their files differently ("model file", "output
// file"), and scripts match the lines as they stand.
struct WriteWords {
  const char* creating;
  const char* writing;
};

// A file to write whole: its name and what puts its bytes.
struct FileToWrite {
  std::string target;
  WriteBytes write;
};

// Files that belong together written as their bytes come, each to its
// temporary file beside its target, and renamed into place, in order,
// only once all are written and on disk: the streaming form, for bytes
// made once that go to several files at a time (a file read once and
// written as two), and the form under WriteFilesWhole. Every failure is a
// FileError in the set's words, naming the file; the files not yet
// renamed are removed when the set goes, or when a call fails.
class AtomicFileSet {
 public:
  explicit AtomicFileSet(const WriteWords& words, TemporaryFiles* temporaries = nullptr)
      : words_(words), temporaries_(temporaries) {}
  AtomicFileSet(const AtomicFileSet&) = delete;
  AtomicFileSet& operator=(const AtomicFileSet&) = delete;

  // Creates the next file's temporary file (AtomicFile::Open); file(k) is
  // then the k-th file's stream, from 0.
  Status Open(const std::string& target);
  std::FILE* file(size_t k) const { return files_[k]->file(); }
  // Ends the writing of file k: written tells whether its writes went
  // well (if not, errno tells why, EIO when it does not); then flushed to
  // disk and closed.
  Status Finish(size_t k, bool written);
  // Finishes the files not yet finished, then renames all into place.
  Status Commit();

 private:
  Status Failed(const char* words, size_t k, int error);

  WriteWords words_;
  TemporaryFiles* temporaries_;
  std::vector<std::string> targets_;
  std::vector<std::unique_ptr<AtomicFile>> files_;
  std::vector<bool> finished_;
};

// Writes every file, each to its temporary file beside its target, and only
// once all are written and on disk renames them into place, in order: a
// set of files that belong together (the models of one training) is not
// left half old and half new by a failed write. The first failure is a
// FileError in those words; the temporary files not yet renamed are then
// removed. A single file is a set of one (WriteFileWhole).
Status WriteFilesWhole(const std::vector<FileToWrite>& files, const WriteWords& words,
                       TemporaryFiles* temporaries = nullptr);

// Writes one file whole or not at all.
Status WriteFileWhole(const std::string& target, const WriteBytes& write, const WriteWords& words,
                      TemporaryFiles* temporaries = nullptr);

// Whether a file of this name can be created (and replaced) where it is:
// a temporary file is made beside it and removed again. Returns 0 or the
// error; a folder of that name is EISDIR.
int CheckCreatable(const std::string& target);

// A file's identity: its device (volume) and its number there, the same
// for every name of the file.
struct FileIdentity {
  unsigned long long device, index;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && index == other.index;
  }
  bool operator<(const FileIdentity& other) const {
    return device != other.device ? device < other.device : index < other.index;
  }
};

// The identity of the file of that name; false when there is none.
bool IdentityOf(const std::string& name, FileIdentity& identity);

// Whether two names are the same file (the second may not exist yet).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace wyrl

#endif  // WYRL_ATOMIC_FILE_H
