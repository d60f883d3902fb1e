// WYRLConvert -C as a real process: model sets trained by WYRLTrain and
// scored by WYRLPredict, their C scorers compiled with gcc and clang at -O2
// and -O3 into one program, which must write WYRLPredict's output files to
// the byte; and the C scorer's tangent against the core's, bit for bit
// (sampled floats here; every float in the build of the exhaustive tests).
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramSupport.h"
#include "Tanh.h"

namespace {

using wyrl_test::Lines;
using wyrl_test::ReadFile;
using wyrl_test::RunResult;

const char kTrain[] = WYRL_TRAIN_EXE;
const char kPredict[] = WYRL_PREDICT_EXE;
const char kConvert[] = WYRL_CONVERT_EXE;
const std::string kDriver = std::string(WYRL_FIXTURES) + "/c_scorer";

// The C compilers at hand, by name; clang may be missing.
std::vector<std::pair<std::string, std::string>> Compilers() {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& c : {std::make_pair(std::string("gcc"), std::string(WYRL_GCC)),
                        std::make_pair(std::string("clang"), std::string(WYRL_CLANG))}) {
    if (c.second.empty())
      std::printf("Skipping %s: it is not installed (scripts/test.sh installs it).\n",
                  c.first.c_str());
    else
      found.push_back(c);
  }
  return found;
}

const char* const kLevels[] = {"-O2", "-O3"};

// The flags that keep the C scorer exact, and the warnings it must pass.
Lines CFlags(const char* level) {
  return {"-std=c99", level, "-ffp-contract=off", "-Wall", "-Wextra", "-pedantic"};
}

class ScratchDir : public wyrl_test::ScratchDir {
 public:
  ScratchDir() : wyrl_test::ScratchDir("c_source") {}

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name, std::ios::binary) << text;
  }

  // Runs a program here; a failure is reported with its output.
  RunResult Must(const std::string& program, const Lines& args) const {
    const RunResult r = Run(program, args, "", true);
    EXPECT_EQ(r.exitCode, 0) << program << " " << ::testing::PrintToString(args) << "\n"
                             << r.output;
    return r;
  }
};

// A dense data file of points of features values in -1 .. 1 (three
// decimals, which read back to the same floats everywhere), labelled by
// label(point).
template <typename Label>
std::string DenseFile(int numPoints, int features, uint32_t seed, const Label& label) {
  std::string text = std::to_string(numPoints) + " " + std::to_string(features) + "\n";
  uint32_t state = seed;
  char value[32];
  for (int i = 0; i < numPoints; ++i) {
    std::vector<double> x(features);
    std::string line;
    for (double& v : x) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<int>(state >> 21) / 1000.0 - 1.0;
      std::snprintf(value, sizeof value, " %.3f", v);
      line += value;
    }
    text += label(x) + line + "\n";
  }
  return text;
}

// Labels -1 and +1, two other labels, or classes 0, 1, 2: each a region
// that a line does not cut off.
std::string LabelOf(const std::vector<double>& x, int classes) {
  const double a = x[0] * (x.size() > 1 ? x[1] : 1.0) + 0.3 * x.back();
  if (classes == 0) return a > 0 ? "1" : "-1";
  if (classes == 2) return a > 0 ? "7" : "3";
  return x[0] > 0.3 ? "0" : a > 0 ? "1" : "2";
}

#if !WYRL_EVERY_FLOAT
struct Case {
  const char* name;
  int depth;
  int features;
  int classes;  // 0: labels -1 and +1, WYRLTrain's own files
  int runs;     // more than 1: the ensemble, WYRLPredict -E 1
  bool calibrated;
};

const Case kCases[] = {
    {"one_feature", 0, 1, 0, 1, false},   {"ensemble", 3, 5, 0, 3, false},
    {"two_labels", 8, 4, 2, 1, false},    {"classes", 3, 7, 3, 2, false},
    {"block_of_four", 3, 3, 3, 1, true},  {"calibrated_two", 0, 2, 0, 2, true},
};

