// The parameter search: the grid, its folds, cross-validation at each rung
// of successive halving, edge extension at the first rung, promotion and
// the choice of the result.
//
// A rung's folds of every setting are independent jobs, run side by side on
// the cores; a setting is reported once it and all before it in its rung
// are done. Extension and promotion wait for the whole rung and read its
// accuracies alone, so the search is the same for any number of threads.
#include "Search.h"
#include "DataText.h"
#include "Scoring.h"
#include "Timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "Folds.h"

namespace wyrl {

namespace {

const char* const kRegularizerOptions[3] = {"-lW", "-lT", "-lP"};

bool UsesShared(const GridLists& lists) {
  return lists.own[0].empty() || lists.own[1].empty() || lists.own[2].empty();
}

double NodesOf(int depth) { return TreeShape::OfDepth(depth).numNodes; }

// The trainer's verdict on one value of the list named option, set beside
// values it accepts and the plan's iterations and ensemble; a regulariser or
// Sigma is checked with the first depth of the grid.
SettingsProblem ValueProblem(const SearchPlan& plan, const GridLists& lists,
                             const std::string& option, double value, int numPoints, int dim) {
  Settings s = NeutralSettings();
  s.NRun = plan.ensemble;
  s.MaxIter = plan.iterations;
  s.depth = lists.depths.empty() ? 0 : lists.depths[0].value;
  const float v = static_cast<float>(value);
  if (option == "-D") s.depth = static_cast<int>(value);
  else if (option == "-l") s.lW = s.lTheta = s.lThetaPrime = v;
  else if (option == "-lW") s.lW = v;
  else if (option == "-lT") s.lTheta = v;
  else if (option == "-lP") s.lThetaPrime = v;
  else s.Sigma = v;
  return CheckSettings(s, numPoints, dim);
}

// Trains the fold's models of every task as WYRLTrain would on the fold's
// training points, one after another on the policy's threads, and returns the
// number of held-out points that they classify correctly: two classes by
// the sign of the ensemble's mean score, more by its largest mean score.
template <typename Point>
int ScoreFold(const Fold<Point>& fold, const Settings& settings, int dim, unsigned seed,
              int numClasses, const ThreadPolicy& threads, Cancellation* cancel) {
  const std::vector<RandomStream> streams = FoldStreams(fold, settings, dim, seed);
  const int tasks = TasksOf(numClasses);
  const size_t numTest = fold.testRows.size();
  std::vector<std::vector<float>> means(tasks, std::vector<float>(numTest));
  int correct = 0;
  for (int t = 0; t < tasks; ++t)
    correct = ScoreFoldTask(fold, t, settings, dim, streams, threads, cancel, means[t].data());
  if (tasks == 1) return correct;
  correct = 0;
  for (size_t i = 0; i < numTest; ++i) {
    int top = 0;
    for (int t = 1; t < tasks; ++t)
      if (means[t][i] > means[top][i]) top = t;
    if (top == fold.testClasses[i]) ++correct;
  }
  return correct;
}

// The mean and spread are summed over the accuracies from the smallest up,
// so that settings whose folds score the same accuracies in another order
// get the very same mean and tie.
Outcome Summarise(const std::vector<double>& accuracies, double milliseconds) {
  std::vector<double> sorted = accuracies;
  std::sort(sorted.begin(), sorted.end());
  Outcome outcome;
  outcome.accuracies = accuracies;
  outcome.milliseconds = milliseconds;
  for (double a : sorted) outcome.mean += a;
  outcome.mean /= static_cast<double>(sorted.size());
  for (double a : sorted) outcome.sd += (a - outcome.mean) * (a - outcome.mean);
  outcome.sd = std::sqrt(outcome.sd / static_cast<double>(sorted.size() - 1));
  return outcome;
}

// Whether setting x is the cheaper of two of equal mean: the smaller depth,
// then the larger regularisers (lW, then lTheta, then lThetaPrime); false
// when neither is.
bool Cheaper(const GridSetting& x, const GridSetting& y) {
  if (x.depth.value != y.depth.value) return x.depth.value < y.depth.value;
  for (int r = 0; r < 3; ++r)
    if (x.regularizers[r].value != y.regularizers[r].value)
      return x.regularizers[r].value > y.regularizers[r].value;
  return false;
}

// Settings a and b at rungs ra and rb: the higher mean first; equal means
// the cheaper setting, then the order of the search. The order depends on
// the accuracies and the settings alone, never on when jobs finish.
bool RanksBefore(const SearchResult& result, size_t a, int ra, size_t b, int rb) {
  const double ma = result.outcomes[a][ra].mean, mb = result.outcomes[b][rb].mean;
  if (ma != mb) return ma > mb;
  const GridSetting& x = result.settings[a];
  const GridSetting& y = result.settings[b];
  if (Cheaper(x, y)) return true;
  if (Cheaper(y, x)) return false;
  return a < b;
}

// The given settings by falling mean at the rung, cheaper first on ties.
std::vector<size_t> RankAt(const SearchResult& result, std::vector<size_t> members, int rung) {
  std::sort(members.begin(), members.end(),
            [&](size_t a, size_t b) { return RanksBefore(result, a, rung, b, rung); });
  return members;
}

// The estimated time of the work still to come after position of the
// current rung, divided among the jobs that run at once. A depth already
// measured takes its measured time per iteration; another depth the time
// per iteration and tree node of all settings run so far. A later rung's
// settings take the current rung's mean time per setting and iteration.
class TimeEstimate {
 public:
  // The jobs run side by side as PlanJobs says for the policy.
  explicit TimeEstimate(const ThreadPolicy& threads) : threads_(threads) {}
  void Add(int depth, int iterations, double milliseconds) {
    auto& entry = byDepth_[depth];
    entry.first += milliseconds;
    entry.second += iterations;
    total_ += milliseconds;
    nodeIterations_ += NodesOf(depth) * iterations;
  }

