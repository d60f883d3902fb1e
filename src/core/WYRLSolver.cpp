// Training: mini-batch stochastic sub-gradient descent on the hinge loss of
// the soft tree score sum_n (W_n.x) * pathWeights[n] * tanh(Sigma * ThetaPrime_n.x).
// ReferenceSolver.cpp holds the same training written plainly; this one
// gives its bits on any number of threads, only faster.
//
// Within an iteration every batch point reads only the parameters as they
// stood at the start of the iteration, so the points are independent and are
// computed in parallel. Each row then receives their updates in batch order,
// which forms every float exactly as one thread would: the batch is cut into
// ranges, and a row takes one range's updates after the other's, each from
// the threads that computed most of that range. The random draws never
// depend on the parameters: one thread draws the next iteration's samples
// while the others work on the current batch, in the one fixed order of
// draws from the run's own stream.
//
// This file holds the iterations and their stretches on changing teams,
// all of a training in one team of threads: the threads a stretch does not
// need sleep until one does, and the iterations' barriers spin only
// briefly before they sleep (TeamBarrier);
// the parts they are made of have headers of their own:
// - SolverProblem.h: what is fixed for a training and the rows that change;
// - PointPasses.h: the work of one batch point;
// - ZeroWeightNodes.h: when the work of nodes of path weight 0 is left out;
// - BatchSchedule.h: how a team shares the points and the row updates.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <numeric>
#include <vector>

#include "BatchSchedule.h"
#include "DataSource.h"
#include "Kernels.h"
#include "PointPasses.h"
#include "Points.h"
#include "Random.h"
#include "Records.h"
#include "RowFeed.h"
#include "SoftTree.h"
#include "SolverDraws.h"
#include "SolverProblem.h"
#include "SolverTuning.h"
#include "Threads.h"
#include "Training.h"
#include "TreeShape.h"
#include "ZeroWeightNodes.h"

namespace wyrl {

void PathWeight(const float* routingTanh, float* pathWeights, const TreeShape& shape) {
  std::fill(pathWeights, pathWeights + shape.numNodes, 1.0f);
  // Parents come before their children, so each parent is final when read.
  for (int k = 0; k < shape.numInternal; ++k) SplitWeight(routingTanh[k], pathWeights, k);
}

void GradTheta(const float* routingTanh, double* routingGradient, const float* pathWeights,
               const float* embeddings, const float* nodeScores, const TreeShape& shape) {
  std::vector<double> values(shape.numNodes);
  GradThetaByLevels(routingTanh, routingGradient, pathWeights, embeddings, nodeScores, shape,
                    values.data());
}

namespace {

// Sharpness sample s of the draws: its point where the training's points
// are, or where a data source set it out.
template <typename Point>
Point SamplePoint(const TrainingProblem<Point>& p, const Draws& draws, int s) {
  if constexpr (std::is_same<Point, FeaturePoint>::value)
    if (!p.rows) return draws.sampleRows[s];
  return p.rows[draws.samplePoints[s]];
}

// Routing sharpness from the sampled projections |Theta_r . x_q|, scaled so
// that their mean becomes 0.1 * 2^exponent. Samples that are all zero would
// make it unbounded; the previous sharpness then stays.
template <typename Point>
float EstimateSharpness(const TrainingProblem<Point>& p, const ParameterRows& params,
                        const Draws& draws, int exponent, float previous) {
  float sum = 0.0f;
  const float* const* routingRows = params.read.data() + p.shape.FirstRow(Matrix::Theta);
  for (int s = 0; s < kSharpnessSamples; ++s)
    sum = sum + std::fabs(PointDot(SamplePoint(p, draws, s),
                                   routingRows[draws.sampleNodes[s]], p.dim));
  const float mean = sum / static_cast<float>(kSharpnessSamples);
  const float sharpness = std::ldexp(0.1f / mean, exponent);
  return std::isfinite(sharpness) ? sharpness : previous;
}

// Lays the rows out two by two where the points take PointDotPairedRows.
template <typename Point>
void PairRows(const TrainingProblem<Point>& p, ParameterRows& params) {
  params.paired = PointTakesPairedRows(Point{});
  if (!params.paired) return;
  params.pairs.assign(static_cast<size_t>((p.numRows + 1) / 2) * PairedRowFloats(p.dim), 0.0f);
  for (int r = 0; r < p.numRows; ++r)
    PutPairedRow(params.read[r], WholeTreeIndex(p.shape, r), p.dim, params.pairs.data());
}

// Where a thread of the training's team is told its next stretch: the
// stretch's first iteration (0: no more) and team, then the word moved.
struct alignas(64) StretchStart {
  int first = 0, team = 0;
  WaitWord word;
};

// What the iterations of one training share, across threads and stretches.
template <typename Point>
struct TrainingRun {
  const TrainingProblem<Point>& p;
  ParameterRows& params;
  RandomStream& stream;
  const bool batchedDots;
  // Where the iterations' draws and points come from: a data source's feed,
  // or the draws here, on the run's stream.
  RowFeed* const feed;
  std::vector<int> pointOrder;
  Draws draws[2];
  const Draws* current[2];  // iteration i's in current[i & 1]
  WorkRows work;
  std::vector<float> pointBounds;  // see BoundRows
  const int maxTeam;
  std::vector<ThreadScratch> scratch;  // one for each thread of the largest team
  BatchResults<Point> batch;
  RangeCounters counters;  // enough ranges for any team
  std::vector<RowProgress> progress;
  const int exponentStep;
  TeamBarrier barrier;  // the running stretch's team's
  std::unique_ptr<StretchStart[]> starts;  // for each thread of the team
  // The running stretch's last iteration, set by the caller's thread.
  std::atomic<int> last{0};
  // Handed from one stretch to the next by the caller's thread.
  float sharpness = 1.0f;
  long long stagesDone = 0;  // the ranges applied to every row so far

