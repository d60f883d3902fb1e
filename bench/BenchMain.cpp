// Runs the benchmarks and, with the console output, ends with a summary of
// the comparisons that the figures are for:
//   - training: time of one iteration with the dot products one at a time
//     over the time with several rows a pass (batched:0 / batched:1);
//   - prediction: WYRLEvaluate per point over the bare arithmetic of one
//     point, and over the same loop with a path known in advance;
//   - the same two comparisons measured interleaved within one benchmark
//     (Train/Interleaved, Evaluate/Interleaved), the figures to trust when
//     the machine is busy.
// Each ratio uses the medians over the repetitions of both benchmarks
// (--benchmark_repetitions) and shows their spread, min to max.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Samples {
  std::vector<double> values;
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
  double Min() const { return *std::min_element(values.begin(), values.end()); }
  double Max() const { return *std::max_element(values.begin(), values.end()); }
};

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string key = run.run_name.function_name + "|" + run.run_name.args;
      for (const char* counter : {"per_iter", "per_point", "ratio", "speedup"}) {
        const auto c = run.counters.find(counter);
        if (c != run.counters.end())
          (median ? medians_ : samples_)[key + "|" + counter].values.push_back(c->second.value);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // With --benchmark_report_aggregates_only only the medians arrive.
    for (const auto& entry : medians_)
      if (!samples_.count(entry.first)) samples_[entry.first] = entry.second;
    std::string out;
    std::string base;
    for (const auto& entry : samples_) {
      const std::string& key = entry.first;
      const size_t bar1 = key.find('|'), bar2 = key.rfind('|');
      const std::string function = key.substr(0, bar1);
      const std::string args = key.substr(bar1 + 1, bar2 - bar1 - 1);
      const std::string counter = key.substr(bar2 + 1);
      if (function.rfind("Train/", 0) == 0 && counter == "per_iter" &&
          StripSuffix(args, "/batched:1", base)) {
        const auto single = samples_.find(function + "|" + base + "/batched:0|per_iter");
        if (single != samples_.end())
          out += Line(function + " " + base + ": one at a time / batched", single->second,
                      entry.second, "us/iter", 1e6);
      } else if (function == "Evaluate/Walk" && counter == "per_point" &&
                 StripSuffix(args, "/threads:1", base)) {
        for (const std::string reference : {"BareArithmetic", "FixedPath"}) {
          const auto ref = samples_.find("Evaluate/" + reference + "|" + base + "|per_point");
          if (ref != samples_.end())
            out += Line("Evaluate " + base + ": Walk, 1 thread / " + reference, entry.second,
                        ref->second, "ns/point", 1e9);
        }
      } else if (counter == "ratio" || counter == "speedup") {
        const std::string what = counter == "ratio" ? ": Walk / BareArithmetic, interleaved"
                                                    : ": one at a time / batched, interleaved";
        out += Ratio(function.substr(0, function.find('/')) + " " + args + what, entry.second);
      }
    }
    if (!out.empty()) GetOutputStream() << "\nSummary (medians, min..max):\n" << out;
  }

 private:
  static bool StripSuffix(const std::string& s, const std::string& suffix, std::string& rest) {
    if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix))
      return false;
    rest = s.substr(0, s.size() - suffix.size());
    return true;
  }

  static std::string Line(const std::string& what, const Samples& num, const Samples& den,
                          const char* unit, double scale) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "  %-72s %6.2fx   (%.4g..%.4g / %.4g..%.4g %s, %zu/%zu runs)\n",
                  what.c_str(), num.Median() / den.Median(), num.Min() * scale,
                  num.Max() * scale, den.Min() * scale, den.Max() * scale, unit,
                  num.values.size(), den.values.size());
    return buf;
  }

  static std::string Ratio(const std::string& what, const Samples& ratio) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "  %-72s %6.2fx   (%.3g..%.3g, %zu runs)\n", what.c_str(),
                  ratio.Median(), ratio.Min(), ratio.Max(), ratio.values.size());
    return buf;
  }

  std::map<std::string, Samples> samples_;
  std::map<std::string, Samples> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  bool console = true;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
        std::strcmp(argv[i] + 19, "console") != 0)
      console = false;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