  double Of(int depth, int iterations) const {
    const auto found = byDepth_.find(depth);
    if (found != byDepth_.end() && found->second.second > 0)
      return found->second.first / found->second.second * iterations;
    return nodeIterations_ > 0 ? total_ / nodeIterations_ * NodesOf(depth) * iterations : 0;
  }

  double Left(const SearchResult& result, const SearchPlan& plan, int rung,
              const std::vector<size_t>& members, size_t position) const {
    const int iterations = result.iterations[rung];
    double rest = 0, whole = 0;
    for (size_t p = 0; p < members.size(); ++p) {
      const int depth = result.settings[members[p]].depth.value;
      const double time = p <= position ? result.outcomes[members[p]][rung].milliseconds
                                        : Of(depth, iterations);
      whole += time;
      if (p > position) rest += time;
    }
    double left = rest / Parallel(members.size() - position - 1, plan.folds);
    const double perSettingIteration = whole / (members.size() * static_cast<double>(iterations));
    size_t count = members.size();
    for (size_t r = rung + 1; r < result.iterations.size(); ++r) {
      count = KeptOf(count, plan.halving);
      left += count * perSettingIteration * result.iterations[r] / Parallel(count, plan.folds);
    }
    return left;
  }

 private:
  int Parallel(size_t settings, int folds) const {
    return PlanJobs(static_cast<int>(std::max<size_t>(settings, 1) * folds), threads_).parallel;
  }
  ThreadPolicy threads_;
  std::map<int, std::pair<double, double>> byDepth_;  // milliseconds, iterations
  double total_ = 0, nodeIterations_ = 0;
};

// The order in which the settings at positions first .. of the rung start
// their jobs: the longest first, so that no long job starts last while the
// other threads wait. A setting's time at the rung before foretells its
// time (times eta); at the first rung its tree's nodes do.
std::vector<size_t> LongestFirst(const SearchResult& result, int rung, size_t first) {
  const std::vector<size_t>& members = result.rungs[rung];
  std::vector<size_t> order;
  std::vector<double> cost;
  for (size_t p = first; p < members.size(); ++p) {
    const size_t s = members[p];
    order.push_back(p);
    cost.push_back(rung > 0 ? result.outcomes[s][rung - 1].milliseconds
                            : NodesOf(result.settings[s].depth.value));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cost[a - first] > cost[b - first]; });
  return order;
}

// Cross-validates the rung's settings from first on, every fold of every
// setting a job, records their outcomes and reports each setting once it
// and all before it in the rung are done. The jobs start longest first;
// the reports keep the rung's order, so they are the same whatever the
// order of the jobs.
template <typename Point>
void CrossValidate(const SearchPlan& plan, const SearchData<Point>& data,
                   const std::vector<Fold<Point>>& folds, int rung, size_t first,
                   SearchResult& result, TimeEstimate& estimate, const SearchReport& report,
                   Cancellation* cancel, const ThreadPolicy& threads) {
  const std::vector<size_t>& members = result.rungs[rung];
  const int iterations = result.iterations[rung];
  const int numFolds = static_cast<int>(folds.size());
  const size_t count = members.size() - first;
  const int numJobs = static_cast<int>(count) * numFolds;
  const std::vector<size_t> order = LongestFirst(result, rung, first);
  std::vector<int> correct(numJobs);  // by position in the rung, then fold
  std::vector<double> jobTimes(numJobs);
  std::vector<int> foldsDone(count, 0);
  size_t nextReport = 0;
  const bool lastRung = rung + 1 == static_cast<int>(result.iterations.size());
  auto reportSetting = [&](size_t k) {
    std::vector<double> accuracies;
    double time = 0;
    for (int f = 0; f < numFolds; ++f) {
      accuracies.push_back(100.0 * correct[k * numFolds + f] /
                           static_cast<double>(folds[f].testRows.size()));
      time += jobTimes[k * numFolds + f];
    }
    const size_t position = first + k;
    const size_t s = members[position];
    result.outcomes[s].push_back(Summarise(accuracies, time));
    estimate.Add(result.settings[s].depth.value, iterations, time);
    SearchEvent event;
    event.kind = SearchEvent::Kind::SettingDone;
    event.rung = rung;
    event.count = members.size();
    event.position = position;
    event.setting = s;
    if (position + 1 < members.size() || !lastRung)
      event.millisecondsLeft = estimate.Left(result, plan, rung, members, position);
    report(event, result);
  };
  RunJobs(
      numJobs,
      [&](int e, int jobThreads) {
        const size_t k = order[e / numFolds] - first;
        const int f = e % numFolds;
        const ClockReading start = ReadClock();
        const GridSetting& setting = result.settings[members[first + k]];
        correct[k * numFolds + f] =
            ScoreFold(folds[f], SettingsOf(setting, iterations, plan.ensemble), data.dim,
                      plan.seed, data.numClasses, Within(threads, jobThreads), cancel);
        jobTimes[k * numFolds + f] = ElapsedMilliseconds(start, ReadClock());
      },
      [&](int e) {
        if (++foldsDone[order[e / numFolds] - first] < numFolds) return;
        while (nextReport < count && foldsDone[nextReport] == numFolds) reportSetting(nextReport++);
      },
      cancel, threads);
}

// The value ten times the one text writes, or a tenth of it, written as
// the shortest plain decimal that reads back as the same single-precision
// number (or, past ten characters, in the fewest significant digits); false
// when that number is not finite.
bool PowerOfTenPast(const std::string& text, bool up, GridReal& next) {
  const double edge = std::strtod(text.c_str(), nullptr);
  const double value = up ? edge * 10.0 : edge / 10.0;
  const float target = static_cast<float>(value);
  if (!std::isfinite(target)) return false;
  auto reads = [&](const char* format, int digits) {
    char written[128];
    const int length = std::snprintf(written, sizeof written, format, digits, value);
    double read = 0;
    if (length <= 0 || !ParseNumber(written, written + length, read) ||
        static_cast<float>(read) != target)
      return false;
    next = GridReal{written, target};
    return true;
  };
  for (int decimals = 0; decimals <= 8; ++decimals)
    if (reads("%.*f", decimals)) {
      if (next.text.size() <= 10) return true;
      break;
    }
  // Nine significant digits read back as any single-precision number.
  for (int digits = 1; digits <= 9; ++digits)
    if (reads("%.*g", digits)) return true;
  return false;
}

// One list whose edge every setting of the best mean has: the value to add
// past it, or why none is added.
struct EdgeStep {
  std::string option;  // -D, -l, -lW, -lT, -lP or -S
  std::string edge;    // the edge value as the list writes it
  bool up = false;     // the largest value (else the smallest)
  std::string next;    // the value to add; empty when none is
  std::string stop;    // why none is added, unless the trainer rejects the value:
  SettingsProblem rejected;  // its verdict on next
  std::string rejectedValue;
};

// Whether every setting of the best mean at the first rung has the largest
// (up) or the smallest value of a list of more than one value; value(s)
// reads a setting's value of the list. The edge's place in the list goes to
// edgeAt.
template <typename Item, typename Value>
bool OnEdge(const std::vector<Item>& list, const SearchResult& result, double bestMean,
            Value value, bool& up, size_t& edgeAt) {
  size_t low = 0, high = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].value < list[low].value) low = i;
    if (list[i].value > list[high].value) high = i;
  }
  if (!(list[low].value < list[high].value)) return false;
  bool allLow = true, allHigh = true;
  for (size_t s : result.rungs[0]) {
    if (result.outcomes[s][0].mean != bestMean) continue;
    allLow = allLow && value(result.settings[s]) == list[low].value;
    allHigh = allHigh && value(result.settings[s]) == list[high].value;
  }
  if (!allLow && !allHigh) return false;
  up = allHigh;
  edgeAt = up ? high : low;
  return true;
}

