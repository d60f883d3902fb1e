// Text input and output, the whole cost of scoring a large file apart from
// the scoring itself: reading 500,000 points of 20 values from a data file
// (about 96 MB), scoring them with a D = 3 tree, and writing their output
// lines; reading and writing a D = 20 model file over one value (about
// 50 MB). Each at one thread and at the default team size (OMP_NUM_THREADS,
// or every processor). points_per_s (values_per_s for the model) is the
// rate; vs_1_thread the one-thread time over this time.
//
// The files are written once into the system's temporary folder and
// removed at exit; the page cache holds them, so a read measures the
// parsing, not the disk. Writes go to a temporary file without the flush
// to disk that the programs' writes end with.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchData.h"
#include "DataText.h"
#include "ModelFiles.h"
#include "Readers.h"
#include "Records.h"
#include "Scoring.h"
#include "TextOutput.h"
#include "Timing.h"

namespace {

using benchmark::Counter;

const int kPoints = 500000;
const int kValues = 20;
const int kModelDepth = 20;

// A file of the benchmark's own, removed when the program ends.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& what) {
    const char* dir = std::getenv("TMPDIR");
    name_ = std::string(dir && *dir ? dir : "/tmp") + "/wyrl_io_bench_" + std::to_string(getpid()) +
            "_" + what;
  }
  ~ScratchFile() { std::remove(name_.c_str()); }
  const char* name() const { return name_.c_str(); }

 private:
  std::string name_;
};

// The shared point set as a data file: a label and 20 values with six
// decimals a line, as WYRLPredict writes its scores.
const ScratchFile& DataFile() {
  static const ScratchFile file = [] {
    ScratchFile made("points.data");
    const wyrl_bench::PointSet& set = wyrl_bench::SharedPointSet(kPoints, kValues, kValues);
    std::FILE* out = std::fopen(made.name(), "wb");
    std::fprintf(out, "%d %d\n", set.numPoints, kValues);
    wyrl::WriteItems(out, set.numPoints, 4096, [&](int64_t first, int64_t last, std::string& text) {
      char number[wyrl::kFormattedSize];
      for (int64_t i = first; i < last; ++i) {
        text += set.labels[i] > 0 ? "1" : "-1";
        for (int j = 0; j < kValues; ++j) {
          text += ' ';
          text.append(number, wyrl::FormatFixed(number, set.points[i][j]));
        }
        text += '\n';
      }
    });
    std::fclose(out);
    return made;
  }();
  return file;
}

// A D = 20 model over one value, as WriteModel writes it.
const ScratchFile& ModelFile() {
  static const ScratchFile file = [] {
    ScratchFile made("tree.model");
    const wyrl_bench::Parameters p = wyrl_bench::MakeParameters(kModelDepth, 1, 5);
    wyrl::Model model;
    model.numLeaves = p.numLeaves;
    model.dim = 1;
    model.Sigma = 1.0f;
    model.W = p.W;
    model.ThetaPrime = p.ThetaPrime;
    model.Theta = p.Theta;
    wyrl::WriteModel(made.name(), model);
    return made;
  }();
  return file;
}

std::map<std::string, double>& OneThreadSeconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// Times one call per iteration and reports the rate of units and the
// speed-up over the same benchmark's one-thread run.
template <typename Call>
void Measure(benchmark::State& state, const std::string& which, double units, const char* rate,
             Call call) {
  const int threads = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    const wyrl::ClockReading start = wyrl::ReadClock();
    call(threads);
    const wyrl::ClockReading end = wyrl::ReadClock();
    const double s = wyrl::ElapsedMilliseconds(start, end) / 1000;
    seconds += s;
    state.SetIterationTime(s);
  }
  const double perRun = seconds / static_cast<double>(state.iterations());
  state.counters[rate] = Counter(units / perRun);
  if (threads == 1) OneThreadSeconds()[which] = perRun;
  const auto one = OneThreadSeconds().find(which);
  if (one != OneThreadSeconds().end()) state.counters["vs_1_thread"] = one->second / perRun;
}

wyrl::ReadingPlan PlanOf(int threads) {
  wyrl::ReadingPlan plan;
  plan.threads = wyrl::ThreadPolicy(threads);
  return plan;
}

void BM_ReadData(benchmark::State& state) {
  const char* name = DataFile().name();
  Measure(state, "read", kPoints, "points_per_s", [&](int threads) {
    wyrl::DenseData data;
    if (!wyrl::ReadData(name, data, PlanOf(threads)).ok()) state.SkipWithError("unreadable");
  });
}

// The points as the reader gives them, for scoring.
const wyrl::DenseData& ReadPoints() {
  static const wyrl::DenseData points = [] {
    wyrl::DenseData read;
    wyrl::ReadData(DataFile().name(), read);
    return read;
  }();
  return points;
}

void BM_Score(benchmark::State& state) {
  const wyrl::DenseData& points = ReadPoints();
  const wyrl_bench::Parameters p = wyrl_bench::MakeParameters(3, points.dim, 91);
  std::vector<float> scores(points.numPoints());
  Measure(state, "score", kPoints, "points_per_s", [&](int threads) {
    benchmark::DoNotOptimize(
        wyrl::WYRLEvaluate(wyrl_bench::TreeOf(p, 1.0f), points.set(), scores.data(), threads));
  });
}

void BM_WriteScores(benchmark::State& state) {
  const wyrl::DenseData& points = ReadPoints();
  std::vector<float> scores(points.numPoints());
  for (int i = 0; i < points.numPoints(); ++i) scores[i] = points.rows[i][0] * 3.0f;
  const ScratchFile output("scores.output");
  Measure(state, "write", kPoints, "points_per_s", [&](int threads) {
    std::FILE* file = std::fopen(output.name(), "wb");
    wyrl::WriteScoreLines(file, scores.data(), points.numPoints(), threads);
    std::fclose(file);
  });
}

const double kModelValues = 5.0 * (1 << kModelDepth) - 3;

void BM_ReadModel(benchmark::State& state) {
  const char* name = ModelFile().name();
  Measure(state, "read model", kModelValues, "values_per_s", [&](int threads) {
    wyrl::Model model;
    if (!wyrl::ReadModel(name, model, PlanOf(threads)).ok()) state.SkipWithError("unreadable");
  });
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads"});
  b->Arg(1);
  if (wyrl_bench::DefaultTeamSize() != 1) b->Arg(wyrl_bench::DefaultTeamSize());
}

BENCHMARK(BM_ReadData)->Name("Io/ReadData")->Apply(ThreadArgs)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Score)->Name("Io/Score")->Apply(ThreadArgs)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_WriteScores)->Name("Io/WriteScores")->Apply(ThreadArgs)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ReadModel)->Name("Io/ReadModel")->Apply(ThreadArgs)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
