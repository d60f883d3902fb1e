// The parameter search called directly: the rungs' iterations and sizes,
// the folds over several classes, the order of what it reports, promotion,
// the choice of setting and iterations, and the same results for any
// number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Search.h"
#include "TestSupport.h"

namespace {

using wyrl::GridDepth;
using wyrl::GridReal;
using wyrl::HalvingPlan;
using wyrl::SearchEvent;
using wyrl::SearchResult;
using wyrl_test::AllowedThreads;
using wyrl_test::Point;
using wyrl_test::PointSet;

TEST(RungIterationsTest, DividedByEtaFromTheLastRungDownToTheLeast) {
  const struct {
    int iterations;
    HalvingPlan plan;
    std::vector<int> rungs;
  } cases[] = {
      {15000, {3, 3, 1}, {1666, 5000, 15000}},
      {15000, {4, 3, 1}, {555, 1666, 5000, 15000}},
      {15000, {3, 4, 1}, {937, 3750, 15000}},
      {100, {3, 3, 1}, {11, 33, 100}},
      {60, {3, 3, 1}, {20, 60}},  // 60 / 9 is below the least rung
      {20, {3, 3, 1}, {20}},
      {0, {3, 3, 1}, {0}},
      {15000, {1, 3, 1}, {15000}},
      {2147483647, {30, 3, 1}, {}},  // as many rungs as stay at 10 or more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iterations << " iterations, " << c.plan.rungs << " rungs");
    const std::vector<int> rungs = wyrl::RungIterations(c.iterations, c.plan);
    if (c.rungs.empty()) {
      ASSERT_EQ(rungs.size(), 18u);
      EXPECT_EQ(rungs.front(), 2147483647 / 129140163);
      continue;
    }
    EXPECT_EQ(rungs, c.rungs);
  }
}

// Equal values of a list (the same depth, the same single-precision value
// whatever its text) are searched once: the first is kept, and each value
// given more than once is told with its count, for the lists the grid uses.
TEST(DropDuplicatesTest, FirstOfEqualValuesKeptAndTold) {
  auto reals = [](std::vector<std::string> texts) {
    std::vector<GridReal> list;
    for (const std::string& t : texts) list.push_back(GridReal{t, static_cast<float>(std::stod(t))});
    return list;
  };
  wyrl::GridLists lists;
  lists.depths = {GridDepth{"1", 1}, GridDepth{"2", 2}, GridDepth{"01", 1}, GridDepth{"+1", 1}};
  lists.shared = reals({"0.1", "0.10", "0.01"});
  lists.own[1] = reals({"1", "1.00000001", "2"});
  lists.sigmas = reals({"10", "100", "1e1", "100.0"});
  const std::vector<wyrl::DuplicateValue> told = wyrl::DropDuplicates(lists);
  std::vector<std::string> lines;
  for (const auto& d : told) lines.push_back(d.option + " " + d.text + " x" + std::to_string(d.times));
  EXPECT_EQ(lines, (std::vector<std::string>{"-D 1 x3", "-l 0.1 x2", "-lT 1 x2", "-S 10 x2",
                                             "-S 100 x2"}));
  auto texts = [](const std::vector<GridReal>& list) {
    std::vector<std::string> t;
    for (const GridReal& v : list) t.push_back(v.text);
    return t;
  };
  EXPECT_EQ(lists.depths.size(), 2u);
  EXPECT_EQ(texts(lists.shared), (std::vector<std::string>{"0.1", "0.01"}));
  EXPECT_EQ(texts(lists.own[1]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(texts(lists.sigmas), (std::vector<std::string>{"10", "100"}));
  EXPECT_EQ(wyrl::ExpandGrid(lists).size(), 2u * 2 * 2 * 2);

  // A shared list that every regulariser's own list replaces is not told.
  for (int r = 0; r < 3; ++r) lists.own[r] = reals({"1"});
  lists.shared = reals({"0.5", "0.5"});
  EXPECT_TRUE(wyrl::DropDuplicates(lists).empty());
}

TEST(KeptOfTest, ATurnOfEtaRoundedUpAndAtLeastTheFinalists) {
  const struct {
    size_t n;
    HalvingPlan plan;
    size_t kept;
  } cases[] = {{90, {3, 3, 1}, 30}, {10, {3, 3, 1}, 4}, {1, {3, 3, 1}, 1},   {2, {3, 3, 3}, 2},
               {12, {3, 3, 5}, 5},  {9, {3, 4, 1}, 3},  {100, {3, 4, 1}, 25}};
  for (const auto& c : cases) EXPECT_EQ(wyrl::KeptOf(c.n, c.plan), c.kept) << c.n;
}

TEST(StratifiedClassFoldsTest, EveryClassSpreadOverTheFolds) {
  std::vector<int> classes;
  for (int i = 0; i < 77; ++i) classes.push_back(i % 7 == 0 ? 2 : i % 3 == 0 ? 0 : 1);
  std::vector<int> fold(classes.size());
  wyrl::StratifiedClassFolds(classes.data(), 77, 3, 4, wyrl::kFoldSeed, fold.data());
  std::vector<std::vector<int>> counts(3, std::vector<int>(4));
  std::vector<int> sizes(4);
  for (size_t i = 0; i < classes.size(); ++i) {
    ++counts[classes[i]][fold[i]];
    ++sizes[fold[i]];
  }
  for (const std::vector<int>& c : counts)
    EXPECT_LE(*std::max_element(c.begin(), c.end()) - *std::min_element(c.begin(), c.end()), 1);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()) - *std::min_element(sizes.begin(), sizes.end()), 1);
}

wyrl::SearchData<Point> DataOf(const wyrl::DataSet<Point>& set, const std::vector<int>& classes,
                               int numClasses) {
  wyrl::SearchData<Point> d;
  d.points = set.points;
  d.numPoints = set.numPoints;
  d.dim = set.dim;
  d.classes = classes.data();
  d.numClasses = numClasses;
  return d;
}

// Points on both sides of a curved boundary, with some labels flipped, so
// that settings differ in accuracy; with three classes the points past
// x = 0.6 are a class of their own.
std::vector<std::vector<float>> CurvedRows(int n) {
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < n; ++i) {
    const float x = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
    const float y = static_cast<float>((i * 53) % 97) / 48.0f - 1.0f;
    rows.push_back({x, y, 1.0f});
  }
  return rows;
}