// Trains the case's set, scores its test file with WYRLPredict and writes
// its C scorer NAME.c; returns WYRLPredict's output file and the driver's
// mode for it.
std::pair<std::string, char> Prepare(const ScratchDir& dir, const Case& c) {
  const std::string name = c.name;
  const auto label = [&](const std::vector<double>& x) { return LabelOf(x, c.classes); };
  dir.Write(name + ".train", DenseFile(240, c.features, 11, label));
  dir.Write(name + ".test", DenseFile(150, c.features, 12, label));
  Lines train = {"-D", std::to_string(c.depth), "-lW", "0.01", "-lT", "0.01", "-lP", "0.01",
                 "-S", "1", "-N", std::to_string(c.runs), "-I", "1000"};
  if (c.calibrated) train.insert(train.end(), {"-b", "1"});
  train.insert(train.end(), {name + ".train", name});
  dir.Must(kTrain, train);
  Lines predict = {name, name + ".test", "-N", std::to_string(c.runs)};
  if (c.runs > 1) predict.insert(predict.end(), {"-E", "1"});
  if (c.calibrated) predict.insert(predict.end(), {"-b", "1"});
  dir.Must(kPredict, predict);
  dir.Must(kConvert, {"-C", name, "-N", std::to_string(c.runs), name, name + ".c"});
  const char mode = c.calibrated ? 'p' : c.classes == 0 ? 's' : 'c';
  return {name + (c.runs > 1 ? ".outputE" : ".output1"), mode};
}

// The table of the scorers that the driver links, all the cases' files.
std::string ScorerTable() {
  std::string text = "#define WYRL_SCORER_DECLARATIONS\n#include \"scorers.h\"\n";
  for (const Case& c : kCases) text += std::string("#include \"") + c.name + ".c\"\n";
  text += "const struct scorer scorers[] = {\n";
  for (const Case& c : kCases) {
    const std::string p = c.name;
    text += "  {\"" + p + "\", " + p + "_num_features, " + p + "_num_scores, " + p +
            "_num_classes, " + p + "_score, " + p + "_predict, " + p + "_score_many, " + p +
            "_predict_many, " +
            (c.calibrated ? p + "_probabilities, " + p + "_probabilities_many" : "0, 0") +
            "},\n";
  }
  return text + "};\nconst int num_scorers = " + std::to_string(std::size(kCases)) + ";\n";
}

TEST(CSourceProgramTest, ScoresAsWYRLPredictWithEveryCompilerAndLevel) {
  ScratchDir dir;
  std::vector<std::pair<std::string, char>> expected;
  for (const Case& c : kCases) expected.push_back(Prepare(dir, c));
  dir.Write("table.c", ScorerTable());
  Lines sources = {"-I", kDriver, kDriver + "/driver.c", "table.c"};
  for (const Case& c : kCases) sources.push_back(std::string(c.name) + ".c");
  for (const auto& [compiler, path] : Compilers()) {
    for (const char* level : kLevels) {
      SCOPED_TRACE(compiler + " " + level);
      Lines args = CFlags(level);
      args.insert(args.end(), sources.begin(), sources.end());
      args.insert(args.end(), {"-lm", "-o", "scorer"});
      const RunResult built = dir.Must(path, args);
      EXPECT_EQ(built.output, "") << "the C files compile without a warning";
      for (size_t k = 0; k < std::size(kCases); ++k) {
        const std::string name = kCases[k].name;
        SCOPED_TRACE(name);
        dir.Must((dir / "scorer").string(), {name, name + ".test", name + ".c_output",
                                             std::string(1, expected[k].second)});
        const std::string want = ReadFile(dir / expected[k].first);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(ReadFile(dir / (name + ".c_output")), want);
      }
    }
  }
}

