// Running the console programs as real processes in a scratch directory.
#ifndef WYRL_PROGRAM_SUPPORT_H
#define WYRL_PROGRAM_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The programs' exit statuses, which the tests expect.
#include "DataText.h"
#include "ExitStatus.h"
#include "Records.h"

namespace wyrl_test {

using Lines = std::vector<std::string>;

// The word as one shell word.
inline std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::optional<std::string> ReadFileIfPresent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's bytes, or nothing when it is missing.
inline std::string ReadFile(const std::filesystem::path& path) {
  return ReadFileIfPresent(path).value_or("");
}

inline Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct RunResult {
  int exitCode;      // -1 when the shell did not exit normally
  Lines console;     // standard output, with standard error when merged
  std::string errors;  // standard error, when not merged
  std::string output;  // the same as console, as written
};

// Runs the program in the directory dir, after the shell command before (an
// environment setting or a ulimit) when given. A program ended by a signal
// shows as the shell's exit status 128 + the signal's number.
inline RunResult RunProgram(const std::filesystem::path& dir, const std::string& program,
                            const Lines& args, const std::string& before = "",
                            bool mergeErrors = false) {
  const std::string out = dir.string() + ".stdout";
  const std::string err = dir.string() + ".stderr";
  std::string command = "cd " + Quote(dir.string()) + " && " + before + " " + Quote(program);
  for (const std::string& a : args) command += " " + Quote(a);
  command += " >" + Quote(out) + (mergeErrors ? " 2>&1" : " 2>" + Quote(err));
  const int status = std::system(command.c_str());
  const std::string output = ReadFile(out);
  RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, SplitLines(output), ReadFile(err),
              output};
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  std::filesystem::remove(err, ignored);
  return r;
}

// A scratch directory, removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    std::string name = ::testing::TempDir() + "wyrl_" + tag + "_XXXXXX";
    if (!mkdtemp(&name[0])) ADD_FAILURE() << "cannot create " << name;
    path_ = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // The names of the files in the directory.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      names.insert(entry.path().filename());
    return names;
  }

  // Runs the program in this directory (see RunProgram).
  RunResult Run(const std::string& program, const Lines& args, const std::string& before = "",
                bool mergeErrors = false) const {
    return RunProgram(path_, program, args, before, mergeErrors);
  }

 private:
  std::filesystem::path path_;
};

// A text data file read into memory, for checking the programs' files
// against the core's own results.
class TextData {
 public:
  explicit TextData(const std::string& fileName) {
    ok_ = wyrl::ReadData(fileName.c_str(), data_).ok();
  }
  bool ok() const { return ok_; }
  wyrl::DataSet<wyrl::DensePoint> set() const { return data_.set(); }

 private:
  bool ok_ = false;
  wyrl::DenseData data_;
};

}  // namespace wyrl_test

#endif  // WYRL_PROGRAM_SUPPORT_H
