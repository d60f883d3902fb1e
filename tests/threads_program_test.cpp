// WYRLTrain and WYRLPredict as real processes under several OMP_NUM_THREADS
// settings: the model files and the output files are the same bytes for
// every thread count, on data large enough that training and scoring share
// their work among all the threads allowed, in the dense format and in the
// sparse one; and the same for every width of the vector kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ProgramSupport.h"

namespace {

using wyrl::kExitCountMismatch;
using wyrl::kExitFileError;
using wyrl::kExitOutOfMemory;
using wyrl_test::Lines;
using wyrl_test::TextData;
using wyrl_test::ReadFile;
using wyrl_test::RunResult;
using wyrl_test::ScratchDir;

const char kTrain[] = WYRL_TRAIN_EXE;
const char kPredict[] = WYRL_PREDICT_EXE;

// 13,000 points of 24 values: at depth 4 a batch of 114 points is about
// 430,000 multiply-adds, enough work for seven threads.
const int kPoints = 13000;
const int kValues = 24;

// A data file with a non-linear class boundary, from a fixed generator, and
// the same points in the sparse format with the values below 0.5 in
// magnitude left out.
void WriteData(const std::string& path, const std::string& sparsePath) {
  std::ofstream out(path);
  std::ofstream sparse(sparsePath);
  out << kPoints << " " << kValues << "\n";
  uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 4.0 - 2.0;
  };
  std::vector<double> values(kValues);
  char number[32];
  for (int i = 0; i < kPoints; ++i) {
    for (double& v : values) v = uniform();
    const int label = std::sin(2.0 * values[0]) + values[1] * values[1] - 1.0 > 0 ? 1 : -1;
    out << label;
    sparse << label;
    for (int j = 0; j < kValues; ++j) {
      std::snprintf(number, sizeof number, " %.6f", values[j]);
      out << number;
      if (std::fabs(values[j]) >= 0.5) sparse << " " << j + 1 << ":" << number + 1;
    }
    out << "\n";
    sparse << "\n";
  }
}

struct Outputs {
  std::string models[2], scores[2];
};

Outputs TrainAndPredict(const ScratchDir& dir, const std::string& data,
                        const std::string& environment) {
  const RunResult trained =
      dir.Run(kTrain, {"-D", "4", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S", "1", "-N", "2",
                       "-I", "150", "-d", std::to_string(kValues), data, "m"},
              environment, true);
  EXPECT_EQ(trained.exitCode, 0) << ::testing::PrintToString(trained.console);
  const RunResult predicted = dir.Run(kPredict, {"m", data, "-N", "2"}, environment, true);
  EXPECT_EQ(predicted.exitCode, 0) << ::testing::PrintToString(predicted.console);
  Outputs out;
  for (int j = 0; j < 2; ++j) {
    out.models[j] = ReadFile(dir / ("m.model" + std::to_string(j + 1)));
    out.scores[j] = ReadFile(dir / ("m.output" + std::to_string(j + 1)));
  }
  return out;
}

TEST(ThreadsProgramTest, SameFilesForEveryThreadCount) {
  ScratchDir dir("threads");
  WriteData(dir / "data.txt", dir / "data.svm");
  for (const std::string data : {"data.txt", "data.svm"}) {
    SCOPED_TRACE(data);
    const Outputs one = TrainAndPredict(dir, data, "OMP_NUM_THREADS=1");
    for (int j = 0; j < 2; ++j) {
      ASSERT_FALSE(one.models[j].empty()) << "model " << j + 1;
      ASSERT_EQ(std::count(one.scores[j].begin(), one.scores[j].end(), '\n'), kPoints);
    }
    // The default is every hardware thread. The kernels' lanes
    // (WYRL_VECTOR_LANES, see KernelLanes in Kernels.h; at most the
    // processor's widest) never change a byte either.
    for (const std::string environment :
         {"OMP_NUM_THREADS=2", "OMP_NUM_THREADS=3", "OMP_NUM_THREADS=7", "unset OMP_NUM_THREADS;",
          "WYRL_VECTOR_LANES=4", "WYRL_VECTOR_LANES=8", "WYRL_VECTOR_LANES=16"}) {
      SCOPED_TRACE(environment);
      const Outputs other = TrainAndPredict(dir, data, environment);
      for (int j = 0; j < 2; ++j) {
        EXPECT_TRUE(other.models[j] == one.models[j]) << "model file " << j + 1 << " differs";
        EXPECT_TRUE(other.scores[j] == one.scores[j]) << "output file " << j + 1 << " differs";
      }
    }
  }
}

// Under an address-space limit that the data and a team's stacks fit in,
// a training on fifteen threads trains, the same model as without the
// limit: the C library's memory arenas, 64 MB of address space each, one
// per thread, would otherwise take the room of the stacks, and the team
// could not be created.
TEST(ThreadsProgramTest, TrainsOnItsTeamUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#endif
  ScratchDir dir("threads");
  {
    // 200,000 points of 20 values (30 MB), from a fixed generator.
    std::ofstream out(dir / "mid.train");
    out << "200000 20\n";
    uint64_t state = 1;
    char text[16];
    for (int i = 0; i < 200000; ++i) {
      std::string line;
      float first = 0.0f;
      for (int j = 0; j < 20; ++j) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const float v = static_cast<float>(state >> 40) / 16777216.0f - 0.5f;
        if (j == 0) first = v;
        std::snprintf(text, sizeof text, " %.4f", static_cast<double>(v));
        line += text;
      }
      out << (first * (line[3] - '0' - 4.5f) > 0 ? "1" : "-1") << line << "\n";
    }
  }
  const Lines args = {"-D", "8", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "-I", "100",
                      "mid.train"};
  Lines limited = args, free = args;
  limited.push_back("limited");
  free.push_back("free");
  const RunResult r = dir.Run(kTrain, limited, "ulimit -v 500000 && OMP_NUM_THREADS=15");
  EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.console) << r.errors;
  ASSERT_EQ(dir.Run(kTrain, free, "OMP_NUM_THREADS=15").exitCode, 0);
  EXPECT_TRUE(ReadFile(dir / "limited.model1") == ReadFile(dir / "free.model1"));
}

// A thread that cannot be created for want of memory (here a stack of
// 3 GB each under a limit of 2 GB of address space) ends the program as
// memory that runs out does: its out-of-memory line, status 4, no model
// file and no temporary file, never OpenMP's own message and status 1,
// the status of bad data.
TEST(ThreadsProgramTest, ThreadThatCannotBeCreatedIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#endif
  ScratchDir dir("threads");
  std::ofstream(dir / "tiny.train") << ReadFile(std::string(WYRL_FIXTURES) + "/tiny.train");
  const struct {
    const char* program;
    Lines args;
    std::string line;
  } cases[] = {
      {kTrain, {"-D", "1", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "-N", "4", "-I", "10",
                "tiny.train", "m"},
       "Out of memory while training on tiny.train"},
      {WYRL_TUNE_EXE, {"-D", "0,1", "-l", "0.1", "-S", "1", "-F", "2", "-I", "10", "tiny.train", "m"},
       "Out of memory while tuning on tiny.train"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const RunResult r = dir.Run(c.program, c.args,
                                "ulimit -v 2000000 && OMP_STACKSIZE=3G OMP_NUM_THREADS=4");
    EXPECT_EQ(r.exitCode, kExitOutOfMemory);
    ASSERT_FALSE(r.console.empty());
    EXPECT_EQ(r.console.back(), c.line);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"tiny.train"}));
  }
}

}  // namespace