  TrainingRun(const TrainingProblem<Point>& problem, ParameterRows& rows, RandomStream& random,
              bool batched, const ThreadPolicy& threads, RowFeed* rowFeed)
      : p(problem), params(rows), stream(random), batchedDots(batched), feed(rowFeed),
        pointOrder(rowFeed ? 0 : problem.numPoints), draws{DrawsFor(problem), DrawsFor(problem)},
        current{&draws[0], &draws[1]}, work(rows, problem.dim),
        pointBounds(BoundRows(problem, rows, !rowFeed)),
        // The team for the whole call, from the work of one iteration.
        maxTeam(TrainingTeam(problem.batchSize, problem.numRows,
                             EntriesPerPoint(problem.rows, problem.numPoints, problem.dim),
                             threads)),
        scratch(maxTeam, ThreadScratch(problem)),
        batch(problem), counters(maxTeam), progress(problem.numRows),
        exponentStep(problem.shape.numLeaves > 1 ? problem.MaxIter / 10 : 1),
        starts(new StretchStart[maxTeam]) {
    std::iota(pointOrder.begin(), pointOrder.end(), 0);
    PairRows(problem, rows);
  }
};

// Whether the iteration's points are those a data source set out by batch
// position (see RowFeed.h), rather than points of the training's own.
template <typename Point>
bool SetOut(const Draws& now) {
  if constexpr (std::is_same<Point, FeaturePoint>::value) return !now.rows.empty();
  return false;
}

// Fetches into the cache what batch position b reads of the points set out.
inline void PrefetchSetOut(const Draws& now, int b, int dim) {
  PointPrefetch(now.rows[b], dim);
  CachePrefetch(now.labels.data() + b);
  CachePrefetch(now.factors.data() + b);
  CachePrefetch(now.bounds.data() + b);
}

// Batch position b of the points set out: the point, its bound, label and
// step factor. Points of another kind are never set out.
template <typename Point>
void TakeSetOut(const Draws& now, int b, Point& x, float& bound, float& y, float& yw) {
  if constexpr (std::is_same<Point, FeaturePoint>::value) {
    x = now.rows[b];
    bound = now.bounds[b];
    y = now.labels[b];
    yw = now.factors[b];
  } else {
    (void)now, (void)b, (void)x, (void)bound, (void)y, (void)yw;
  }
}

// The count points (at most kSideBySide) at batch positions b on of the
// range, side by side, on the thread of scratch mine; the thread most
// likely takes as many from the position b + count * ahead next, and
// b + 2 * count * ahead after them, which it fetches ahead.
template <typename Point>
void WorkOnPoints(TrainingRun<Point>& run, const Draws& now, const BatchShare& share,
                  float sharpness, StepSizes step, ThreadScratch& mine, int range, int b,
                  int count, int ahead) {
  const TrainingProblem<Point>& p = run.p;
  const bool setOut = SetOut<Point>(now);
  for (int g = 0; g < count; ++g) {
    const int next = b + g + count * ahead, further = b + g + 2 * count * ahead;
    if (setOut) {
      if (next >= 0 && next < p.batchSize) PrefetchSetOut(now, next, p.dim);
      continue;
    }
    if (further >= 0 && further < p.batchSize) CachePrefetch(p.rows + now.batch[further]);
    if (next >= 0 && next < p.batchSize) {
      PointPrefetch(p.rows[now.batch[next]], p.dim);
      CachePrefetch(p.labels + now.batch[next]);
      if (p.stepFactors != p.labels) CachePrefetch(p.stepFactors + now.batch[next]);
      if (!run.pointBounds.empty()) CachePrefetch(run.pointBounds.data() + now.batch[next]);
    }
  }
  Point xs[kSideBySide];
  float bounds[kSideBySide], ys[kSideBySide], yws[kSideBySide];
  for (int g = 0; g < count; ++g) {
    if (setOut) {
      TakeSetOut(now, b + g, xs[g], bounds[g], ys[g], yws[g]);
    } else {
      const int point = now.batch[b + g];
      xs[g] = p.rows[point];
      bounds[g] = PointBoundOf(p, run.pointBounds, point);
      ys[g] = p.labels[point];
      yws[g] = p.stepFactors[point];
    }
    run.batch.points[b + g] = xs[g];
  }
  TreePasses(p, run.params, count, xs, bounds, yws, sharpness, step, run.batchedDots, mine);
  for (int g = 0; g < count; ++g) {
    const PointScratch& s = mine.points[g];
    run.batch.leavesRows[b + g] = LeavesRows(bounds[g], s.taken, p.shape.numNodes, s.skipped);
    run.batch.contributes[b + g] =
        PointUpdate(p, ys[g], yws[g], step, mine.points[g],
                    run.batch.RangeAlphas(share, range) + (b + g - share.Begin(range)),
                    share.Size(range));
  }
}

// Takes iteration i's draws, on the caller's thread: from the run's stream,
// or with its points from the feed. Where the feed could not have them the
// draws of the iteration before stay, and the feed's failure ends the
// stretch before iteration i (see StretchEnds).
template <typename Point>
void NextDraws(TrainingRun<Point>& run, int i) {
  if (!run.feed) {
    DrawIteration(run.p, i, run.stream, run.pointOrder, run.draws[i & 1]);
    return;
  }
  if (const Draws* fed = run.feed->Iteration(i)) run.current[i & 1] = fed;
}

// Waits at the barrier for the rest of the team that shares the batch.
template <typename Point>
void Synchronise(TrainingRun<Point>& run, const BatchShare& share) {
  run.barrier.Arrive(share.numThreads, team::kSpinSeconds);
}

// Iteration i on the thread me of a team that shares the batch as share,
// every row standing at stagesBefore ranges applied; sharpness is the
// thread's copy, the same on every thread.
template <typename Point>
void RunIteration(TrainingRun<Point>& run, const BatchShare& share, ThreadPart part, int me,
                  int i, long long stagesBefore, float& sharpness) {
  const TrainingProblem<Point>& p = run.p;
  const Draws& now = *run.current[i & 1];
  ThreadScratch& mine = run.scratch[me];
  mine.StartIteration(p, run.params);
  if (i % 100 == 1 && p.shape.numLeaves > 1) {
    sharpness = EstimateSharpness(p, run.params, now, i / run.exponentStep, sharpness);
    // The rows read here are published as soon as the batch is done,
    // which may be before a late thread gets here.
    Synchronise(run, share);
  }
  const StepSizes step = StepSizesAt(p, i);

  if (me == 0) {
    // Nobody has used these counters since the previous iteration.
    run.counters.Clear((i + 1) & 1);
    if (i < p.MaxIter) NextDraws(run, i + 1);
  }

  PointClaims claims(share, run.counters, i & 1, part.range);
  int begin, end;
  while (claims.NextOwn(&begin, &end)) {
    for (int b = begin; b < end; b += kSideBySide)
      WorkOnPoints(run, now, share, sharpness, step, mine, claims.Range(), b,
                   std::min(kSideBySide, end - b), 1);
    claims.Done(end - begin);
  }
  // Work on other points rather than wait.
  auto help = [&] {
    int b;
    if (!claims.NextAny(&b)) return false;
    WorkOnPoints(run, now, share, sharpness, step, mine, claims.Range(), b, 1, -1);
    claims.Done(1);
    return true;
  };
  for (int turns = 0; !claims.OwnRangeDone();)
    if (!help()) WaitTurn(turns);
  ApplyRange(p, run.params, share, run.batch, run.progress, run.work, part, i, stagesBefore, mine,
             help);
  while (help()) {
  }
}

// The caller's thread's watch over the stretches: the teams, when it next
// asks the cancellation whether to stop, and whether a stop was heard.
struct StretchWatch {
  TrainingTeams choice;
  Cancellation* cancel;
  double nextPoll;
  RowFeed* feed;  // a data source's, or null
  bool cancelled = false;
};

// On the caller's thread, after an iteration that is not the last: times
// it, and says whether the stretch ends here, as the team is to change or
// a stop was heard or the feed failed (which end the stretch as a change of
// team would).
inline bool StretchEnds(StretchWatch& watch) {
  const double now = WallSeconds();
  bool ends = watch.choice.Tick(now);
  if (watch.feed && watch.feed->Failed()) ends = true;
  if (watch.cancel && now >= watch.nextPoll) {
    watch.nextPoll = now + kCancelPollSeconds;
    if (watch.cancel->Poll()) {
      watch.cancelled = true;
      ends = true;
    }
  }
  return ends;
}

// The iterations of a stretch on thread me of its team of `team`, from
// first to the one that run.last names when it is over.
template <typename Point>
void RunStretch(TrainingRun<Point>& run, StretchWatch& watch, int me, int team, int first) {
  const BatchShare share(run.p.batchSize, team);
  const ThreadPart part = PartOf(share, run.p.numRows, me);
  float sharpness = run.sharpness;  // every thread keeps the same value
  for (int i = first;; ++i) {
    const long long stagesBefore =
        run.stagesDone + static_cast<long long>(i - first) * share.numRanges;
    RunIteration(run, share, part, me, i, stagesBefore, sharpness);
    // The caller's thread, which owns the last range, ends the stretch when
    // the team is to change; the barrier shows its word to the others.
    if (me == 0 && i < run.p.MaxIter && StretchEnds(watch))
      run.last.store(i, std::memory_order_relaxed);
    Synchronise(run, share);
    if (i == run.last.load(std::memory_order_relaxed)) {
      if (me == 0) {
        run.sharpness = sharpness;
        run.stagesDone = stagesBefore + share.numRanges;
      }
      break;
    }
  }
  // Every thread has read the stretch's end before the next one is set.
  Synchronise(run, share);
}

// The caller's thread's part of a team of size threads: each stretch handed
// to the threads it needs, then its own share of it, until the work is done
// or stopped; then the team let go.
template <typename Point>
void LeadStretches(TrainingRun<Point>& run, StretchWatch& watch, int size) {
  for (int first = 1; first <= run.p.MaxIter;) {
    const int team = std::min(watch.choice.Team(), size);
    run.last.store(run.p.MaxIter, std::memory_order_relaxed);
    for (int k = 1; k < team; ++k) {
      run.starts[k].first = first;
      run.starts[k].team = team;
      run.starts[k].word.Bump();
    }
    RunStretch(run, watch, 0, team, first);
    first = run.last.load(std::memory_order_relaxed) + 1;
    if ((watch.feed && watch.feed->Failed()) || watch.cancelled) break;
  }
  for (int k = 1; k < size; ++k) {
    run.starts[k].first = 0;
    run.starts[k].word.Bump();
  }
}

// Thread me's part of the team: the stretches it is given, asleep between
// them (after a short spin) while it is not needed.
template <typename Point>
void FollowStretches(TrainingRun<Point>& run, StretchWatch& watch, int me) {
  StretchStart& start = run.starts[me];
  for (uint32_t seen = 0;;) {
    start.word.WaitWhile(seen, team::kSpinSeconds);
    seen = start.word.Value();
    if (start.first == 0) return;
    RunStretch(run, watch, me, start.team, start.first);
  }
}

// The training of p, its draws from stream, or with its points from the
// source when it is given.
template <typename Point>
void Train(const TrainingProblem<Point>& p, ParameterRows& params, RandomStream& stream,
           const ThreadPolicy& threads, bool batchedDots, const TeamSchedule* teams,
           Cancellation* cancel, const DataSource* source) {
  std::unique_ptr<RowFeed> feed;
  if constexpr (std::is_same<Point, FeaturePoint>::value)
    if (source) feed.reset(new RowFeed(*source, p, stream, BoundsRows(p)));
  TrainingRun<Point> run(p, params, stream, batchedDots, threads, feed.get());
  NextDraws(run, 1);
  if (feed && feed->Failed()) feed->Rethrow();

  // The iterations go in stretches, each on the team that the policy
  // names (TrainingTeams); a new team takes over between two iterations.
  // Nothing that the iterations compute depends on the team, so any
  // sequence of teams gives the same bits. Adaptive, the planned team
  // starts where the system says its processors are free (on a free machine
  // it is the fastest), otherwise the team that the free ones make; no
  // larger team is tried while the system says the processors it would
  // need are taken, since a trial on a busy machine costs milliseconds for
  // every thread added.
  // One team serves every stretch (the runtime or the nesting may make it
  // smaller than planned: the stretches then take at most its size).
  StretchWatch watch{TrainingTeams(run.maxTeam, p.MaxIter, threads, teams), cancel,
                     WallSeconds() + kCancelPollSeconds, feed.get()};
  RunTeam(run.maxTeam, [&](int me, int size) {
    if (me == 0)
      LeadStretches(run, watch, size);
    else
      FollowStretches(run, watch, me);
  });
  if (feed && feed->Failed()) feed->Rethrow();
  if (watch.cancelled) throw Cancelled();
  run.work.Finish(params, p.dim);
  if (feed) feed->Finish();
}

// The fixed part of a training on data with settings; factors holds the
// step factors of a weighted training.
// The fixed part of a training of numPoints points of dim values, whose
// points are not set yet.
template <typename Point>
TrainingProblem<Point> ProblemOf(const Settings& settings, int numPoints, int dim) {
  TrainingProblem<Point> p;
  static_cast<TrainingScalars&>(p) = settings;
  p.shape = TreeShape::OfDepth(settings.depth, dim);
  p.numPoints = numPoints;
  p.dim = dim;
  p.MaxIter = settings.MaxIter;
  p.batchSize = static_cast<int>(std::sqrt(static_cast<float>(numPoints)));
  // CheckSettings has seen the values, and so the rows, fit 32-bit counts.
  p.numRows = static_cast<int>(p.shape.AllRows());
  return p;
}

template <typename Point>
TrainingProblem<Point> ProblemOf(const DataSet<Point>& data, const Settings& settings,
                                 std::vector<float>& factors) {
  TrainingProblem<Point> p = ProblemOf<Point>(settings, data.numPoints, data.dim);
  p.rows = data.points;
  p.labels = data.labels;
  p.stepFactors = data.labels;
  if (data.weights) {
    factors.resize(data.numPoints);
    for (int i = 0; i < data.numPoints; ++i) factors[i] = StepFactor(data, i);
    p.stepFactors = factors.data();
  }
  return p;
}

// The rows of the caller's arrays, W's, then ThetaPrime's, then Theta's.
ParameterRows RowsOf(const TreeShape& shape, float* W, float* ThetaPrime, float* Theta) {
  ParameterRows params;
  const struct {
    Matrix matrix;
    float* values;
  } matrices[] = {{Matrix::W, W}, {Matrix::ThetaPrime, ThetaPrime}, {Matrix::Theta, Theta}};
  for (const auto& m : matrices)
    for (int r = 0; r < shape.Rows(m.matrix); ++r) {
      params.out.push_back(m.values + shape.RowOffset(r));
      params.read.push_back(m.values + shape.RowOffset(r));
    }
  return params;
}

template <typename Point>
void TrainOn(const DataSet<Point>& data, const Settings& settings, float* W, float* ThetaPrime,
             float* Theta, RandomStream& stream, const ThreadPolicy& threads, bool batchedDots,
             const TeamSchedule* teams, Cancellation* cancel) {
  if (settings.MaxIter < 1) return;
  std::vector<float> factors;
  const TrainingProblem<Point> p = ProblemOf(data, settings, factors);
  ParameterRows params = RowsOf(p.shape, W, ThetaPrime, Theta);
  Train(p, params, stream, threads, batchedDots, teams, cancel, nullptr);
}

}  // namespace

void WYRLTrainFrom(const DataSource& source, const Settings& settings, float* W,
                   float* ThetaPrime, float* Theta, RandomStream& stream,
                   const ThreadPolicy& threads, Cancellation* cancel) {
  if (settings.MaxIter < 1) return;
  const TrainingProblem<FeaturePoint> p =
      ProblemOf<FeaturePoint>(settings, source.numPoints, source.dim);
  ParameterRows params = RowsOf(p.shape, W, ThetaPrime, Theta);
  Train(p, params, stream, threads, true, nullptr, cancel, &source);
}

template <typename Point>
void WYRLTrainWithDotPasses(const DataSet<Point>& data, const Settings& settings, float* W,
                            float* ThetaPrime, float* Theta, RandomStream& stream,
                            const ThreadPolicy& threads, bool batchedDots) {
  TrainOn(data, settings, W, ThetaPrime, Theta, stream, threads, batchedDots, nullptr, nullptr);
}

template <typename Point>
void WYRLTrainWithTeams(const DataSet<Point>& data, const Settings& settings, float* W,
                        float* ThetaPrime, float* Theta, RandomStream& stream,
                        const ThreadPolicy& threads, const TeamSchedule& teams) {
  TrainOn(data, settings, W, ThetaPrime, Theta, stream, threads, true, &teams, nullptr);
}

template <typename Point>
void WYRLTrain(const DataSet<Point>& data, const Settings& settings, float* W, float* ThetaPrime,
               float* Theta, RandomStream& stream, const ThreadPolicy& threads,
               Cancellation* cancel) {
  TrainOn(data, settings, W, ThetaPrime, Theta, stream, threads, true, nullptr, cancel);
}

#define WYRL_SOLVER_FOR(Point)                                                                  \
  template void WYRLTrainWithDotPasses<Point>(const DataSet<Point>&, const Settings&, float*,  \
                                              float*, float*, RandomStream&, const ThreadPolicy&, \
                                              bool);                                          \
  template void WYRLTrainWithTeams<Point>(const DataSet<Point>&, const Settings&, float*, float*, \
                                          float*, RandomStream&, const ThreadPolicy&,            \
                                          const TeamSchedule&);                                  \
  template void WYRLTrain<Point>(const DataSet<Point>&, const Settings&, float*, float*, float*, \
                                 RandomStream&, const ThreadPolicy&, Cancellation*);
WYRL_SOLVER_FOR(DensePoint)
WYRL_SOLVER_FOR(SparsePoint)
WYRL_SOLVER_FOR(FeaturePoint)
#undef WYRL_SOLVER_FOR

}  // namespace wyrl
