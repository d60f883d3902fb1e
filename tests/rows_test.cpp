// Training on rows where they lie: a set of FeatureRow points (the features
// where the caller holds them, the constant 1 implied) trains the same bits
// as the same points as dense rows with the 1 stored, in the solver, the
// reference training and everything that trains on them; and so does a data
// source of the same rows, at hand, in a mapping or fetched, for any
// stretch, request size and thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <random>
#include <string>
#include <vector>

#include "Calibration.h"
#include "DataSource.h"
#include "Random.h"
#include "Records.h"
#include "ReferenceSolver.h"
#include "Runs.h"
#include "Search.h"
#include "TestSupport.h"
#include "Training.h"

#if !SPARSE

namespace {

using wyrl::DataSet;
using wyrl::DensePoint;
using wyrl::FeaturePoint;
using wyrl::FeatureRow;
using wyrl::Model;
using wyrl::RandomStream;
using wyrl::Settings;
using wyrl_test::Bits;

// numPoints points of dim values, held both ways: features alone, one row
// after another, and dense rows with the 1 stored; labels from a non-linear
// rule, and weights when asked for.
struct Rows {
  int numPoints = 0, dim = 0;
  std::vector<float> features, dense, labels, weights;
  std::vector<DensePoint> denseRows;
  std::vector<FeaturePoint> featureRows;
  std::vector<int> classes;

  Rows(int n, int d, bool weighted, unsigned seed) : numPoints(n), dim(d) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j + 1 < d; ++j) features.push_back(gen() % 5 == 0 ? 0.0f : u(gen));
      const float* x = features.data() + static_cast<size_t>(i) * (d - 1);
      const float x0 = d > 1 ? x[0] : 0.3f, x1 = d > 2 ? x[1] : 0.5f;
      labels.push_back(std::sin(2.0f * x0) + x1 * x1 - 1.0f > 0 ? 1.0f : -1.0f);
      classes.push_back(labels.back() > 0);
      if (weighted) weights.push_back(0.25f + static_cast<float>(gen() % 8) / 4);
    }
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j + 1 < d; ++j) dense.push_back(features[static_cast<size_t>(i) * (d - 1) + j]);
      dense.push_back(1.0f);
    }
    for (int i = 0; i < n; ++i) {
      denseRows.push_back(dense.data() + static_cast<size_t>(i) * d);
      featureRows.push_back(FeatureRow{features.data() + static_cast<size_t>(i) * (d - 1)});
    }
  }
  template <typename Point>
  DataSet<Point> Set(const std::vector<Point>& points) const {
    DataSet<Point> data;
    data.points = points.data();
    data.labels = labels.data();
    data.numPoints = numPoints;
    data.dim = dim;
    data.weights = weights.empty() ? nullptr : weights.data();
    return data;
  }
  DataSet<DensePoint> DenseSet() const { return Set(denseRows); }
  DataSet<FeaturePoint> FeatureSet() const { return Set(featureRows); }
};

Settings SettingsOf(int depth, int iterations) {
  Settings s;
  s.depth = depth;
  s.lW = 0.01f;
  s.lTheta = 0.1f;
  s.lThetaPrime = 0.01f;
  s.Sigma = 1.0f;
  s.MaxIter = iterations;
  return s;
}

// Every value of the model's matrices, as bits.
std::vector<uint32_t> BitsOf(const Model& m) {
  std::vector<uint32_t> bits;
  for (const std::vector<float>* v : {&m.W, &m.ThetaPrime, &m.Theta})
    for (float x : *v) bits.push_back(Bits(x));
  return bits;
}

// A model's bits after a training from a fresh stream of the seed, and the
// stream's next draw after it.
struct Trained {
  std::vector<uint32_t> bits;
  int next = 0;
};

template <typename Train>
Trained TrainWith(int dim, const Settings& s, unsigned seed, Train train) {
  RandomStream stream(seed);
  Model m = wyrl::InitModel(s, dim, stream);
  train(m, stream);
  return Trained{BitsOf(m), stream.Next()};
}

void ExpectSame(const Trained& actual, const Trained& expected) {
  ASSERT_EQ(actual.bits.size(), expected.bits.size());
  for (size_t i = 0; i < actual.bits.size(); ++i)
    ASSERT_EQ(actual.bits[i], expected.bits[i]) << "value " << i;
  EXPECT_EQ(actual.next, expected.next) << "the stream was advanced differently";
}

struct SolverCase {
  int numPoints, dim, depth, iterations, threads;
  bool weighted;
};