struct Curved {
  explicit Curved(int n, int numClasses = 2) : rows(CurvedRows(n)), points(rows) {
    for (int i = 0; i < n; ++i) {
      const float x = rows[i][0], y = rows[i][1];
      int c = (y > std::sin(3.0f * x) * 0.5f) ? 1 : 0;
      if (i % 11 == 0) c = 1 - c;
      if (numClasses == 3 && x > 0.6f) c = 2;
      classes.push_back(c);
      labels.push_back(c == 1 ? 1.0f : -1.0f);
    }
  }
  wyrl::SearchData<Point> data(int numClasses = 2) const {
    return DataOf(points.data(labels), classes, numClasses);
  }
  std::vector<std::vector<float>> rows;
  PointSet points;
  std::vector<int> classes;
  std::vector<float> labels;
};

wyrl::SearchPlan SmallPlan() {
  wyrl::SearchPlan plan;
  plan.lists.depths = {GridDepth{"0", 0}, GridDepth{"1", 1}, GridDepth{"2", 2}};
  plan.lists.shared = {GridReal{"0.1", 0.1f}, GridReal{"0.01", 0.01f}};
  plan.lists.sigmas = {GridReal{"1", 1.0f}, GridReal{"10", 10.0f}};
  plan.folds = 3;
  plan.iterations = 270;
  plan.extensions = 1;
  plan.halving = HalvingPlan{3, 3, 1};
  return plan;
}