// The refusals: each a line and status 1, no file written.
TEST(CSourceProgramTest, RefusesWhatItCannotWrite) {
  ScratchDir dir;
  const auto label = [](const std::vector<double>& x) { return LabelOf(x, 0); };
  dir.Write("a.train", DenseFile(40, 2, 5, label));
  dir.Must(kTrain, {"-D", "1", "-lW", "1", "-lT", "1", "-lP", "1", "-S", "1", "-N", "2", "-I",
                    "20", "a.train", "a"});
  const struct {
    Lines args;
    const char* line;
  } cases[] = {
      {{"-C", "9lives", "a", "a.c"}, "Option -C must be a C name"},
      {{"-C", "a", "-N", "0", "a", "a.c"}, "Option -N must be a number of models from 1"},
      {{"-N", "2", "a", "a.c"}, "Option -N goes with -C."},
      {{"-C", "a", "-d", "3", "a", "a.c"}, "Options -d and -c convert data files"},
      {{"-C", "a", "-N", "3", "a", "a.c"}, "a.model3"},
      {{"-C", "a", "a", "a.model1"}, "Refusing to write a.model1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = dir.Run(kConvert, c.args, "", true);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "a.c"));
  }
}

#endif

// The tangent of a C scorer compiled with each compiler at each level, as
// a function of a shared library: in[i] -> out[i].
using Tangent = void (*)(const float* in, float* out, size_t n);

struct CompiledTangent {
  std::string name;
  void* library = nullptr;
  Tangent tangent = nullptr;
};

std::vector<CompiledTangent> CompileTangents(const ScratchDir& dir) {
  const auto label = [](const std::vector<double>& x) { return LabelOf(x, 0); };
  dir.Write("t.train", DenseFile(20, 1, 5, label));
  dir.Must(kTrain, {"-D", "0", "-lW", "1", "-lT", "1", "-lP", "1", "-S", "1", "-I", "0",
                    "t.train", "t"});
  dir.Must(kConvert, {"-C", "t", "t", "t.c"});
  std::vector<CompiledTangent> compiled;
  for (const auto& [compiler, path] : Compilers()) {
    for (const char* level : kLevels) {
      CompiledTangent c;
      c.name = compiler + " " + level;
      const std::string library = (dir / (compiler + level + ".so")).string();
      Lines args = CFlags(level);
      args.insert(args.end(), {"-shared", "-fPIC", "-DSCORER_FILE=\"t.c\"", "-DTANGENT=t_tanh",
                               "-I", ".", kDriver + "/tangent.c", "-o", library});
      dir.Must(path, args);
      c.library = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
      EXPECT_NE(c.library, nullptr) << dlerror();
      if (c.library) c.tangent = reinterpret_cast<Tangent>(dlsym(c.library, "wyrl_test_tangent"));
      if (c.tangent) compiled.push_back(c);
    }
  }
  return compiled;
}

// Every compiled tangent against the core's reference on the floats of
// bits(i) for i < count, in blocks shared out among up to eight threads:
// no float may differ (the first that does is named).
template <typename Bits>
void CompareTangents(const std::vector<CompiledTangent>& compiled, uint64_t count,
                     const Bits& bits) {
  const uint64_t kBlock = 1 << 16;
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::atomic<uint64_t> next{0};
  std::vector<std::vector<uint64_t>> differ(threads, std::vector<uint64_t>(compiled.size()));
  std::vector<std::vector<uint32_t>> first(threads, std::vector<uint32_t>(compiled.size()));
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) {
    team.emplace_back([&, t] {
      std::vector<float> in(kBlock), want(kBlock), got(kBlock);
      for (uint64_t from; (from = kBlock * next++) < count;) {
        const size_t n = static_cast<size_t>(std::min(kBlock, count - from));
        for (size_t i = 0; i < n; ++i) {
          const uint32_t b = bits(from + i);
          std::memcpy(&in[i], &b, sizeof b);
          want[i] = wyrl::ScalarTanh(in[i]);
        }
        for (size_t k = 0; k < compiled.size(); ++k) {
          compiled[k].tangent(in.data(), got.data(), n);
          if (std::memcmp(want.data(), got.data(), n * sizeof(float)) == 0) continue;
          for (size_t i = 0; i < n; ++i)
            if (std::memcmp(&want[i], &got[i], sizeof(float)) != 0 && differ[t][k]++ == 0)
              first[t][k] = bits(from + i);
        }
      }
    });
  }
  for (std::thread& member : team) member.join();
  for (size_t k = 0; k < compiled.size(); ++k)
    for (int t = 0; t < threads; ++t)
      EXPECT_EQ(differ[t][k], 0u) << compiled[k].name << ": floats that differ, among them the "
                                  << "bits " << std::hex << first[t][k];
}

#if WYRL_EVERY_FLOAT
TEST(CSourceTangentExhaustive, EveryFloat) {
  ScratchDir dir;
  CompareTangents(CompileTangents(dir), uint64_t{1} << 32,
                  [](uint64_t i) { return static_cast<uint32_t>(i); });
}
#else
// 2^22 floats: every sign, exponent and high mantissa, the low ten bits
// mixed from the index.
TEST(CSourceTangent, SampledFloats) {
  ScratchDir dir;
  const std::vector<CompiledTangent> compiled = CompileTangents(dir);
  EXPECT_FALSE(compiled.empty());
  CompareTangents(compiled, uint64_t{1} << 22, [](uint64_t i) {
    const uint32_t j = static_cast<uint32_t>(i);
    return (j << 10) | (((j * 0x9E3779B1u) >> 22) & 0x3ffu);
  });
}
#endif

}  // namespace