// A value added past an edge goes beside it: before the list when the edge
// is its first value, otherwise after it.
template <typename Item>
void AddPast(std::vector<Item>& list, size_t edgeAt, const Item& item) {
  list.insert(edgeAt == 0 ? list.begin() : list.end(), item);
}

// Finds the lists whose edge every setting of the first rung's best mean has
// and, when apply, adds the value past each edge that may be added. Depths
// go up to kExtensionDepthCap and down to 0; each new value must be one that
// WYRLTrain accepts on the data.
std::vector<EdgeStep> ExtendEdges(const SearchPlan& plan, GridLists& lists,
                                  const SearchResult& result, int numPoints, int dim, bool apply) {
  double bestMean = result.outcomes[result.rungs[0][0]][0].mean;
  for (size_t s : result.rungs[0]) bestMean = std::max(bestMean, result.outcomes[s][0].mean);
  std::vector<EdgeStep> steps;
  bool up = false;
  size_t at = 0;
  auto accepted = [&](EdgeStep& step, double value) {
    const SettingsProblem problem = ValueProblem(plan, lists, step.option, value, numPoints, dim);
    if (!problem.ok()) {
      step.rejected = problem;
      step.rejectedValue = step.next;
    }
    return problem.ok();
  };

  if (OnEdge(lists.depths, result, bestMean, [](const GridSetting& s) { return s.depth.value; },
             up, at) &&
      (up || lists.depths[at].value > 0)) {
    const int depth = lists.depths[at].value + (up ? 1 : -1);
    EdgeStep step;
    step.option = "-D";
    step.edge = lists.depths[at].text;
    step.up = up;
    step.next = std::to_string(depth);
    if (up && depth > kExtensionDepthCap)
      step.stop = "no depth above " + std::to_string(kExtensionDepthCap) + " is added";
    else if (accepted(step, depth) && apply)
      AddPast(lists.depths, at, GridDepth{step.next, depth});
    if (!step.stop.empty() || !step.rejected.ok()) step.next.clear();
    steps.push_back(step);
  }

  // The real-valued lists in use, each with the setting's value it holds.
  struct RealList {
    const char* option;
    std::vector<GridReal>* values;
    int regularizer;  // the setting's regulariser of the list; -1 for Sigma
  };
  std::vector<RealList> reals;
  if (UsesShared(lists))
    for (int r = 0; r < 3; ++r)
      if (lists.own[r].empty()) {
        reals.push_back(RealList{"-l", &lists.shared, r});
        break;
      }
  for (int r = 0; r < 3; ++r)
    if (!lists.own[r].empty()) reals.push_back(RealList{kRegularizerOptions[r], &lists.own[r], r});
  reals.push_back(RealList{"-S", &lists.sigmas, -1});
  for (const RealList& list : reals) {
    const int r = list.regularizer;
    auto value = [r](const GridSetting& s) { return r < 0 ? s.sigma.value : s.regularizers[r].value; };
    if (!OnEdge(*list.values, result, bestMean, value, up, at)) continue;
    EdgeStep step;
    step.option = list.option;
    step.edge = (*list.values)[at].text;
    step.up = up;
    GridReal next;
    if (!PowerOfTenPast(step.edge, up, next)) {
      step.stop = step.option + " " + step.edge + (up ? " times 10" : " divided by 10") +
                  " is not a finite single-precision number";
    } else {
      step.next = next.text;
      if (accepted(step, next.value) && apply) AddPast(*list.values, at, next);
    }
    if (!step.stop.empty() || !step.rejected.ok()) step.next.clear();
    steps.push_back(step);
  }
  return steps;
}