// What a search reported, as one line per event.
std::vector<std::string> SearchEvents(const wyrl::SearchPlan& plan, const wyrl::SearchData<Point>& data,
                             SearchResult& result) {
  std::vector<std::string> events;
  result = wyrl::Search(plan, data, [&](const SearchEvent& e, const SearchResult& r) {
    switch (e.kind) {
      case SearchEvent::Kind::RungStarts:
        events.push_back("rung " + std::to_string(e.rung) + " " + std::to_string(e.count) + " " +
                         std::to_string(e.kept));
        break;
      case SearchEvent::Kind::SettingDone: {
        const wyrl::Outcome& o = r.outcomes[e.setting][e.rung];
        std::string line = "setting " + std::to_string(e.rung) + " " + std::to_string(e.position) +
                           "/" + std::to_string(e.count) + " " + std::to_string(e.setting);
        for (double a : o.accuracies) line += " " + std::to_string(a);
        events.push_back(line);
        break;
      }
      case SearchEvent::Kind::Extension:
        events.push_back("extension " + e.option + " " + e.next);
        break;
      case SearchEvent::Kind::ExtensionStops:
        events.push_back("stop " + e.option + " " + e.stop + e.rejected.text);
        break;
    }
  });
  return events;
}

TEST(SearchTest, RungsPromoteByMeanAndReportInOrderForAnyThreadCount) {
  const Curved curved(150);
  const wyrl::SearchPlan plan = SmallPlan();
  SearchResult result;
  const std::vector<std::string> events = SearchEvents(plan, curved.data(), result);
  ASSERT_EQ(result.iterations, (std::vector<int>{30, 90, 270}));
  ASSERT_EQ(result.rungs.size(), 3u);
  EXPECT_GE(result.rungs[0].size(), 12u);
  for (int r = 1; r < 3; ++r) {
    const std::vector<size_t>& before = result.rungs[r - 1];
    ASSERT_EQ(result.rungs[r].size(), wyrl::KeptOf(before.size(), plan.halving));
    // No setting left behind has a higher mean than one promoted.
    double lowestKept = 101;
    for (size_t s : result.rungs[r]) lowestKept = std::min(lowestKept, result.outcomes[s][r - 1].mean);
    for (size_t s : before) {
      if (std::find(result.rungs[r].begin(), result.rungs[r].end(), s) == result.rungs[r].end()) {
        EXPECT_LE(result.outcomes[s][r - 1].mean, lowestKept);
      }
    }
  }
  // Every setting reached its rungs in turn; the ranking lists each once.
  for (size_t s = 0; s < result.settings.size(); ++s)
    for (int r = 0; r <= result.LastRung(s); ++r)
      EXPECT_NE(std::find(result.rungs[r].begin(), result.rungs[r].end(), s), result.rungs[r].end());
  std::vector<size_t> ranked = result.ranking;
  std::sort(ranked.begin(), ranked.end());
  for (size_t s = 0; s < ranked.size(); ++s) EXPECT_EQ(ranked[s], s);
  // The best is a finalist at its highest mean over the rungs.
  const std::vector<size_t>& finalists = result.rungs.back();
  ASSERT_NE(std::find(finalists.begin(), finalists.end(), result.best), finalists.end());
  for (size_t s : finalists)
    for (const wyrl::Outcome& o : result.outcomes[s])
      EXPECT_LE(o.mean, result.outcomes[result.best][result.bestRung].mean);

  // Extension lines come at the first rung only, before the second starts.
  const auto second = std::find(events.begin(), events.end(),
                                "rung 1 " + std::to_string(result.rungs[1].size()) + " " +
                                    std::to_string(result.rungs[2].size()));
  ASSERT_NE(second, events.end());
  for (auto e = second; e != events.end(); ++e) EXPECT_NE(e->compare(0, 9, "extension"), 0) << *e;

  SearchResult alone;
  {
    const AllowedThreads one(1);
    EXPECT_EQ(SearchEvents(plan, curved.data(), alone), events);
  }
  EXPECT_EQ(alone.best, result.best);
  EXPECT_EQ(alone.bestRung, result.bestRung);
  EXPECT_EQ(alone.ranking, result.ranking);
}