// The dims reach a constant 1 in the tail of four and in a last full block
// of four (dim 12, 16: in the paired rows' blocks too), and no features at
// all (dim 1); the depths reach the whole tree in one pass and the passes a
// level at a time, with the nodes of weight 0 left out (depth 5).
const SolverCase kSolverCases[] = {
    {300, 1, 1, 40, 1, false},  {400, 5, 2, 60, 2, false}, {500, 12, 3, 80, 3, true},
    {500, 16, 3, 80, 4, false}, {600, 21, 5, 60, 4, true}, {256, 32, 4, 40, 2, false},
};

TEST(FeatureRowTraining, SolverGivesTheDenseRowsBits) {
  for (const SolverCase& c : kSolverCases) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + ", depth " + std::to_string(c.depth) +
                 ", threads " + std::to_string(c.threads));
    const Rows rows(c.numPoints, c.dim, c.weighted, 7 + c.dim);
    const Settings s = SettingsOf(c.depth, c.iterations);
    const wyrl::ThreadPolicy threads(c.threads, wyrl::TeamMode::Fixed);
    auto solver = [&](const auto& data) {
      return [&, data](Model& m, RandomStream& stream) {
        wyrl::WYRLTrain(data, s, m.W.data(), m.ThetaPrime.data(), m.Theta.data(), stream, threads);
      };
    };
    const Trained dense = TrainWith(c.dim, s, 3, solver(rows.DenseSet()));
    ExpectSame(TrainWith(c.dim, s, 3, solver(rows.FeatureSet())), dense);
  }
}

TEST(FeatureRowTraining, ReferenceGivesTheDenseRowsBits) {
  for (const SolverCase& c : kSolverCases) {
    if (c.depth > 3) continue;  // the plain training is slow
    SCOPED_TRACE("dim " + std::to_string(c.dim) + ", depth " + std::to_string(c.depth));
    const Rows rows(c.numPoints, c.dim, c.weighted, 11 + c.dim);
    const Settings s = SettingsOf(c.depth, c.iterations);
    auto reference = [&](const auto& data) {
      return [&, data](Model& m, RandomStream& stream) {
        wyrl::ReferenceTrain(data, s, m.W.data(), m.ThetaPrime.data(), m.Theta.data(), stream);
      };
    };
    ExpectSame(TrainWith(c.dim, s, 5, reference(rows.FeatureSet())),
               TrainWith(c.dim, s, 5, reference(rows.DenseSet())));
  }
}

// The runs of tasks, the calibration's out-of-fold scores and a search, on
// both kinds of point.
TEST(FeatureRowTraining, RunsCalibrationAndSearchGiveTheDenseRowsResults) {
  const Rows rows(400, 6, true, 21);
  Settings s = SettingsOf(2, 50);
  s.NRun = 2;
  const std::vector<float> targets = wyrl::TaskTargets(rows.classes.data(), rows.numPoints, 2);
  auto tasks = [&](const auto& data) {
    std::vector<std::vector<uint32_t>> all;
    for (const std::vector<Model>& runs : wyrl::TrainTasks(data, targets.data(), 1, s, 9))
      for (const Model& m : runs) all.push_back(BitsOf(m));
    return all;
  };
  EXPECT_EQ(tasks(rows.FeatureSet()), tasks(rows.DenseSet()));

  auto scores = [&](const auto& data) {
    std::vector<uint32_t> bits;
    for (float v : wyrl::OutOfFoldScores(data, rows.classes.data(), 2, s, 4)) bits.push_back(Bits(v));
    return bits;
  };
  EXPECT_EQ(scores(rows.FeatureSet()), scores(rows.DenseSet()));

  wyrl::SearchPlan plan;
  plan.lists.depths = {wyrl::GridDepth{"1", 1}, wyrl::GridDepth{"2", 2}};
  plan.lists.shared = {wyrl::GridReal{"0.1", 0.1f}};
  plan.lists.sigmas = {wyrl::GridReal{"1", 1.0f}, wyrl::GridReal{"10", 10.0f}};
  plan.folds = 3;
  plan.iterations = 40;
  plan.extensions = 0;
  auto search = [&](const auto& points) {
    wyrl::SearchData<typename std::decay_t<decltype(points)>::value_type> data;
    data.points = points.data();
    data.numPoints = rows.numPoints;
    data.dim = rows.dim;
    data.classes = rows.classes.data();
    std::vector<double> accuracies;
    const wyrl::SearchResult result = wyrl::Search(plan, data, [](const wyrl::SearchEvent&, const wyrl::SearchResult&) {});
    for (const std::vector<wyrl::Outcome>& rungs : result.outcomes)
      for (const wyrl::Outcome& o : rungs)
        accuracies.insert(accuracies.end(), o.accuracies.begin(), o.accuracies.end());
    return accuracies;
  };
  EXPECT_EQ(search(rows.featureRows), search(rows.denseRows));
}