void ReportRungStart(const SearchPlan& plan, const SearchResult& result, int rung,
                     const SearchReport& report) {
  SearchEvent event;
  event.kind = SearchEvent::Kind::RungStarts;
  event.rung = rung;
  event.count = result.rungs[rung].size();
  if (rung + 1 < static_cast<int>(result.iterations.size()))
    event.kept = KeptOf(event.count, plan.halving);
  report(event, result);
}

// Adds a setting to the search and to the first rung.
void AddSetting(SearchResult& result, const GridSetting& setting) {
  result.settings.push_back(setting);
  result.outcomes.emplace_back();
  result.rungs[0].push_back(result.settings.size() - 1);
}

// The first rung: the grid, then rounds of edge extension while its best
// mean is reached only on an edge of a list, at most plan.extensions rounds.
// Each extension and each reason to stop extending is reported before the
// settings it adds.
template <typename Point>
void FirstRung(const SearchPlan& plan, const SearchData<Point>& data,
               const std::vector<Fold<Point>>& folds, SearchResult& result,
               TimeEstimate& estimate, const SearchReport& report, Cancellation* cancel,
               const ThreadPolicy& threads) {
  GridLists lists = plan.lists;
  std::set<std::string> seen;
  for (const GridSetting& s : ExpandGrid(lists)) {
    AddSetting(result, s);
    seen.insert(TrainArguments(s));
  }
  ReportRungStart(plan, result, 0, report);
  CrossValidate(plan, data, folds, 0, 0, result, estimate, report, cancel, threads);
  std::set<std::string> stopsReported;
  for (int round = 1; plan.extensions > 0; ++round) {
    const bool more = round <= plan.extensions;
    const std::vector<EdgeStep> steps =
        ExtendEdges(plan, lists, result, data.numPoints, data.dim, more);
    bool extended = false;
    for (const EdgeStep& step : steps) {
      SearchEvent event;
      event.kind = SearchEvent::Kind::Extension;
      event.round = round;
      event.option = step.option;
      event.edge = step.edge;
      if (more && !step.next.empty()) {
        event.next = step.next;
        report(event, result);
        extended = true;
        continue;
      }
      event.kind = SearchEvent::Kind::ExtensionStops;
      if (more) {
        event.stop = step.stop;
        event.rejected = step.rejected;
        event.rejectedValue = step.rejectedValue;
      } else {
        event.stop = "-E " + std::to_string(plan.extensions) + " rounds done";
      }
      const std::string key = event.stop + '\n' + event.rejectedValue + '\n' +
                              event.rejected.text + '\n' + step.option + ' ' + step.edge;
      if (stopsReported.insert(key).second) report(event, result);
    }
    if (!extended) break;
    const size_t first = result.rungs[0].size();
    for (const GridSetting& s : ExpandGrid(lists))
      if (seen.insert(TrainArguments(s)).second) AddSetting(result, s);
    CrossValidate(plan, data, folds, 0, first, result, estimate, report, cancel, threads);
  }
}

}  // namespace