// Where every setting is right on every point, all means tie: the result
// is the cheapest finalist at the fewest iterations.
TEST(SearchTest, EqualMeansChooseTheFewerIterationsAndTheCheaperSetting) {
  std::vector<std::vector<float>> rows;
  std::vector<int> classes;
  std::vector<float> labels;
  for (int i = 0; i < 60; ++i) {
    rows.push_back({i % 2 ? 1.0f : -1.0f, static_cast<float>(i * 37 % 61) / 30.0f - 1.0f, 1.0f});
    classes.push_back(i % 2);
    labels.push_back(i % 2 ? 1.0f : -1.0f);
  }
  const PointSet points(rows);
  const wyrl::SearchData<Point> data = DataOf(points.data(labels), classes, 2);
  wyrl::SearchPlan plan = SmallPlan();
  plan.lists.depths = {GridDepth{"2", 2}, GridDepth{"1", 1}};
  plan.halving.finalists = 3;
  SearchResult result;
  const std::vector<std::string> events = SearchEvents(plan, data, result);
  for (const std::string& e : events) EXPECT_NE(e.compare(0, 9, "extension"), 0) << e;
  for (const std::vector<wyrl::Outcome>& rungs : result.outcomes)
    for (const wyrl::Outcome& o : rungs) ASSERT_EQ(o.mean, 100.0);
  EXPECT_EQ(result.bestRung, 0);
  EXPECT_EQ(wyrl::TrainArguments(result.settings[result.best]), "-D 1 -lW 0.1 -lT 0.1 -lP 0.1 -S 1");
  EXPECT_EQ(result.rungs.back().size(), 3u);
}

// Three classes: one model per class against the rest, a point taking the
// class of the largest score; the folds hold every class.
TEST(SearchTest, SeveralClassesAreScoredByTheLargestScore) {
  const Curved curved(150, 3);
  wyrl::SearchPlan plan = SmallPlan();
  plan.extensions = 0;
  plan.halving.rungs = 1;
  SearchResult result;
  SearchEvents(plan, curved.data(3), result);
  const wyrl::Outcome& best = result.outcomes[result.best][0];
  EXPECT_GT(best.mean, 80.0);
  // Accuracies are whole counts of each fold's 50 points.
  for (double a : best.accuracies) EXPECT_EQ(std::fmod(a * 50.0 / 100.0, 1.0), 0.0) << a;
  // Read as two classes, the third's points count as class 0: another problem.
  SearchResult two;
  SearchEvents(plan, curved.data(2), two);
  EXPECT_NE(two.outcomes[0][0].accuracies, result.outcomes[0][0].accuracies);
}

TEST(CheckPlanTest, CountsAndTheTrainersVerdictOnEachValue) {
  const struct {
    void (*change)(wyrl::SearchPlan&);
    wyrl::PlanProblem::Kind kind;
    std::string option, value;
  } cases[] = {
      {[](wyrl::SearchPlan&) {}, wyrl::PlanProblem::Kind::None, "", ""},
      {[](wyrl::SearchPlan& p) { p.folds = 1; }, wyrl::PlanProblem::Kind::Folds, "", ""},
      {[](wyrl::SearchPlan& p) { p.ensemble = 0; }, wyrl::PlanProblem::Kind::Ensemble, "", ""},
      {[](wyrl::SearchPlan& p) { p.extensions = -1; }, wyrl::PlanProblem::Kind::Extensions, "", ""},
      {[](wyrl::SearchPlan& p) { p.halving.eta = 1; }, wyrl::PlanProblem::Kind::Halving, "", ""},
      {[](wyrl::SearchPlan& p) { p.lists.sigmas.clear(); }, wyrl::PlanProblem::Kind::EmptyList, "-S", ""},
      {[](wyrl::SearchPlan& p) { p.lists.depths.push_back(GridDepth{"31", 31}); },
       wyrl::PlanProblem::Kind::Value, "-D", "31"},
      {[](wyrl::SearchPlan& p) { p.lists.own[1] = {GridReal{"-1", -1.0f}}; },
       wyrl::PlanProblem::Kind::Value, "-lT", "-1"},
  };
  for (const auto& c : cases) {
    wyrl::SearchPlan plan = SmallPlan();
    c.change(plan);
    const wyrl::PlanProblem problem = wyrl::CheckPlan(plan);
    EXPECT_EQ(problem.kind, c.kind) << c.option << c.value;
    EXPECT_EQ(problem.option, c.option);
    EXPECT_EQ(problem.value, c.value);
    EXPECT_EQ(problem.problem.ok(), c.kind != wyrl::PlanProblem::Kind::Value);
  }
}

}  // namespace