// A source of the rows fetched from elsewhere, called from any number of
// threads at once: every request's indices are checked (ascending,
// distinct, at most requestRows), its rows copied from the rows held here.
struct FakeRemote {
  const Rows& rows;
  int requestRows;
  std::atomic<int> calls{0};
  std::atomic<bool> fits{true};  // whether every request was as it must be
  int failAt = -1;               // the call that throws, or none

  void operator()(const int64_t* indices, int count, float* out, float* labels, float* weights) {
    if (calls++ == failAt) throw std::runtime_error("the rows are out of reach");
    bool ok = count > 0 && (requestRows == 0 || count <= requestRows);
    const int features = rows.dim - 1;
    for (int k = 0; k < count; ++k) {
      const int64_t i = indices[k];
      ok = ok && i >= 0 && i < rows.numPoints && (k == 0 || indices[k - 1] < i);
      if (!ok) break;
      for (int j = 0; j < features; ++j) out[k * features + j] = rows.features[i * features + j];
      labels[k] = rows.labels[i];
      if (weights) weights[k] = rows.weights[i];
    }
    if (!ok) fits = false;
  }
};

struct SourceCase {
  wyrl::SourceKind kind;
  int stretch, requestRows, depth, threads;
  bool weighted;
  wyrl::RandomKind random;
  int readers = 4;
  int inFlight = 1;
};

// Stretches of one iteration, of a few, of more than the training's
// iterations; requests of one row, of an uneven count and of a whole
// stretch; the whole tree in one pass and a level at a time (depth 5); the
// stream that cannot be copied; one reader of a stretch's pages and more;
// several stretches fetched at once, more of them than the training has,
// and a mapping (which fetches nothing).
const SourceCase kSourceCases[] = {
    {wyrl::SourceKind::Memory, 1, 0, 2, 1, false, wyrl::RandomKind::Glibc},
    {wyrl::SourceKind::Memory, 8, 0, 3, 3, true, wyrl::RandomKind::Msvcrt},
    {wyrl::SourceKind::Mapped, 4, 0, 3, 2, false, wyrl::RandomKind::Glibc, 3},
    {wyrl::SourceKind::Mapped, 1, 0, 5, 4, true, wyrl::RandomKind::Glibc, 1},
    {wyrl::SourceKind::Mapped, 16, 0, 2, 3, true, wyrl::RandomKind::Msvcrt, 8},
    {wyrl::SourceKind::Remote, 1, 1, 2, 2, false, wyrl::RandomKind::Glibc},
    {wyrl::SourceKind::Remote, 3, 7, 3, 4, true, wyrl::RandomKind::Msvcrt},
    {wyrl::SourceKind::Remote, 5, 0, 5, 3, false, wyrl::RandomKind::Glibc},
    {wyrl::SourceKind::Remote, 1000, 13, 1, 1, true, wyrl::RandomKind::Glibc},
    {wyrl::SourceKind::Remote, 6, 1, 4, 2, false, wyrl::RandomKind::CLibrary},
    {wyrl::SourceKind::Remote, 2, 1, 2, 3, false, wyrl::RandomKind::Glibc, 4, 4},
    {wyrl::SourceKind::Remote, 7, 13, 3, 2, true, wyrl::RandomKind::Msvcrt, 4, 2},
    {wyrl::SourceKind::Remote, 200, 0, 5, 4, false, wyrl::RandomKind::Glibc, 4, 4},
    {wyrl::SourceKind::Mapped, 4, 0, 2, 2, true, wyrl::RandomKind::Glibc, 4, 4},
};

TEST(DataSourceTraining, GivesTheBitsOfTrainingInMemory) {
  for (const SourceCase& c : kSourceCases) {
    SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + ", stretch " +
                 std::to_string(c.stretch) + ", request rows " + std::to_string(c.requestRows) +
                 ", readers " + std::to_string(c.readers) +
                 ", depth " + std::to_string(c.depth) + ", threads " + std::to_string(c.threads) +
                 ", in flight " + std::to_string(c.inFlight));
    const Rows rows(700, 10, c.weighted, 31 + c.depth);
    const Settings s = SettingsOf(c.depth, 230);
    const wyrl::ThreadPolicy threads(c.threads, wyrl::TeamMode::Fixed);
    auto trained = [&](auto train) {
      std::srand(17);
      RandomStream stream(17, c.random);
      Model m = wyrl::InitModel(s, rows.dim, stream);
      train(m, stream);
      return Trained{BitsOf(m), stream.Next()};
    };
    const Trained expected = trained([&](Model& m, RandomStream& stream) {
      wyrl::WYRLTrain(rows.DenseSet(), s, m.W.data(), m.ThetaPrime.data(), m.Theta.data(), stream,
                      threads);
    });
    FakeRemote remote{rows, c.requestRows};
    wyrl::DataSource source =
        c.kind == wyrl::SourceKind::Remote
            ? wyrl::FetchedSource(std::ref(remote), rows.numPoints, rows.dim, c.weighted)
            : wyrl::RowsSource(rows.features.data(), rows.labels.data(),
                               c.weighted ? rows.weights.data() : nullptr, rows.numPoints,
                               rows.dim, c.kind == wyrl::SourceKind::Mapped);
    source.stretch = c.stretch;
    source.requestRows = c.requestRows;
    source.readers = c.readers;
    source.inFlight = c.inFlight;
    ExpectSame(trained([&](Model& m, RandomStream& stream) {
                 wyrl::WYRLTrainFrom(source, s, m.W.data(), m.ThetaPrime.data(), m.Theta.data(),
                                     stream, threads);
               }),
               expected);
    EXPECT_TRUE(remote.fits) << "a request was not ascending, distinct and within its size";
    if (c.kind == wyrl::SourceKind::Remote) {
      EXPECT_GT(remote.calls, 0);
    }
  }
}