std::vector<GridSetting> ExpandGrid(const GridLists& lists) {
  const std::vector<GridReal> none = {GridReal{"", 0.0f}};
  const std::vector<GridReal>& shared = UsesShared(lists) ? lists.shared : none;
  const auto listOf = [&](int r) -> const std::vector<GridReal>& {
    return lists.own[r].empty() ? none : lists.own[r];
  };
  std::vector<GridSetting> grid;
  for (const GridReal& sigma : lists.sigmas)
    for (const GridReal& common : shared)
      for (const GridReal& w : listOf(0))
        for (const GridReal& t : listOf(1))
          for (const GridReal& p : listOf(2))
            for (const GridDepth& depth : lists.depths) {
              GridSetting s;
              s.depth = depth;
              s.regularizers[0] = lists.own[0].empty() ? common : w;
              s.regularizers[1] = lists.own[1].empty() ? common : t;
              s.regularizers[2] = lists.own[2].empty() ? common : p;
              s.sigma = sigma;
              grid.push_back(s);
            }
  return grid;
}

namespace {

// Keeps the first of the values of a list that are equal, and tells those
// given more than once.
template <typename Value>
void DropRepeated(const std::string& option, bool used, std::vector<Value>& list,
                  std::vector<DuplicateValue>& dropped) {
  std::vector<Value> kept;
  std::vector<int> times;
  for (const Value& v : list) {
    size_t k = 0;
    while (k < kept.size() && !(kept[k].value == v.value)) ++k;
    if (k == kept.size()) {
      kept.push_back(v);
      times.push_back(1);
    } else {
      ++times[k];
    }
  }
  if (used)
    for (size_t k = 0; k < kept.size(); ++k)
      if (times[k] > 1) dropped.push_back(DuplicateValue{option, kept[k].text, times[k]});
  list = std::move(kept);
}

}  // namespace

