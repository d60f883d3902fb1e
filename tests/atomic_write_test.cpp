// The writer of whole files (WriteFilesWhole, WriteFileWhole) on the ways
// it fails, and the console programs' one table from a failure's kind to
// their exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "ExitStatus.h"
#include "Status.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using wyrl::FileToWrite;
using wyrl::Status;
using wyrl::StatusKind;
using wyrl::WriteWords;

const WriteWords kWords{"Error in creating file: ", "Error in writing file: "};

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The dense and the sparse test builds run side by side: a folder each.
    dir_ = fs::temp_directory_path() /
           ("wyrl_atomic_" + std::string(wyrl_test::kSparse ? "sparse_" : "dense_") + test);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The names in the folder, so that a temporary file left behind shows.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static wyrl::WriteBytes Text(const std::string& text) {
    return [text](std::FILE* file) {
      return std::fwrite(text.data(), 1, text.size(), file) == text.size();
    };
  }

  fs::path dir_;
};

TEST_F(AtomicWriteTest, WritesEveryFileThenPutsThemInPlace) {
  std::ofstream(Path("a")) << "old a";
  const Status status = wyrl::WriteFilesWhole(
      {FileToWrite{Path("a"), Text("new a")}, FileToWrite{Path("b"), Text("new b")}}, kWords);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.message, "");
  EXPECT_EQ(Content(Path("a")), "new a");
  EXPECT_EQ(Content(Path("b")), "new b");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
}

// A writer that fails without an error number is told as EIO; no file of
// the set is put in place, and no temporary file stays.
TEST_F(AtomicWriteTest, AFailedWriteLeavesEveryTargetAsItWas) {
  std::ofstream(Path("a")) << "old a";
  const Status status = wyrl::WriteFilesWhole(
      {FileToWrite{Path("a"), Text("new a")},
       FileToWrite{Path("b"), [](std::FILE*) {
                     errno = 0;
                     return false;
                   }}},
      kWords);
  EXPECT_EQ(status.kind, StatusKind::FileError);
  EXPECT_EQ(status.message,
            "Error in writing file: " + Path("b") + " (" + wyrl::ErrorText(EIO) + ")");
  EXPECT_EQ(Content(Path("a")), "old a");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
}

TEST_F(AtomicWriteTest, ATargetThatCannotBeCreatedStopsTheSetBeforeItIsWritten) {
  bool laterWritten = false;
  const Status status = wyrl::WriteFilesWhole(
      {FileToWrite{Path("a"), Text("new a")}, FileToWrite{Path("nodir/b"), Text("new b")},
       FileToWrite{Path("c"), [&](std::FILE*) { return laterWritten = true; }}},
      kWords);
  EXPECT_EQ(status.kind, StatusKind::FileError);
  EXPECT_EQ(status.message, "Error in creating file: " + Path("nodir/b") + " (" +
                                wyrl::ErrorText(ENOENT) + ")");
  EXPECT_FALSE(laterWritten);
  EXPECT_TRUE(Names().empty());
}

// A rename that fails (a folder took the target's place while the file was
// written) is told in the writing words; its temporary file is removed.
TEST_F(AtomicWriteTest, ARenameThatFailsIsAWriteError) {
  const Status status = wyrl::WriteFileWhole(
      Path("a"),
      [&](std::FILE*) {
        fs::create_directories(dir_ / "a" / "inside");
        return true;
      },
      kWords);
  EXPECT_EQ(status.kind, StatusKind::FileError);
  EXPECT_EQ(status.message.rfind("Error in writing file: " + Path("a") + " (", 0), 0u)
      << status.message;
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "a"));
}

TEST(ExitStatusTest, EachKindHasItsStatus) {
  const struct {
    StatusKind kind;
    int status;
  } cases[] = {{StatusKind::Ok, 0},
               {StatusKind::BadInput, 1},
               {StatusKind::CountMismatch, 2},
               {StatusKind::FileError, 3},
               {StatusKind::OutOfMemory, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(ExitStatusOf(c.kind), c.status) << static_cast<int>(c.kind);
}

}  // namespace
