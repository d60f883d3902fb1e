// Runs the benchmarks and, with the console output, ends with a summary of
// the comparisons that the figures are for:
//   - training: time of one iteration with the dot products one at a time
//     over the time with several rows a pass (batched:0 / batched:1);
//   - prediction: WYRLEvaluate per point over the bare arithmetic of one
//     point, and over the same loop with a path known in advance.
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
      const char* counter = nullptr;
      if (run.counters.count("per_iter")) counter = "per_iter";
      if (run.counters.count("per_point")) counter = "per_point";
      if (!counter) continue;
      const std::string key = run.run_name.function_name + "|" + run.run_name.args;
      (median ? medians_ : samples_)[key].values.push_back(run.counters.at(counter).value);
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
      const std::string function = key.substr(0, key.find('|'));
      const std::string args = key.substr(key.find('|') + 1);
      if (function.rfind("Train/", 0) == 0 && StripSuffix(args, "/batched:1", base)) {
        const auto single = samples_.find(function + "|" + base + "/batched:0");
        if (single != samples_.end())
          out += Line(function + " " + base + ": one at a time / batched", single->second,
                      entry.second, "us/iter", 1e6);
      } else if (function == "Evaluate/Walk" && StripSuffix(args, "/threads:1", base)) {
        for (const std::string reference : {"BareArithmetic", "FixedPath"}) {
          const auto ref = samples_.find("Evaluate/" + reference + "|" + base);
          if (ref != samples_.end())
            out += Line("Evaluate " + base + ": Walk, 1 thread / " + reference, entry.second,
                        ref->second, "ns/point", 1e9);
        }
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