std::vector<DuplicateValue> DropDuplicates(GridLists& lists) {
  std::vector<DuplicateValue> dropped;
  DropRepeated("-D", true, lists.depths, dropped);
  DropRepeated("-l", UsesShared(lists), lists.shared, dropped);
  for (int r = 0; r < 3; ++r) DropRepeated(kRegularizerOptions[r], true, lists.own[r], dropped);
  DropRepeated("-S", true, lists.sigmas, dropped);
  return dropped;
}

std::string TrainArguments(const GridSetting& s) {
  return "-D " + s.depth.text + " -lW " + s.regularizers[0].text + " -lT " +
         s.regularizers[1].text + " -lP " + s.regularizers[2].text + " -S " + s.sigma.text;
}

Settings SettingsOf(const GridSetting& s, int iterations, int ensemble) {
  Settings settings;
  settings.depth = s.depth.value;
  settings.lW = s.regularizers[0].value;
  settings.lTheta = s.regularizers[1].value;
  settings.lThetaPrime = s.regularizers[2].value;
  settings.Sigma = s.sigma.value;
  settings.MaxIter = iterations;
  settings.NRun = ensemble;
  return settings;
}

std::vector<int> RungIterations(int iterations, const HalvingPlan& plan) {
  std::vector<int> rungs = {iterations};
  long long divisor = 1;
  for (int r = 1; r < plan.rungs; ++r) {
    divisor *= plan.eta;
    const long long lower = iterations / divisor;
    if (lower < kLeastRungIterations) break;
    rungs.insert(rungs.begin(), static_cast<int>(lower));
  }
  return rungs;
}

size_t KeptOf(size_t n, const HalvingPlan& plan) {
  const size_t eta = static_cast<size_t>(std::max(plan.eta, 1));
  const size_t kept = std::max((n + eta - 1) / eta, static_cast<size_t>(std::max(plan.finalists, 1)));
  return std::min(n, kept);
}

PlanProblem CheckPlan(const SearchPlan& plan) {
  PlanProblem found;
  if (plan.folds < 2) found.kind = PlanProblem::Kind::Folds;
  else if (plan.ensemble < 1) found.kind = PlanProblem::Kind::Ensemble;
  else if (plan.extensions < 0) found.kind = PlanProblem::Kind::Extensions;
  else if (plan.halving.rungs < 1 || plan.halving.eta < 2 || plan.halving.finalists < 1)
    found.kind = PlanProblem::Kind::Halving;
  if (!found.ok()) return found;
  const GridLists& lists = plan.lists;
  auto check = [&](const std::string& option, const std::string& text, double value) {
    if (!found.ok()) return;
    const SettingsProblem problem = ValueProblem(plan, lists, option, value, 1, 1);
    if (problem.ok()) return;
    found.kind = PlanProblem::Kind::Value;
    found.option = option;
    found.value = text;
    found.problem = problem;
  };
  auto empty = [&](const std::string& option, bool isEmpty) {
    if (found.ok() && isEmpty) {
      found.kind = PlanProblem::Kind::EmptyList;
      found.option = option;
    }
  };
  empty("-D", lists.depths.empty());
  empty("-l", UsesShared(lists) && lists.shared.empty());
  empty("-S", lists.sigmas.empty());
  for (const GridDepth& d : lists.depths) check("-D", d.text, d.value);
  for (const GridReal& v : lists.shared) check("-l", v.text, v.value);
  for (int r = 0; r < 3; ++r)
    for (const GridReal& v : lists.own[r]) check(kRegularizerOptions[r], v.text, v.value);
  for (const GridReal& v : lists.sigmas) check("-S", v.text, v.value);
  return found;
}