// A fetch that fails stops the training with its exception, wherever the
// failing request falls: the first, or one on a helper thread later, with
// one stretch or several fetched at once; a stop asked for ends the
// training while stretches are fetched ahead.
TEST(DataSourceTraining, AFailedFetchOrAStopEndsTheTraining) {
  const Rows rows(400, 6, false, 3);
  for (int inFlight : {1, 4}) {
    auto train = [&](FakeRemote& remote, const Settings& s, wyrl::Cancellation* cancel) {
      wyrl::DataSource source =
          wyrl::FetchedSource(std::ref(remote), rows.numPoints, rows.dim, false);
      source.stretch = 4;
      source.inFlight = inFlight;
      RandomStream stream(1);
      Model m = wyrl::InitModel(s, rows.dim, stream);
      wyrl::WYRLTrainFrom(source, s, m.W.data(), m.ThetaPrime.data(), m.Theta.data(), stream,
                          wyrl::ThreadPolicy(2, wyrl::TeamMode::Fixed), cancel);
    };
    for (int failAt : {0, 5}) {
      FakeRemote remote{rows, 0};
      remote.failAt = failAt;
      EXPECT_THROW(train(remote, SettingsOf(2, 200), nullptr), std::runtime_error)
          << failAt << ", in flight " << inFlight;
    }
    FakeRemote remote{rows, 0};
    wyrl::Cancellation stopped;
    stopped.Stop();
    EXPECT_THROW(train(remote, SettingsOf(2, 3000000), &stopped), wyrl::Cancelled) << inFlight;
  }
}

// The runs of a source are those of TrainTasks on the rows held.
TEST(DataSourceTraining, RunsAreThoseOfTheTasks) {
  const Rows rows(300, 4, true, 8);
  Settings s = SettingsOf(2, 60);
  s.NRun = 3;
  std::vector<std::vector<uint32_t>> expected, actual;
  const std::vector<std::vector<Model>> tasks =
      wyrl::TrainTasks(rows.DenseSet(), rows.labels.data(), 1, s, 5);
  for (const Model& m : tasks[0]) expected.push_back(BitsOf(m));
  wyrl::DataSource source = wyrl::RowsSource(rows.features.data(), rows.labels.data(),
                                             rows.weights.data(), rows.numPoints, rows.dim, true);
  for (const Model& m : wyrl::TrainSourceRuns(source, s, 5)) actual.push_back(BitsOf(m));
  EXPECT_EQ(actual, expected);
}

// Rows marked as lying in a mapping train through the source, to the bits
// of the same rows unmarked: every task and run, weighted or not.
TEST(DataSourceTraining, MappedRowsTrainTheBitsOfTheRowsAsPoints) {
  for (bool weighted : {false, true}) {
    const Rows rows(300, 5, weighted, 12);
    Settings s = SettingsOf(2, 80);
    s.NRun = 2;
    std::vector<float> targets = rows.labels;
    for (float label : rows.labels) targets.push_back(-label);
    DataSet<FeaturePoint> marked = rows.FeatureSet();
    marked.mapped = true;
    std::vector<std::vector<uint32_t>> expected, actual;
    for (const auto& task : wyrl::TrainTasks(rows.FeatureSet(), targets.data(), 2, s, 9))
      for (const Model& m : task) expected.push_back(BitsOf(m));
    for (const auto& task : wyrl::TrainTasks(marked, targets.data(), 2, s, 9))
      for (const Model& m : task) actual.push_back(BitsOf(m));
    EXPECT_EQ(actual, expected) << weighted;
  }
}

}  // namespace

#endif  // !SPARSE