Settings DeepestSettings(const SearchPlan& plan) {
  Settings deepest = NeutralSettings();
  deepest.MaxIter = plan.iterations;
  deepest.NRun = plan.ensemble;
  for (const GridDepth& d : plan.lists.depths) deepest.depth = std::max(deepest.depth, d.value);
  return deepest;
}

namespace {

// The finalist and rung of the highest mean over every rung each finalist
// ran; equal means go to the fewer iterations, then to the cheaper setting.
void ChooseBest(SearchResult& result) {
  const std::vector<size_t>& finalists = result.rungs.back();
  result.best = finalists[0];
  result.bestRung = static_cast<int>(result.iterations.size()) - 1;
  for (size_t s : finalists)
    for (int r = 0; r < static_cast<int>(result.iterations.size()); ++r) {
      const double mean = result.outcomes[s][r].mean;
      const double top = result.outcomes[result.best][result.bestRung].mean;
      const bool better =
          mean != top ? mean > top
                      : r != result.bestRung ? r < result.bestRung
                                             : RanksBefore(result, s, r, result.best, r);
      if (better) {
        result.best = s;
        result.bestRung = r;
      }
    }
}

}  // namespace

template <typename Point>
SearchResult Search(const SearchPlan& plan, const SearchData<Point>& data,
                    const SearchReport& report, Cancellation* cancel,
                    const ThreadPolicy& threads) {
  SearchResult result;
  result.iterations = RungIterations(plan.iterations, plan.halving);
  result.rungs.resize(result.iterations.size());
  const std::vector<Fold<Point>> folds = MakeFolds(data, plan.folds);
  TimeEstimate estimate(threads);
  FirstRung(plan, data, folds, result, estimate, report, cancel, threads);
  for (int rung = 1; rung < static_cast<int>(result.iterations.size()); ++rung) {
    const std::vector<size_t> ranked = RankAt(result, result.rungs[rung - 1], rung - 1);
    std::vector<size_t> kept(ranked.begin(), ranked.begin() + KeptOf(ranked.size(), plan.halving));
    // A rung runs its settings in the order of the search.
    std::sort(kept.begin(), kept.end());
    result.rungs[rung] = kept;
    ReportRungStart(plan, result, rung, report);
    CrossValidate(plan, data, folds, rung, 0, result, estimate, report, cancel, threads);
  }

  std::vector<size_t> all(result.settings.size());
  for (size_t s = 0; s < all.size(); ++s) all[s] = s;
  std::sort(all.begin(), all.end(), [&](size_t a, size_t b) {
    const int ra = result.LastRung(a), rb = result.LastRung(b);
    if (ra != rb) return ra > rb;
    return RanksBefore(result, a, ra, b, rb);
  });
  result.ranking = all;
  ChooseBest(result);
  return result;
}

template SearchResult Search<DensePoint>(const SearchPlan&, const SearchData<DensePoint>&,
                                         const SearchReport&, Cancellation*, const ThreadPolicy&);
template SearchResult Search<SparsePoint>(const SearchPlan&, const SearchData<SparsePoint>&,
                                          const SearchReport&, Cancellation*,
                                          const ThreadPolicy&);
template SearchResult Search<FeaturePoint>(const SearchPlan&, const SearchData<FeaturePoint>&,
                                          const SearchReport&, Cancellation*,
                                          const ThreadPolicy&);

}  // namespace wyrl
