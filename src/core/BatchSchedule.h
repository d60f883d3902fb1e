// The batch scheduler of an iteration: how the team shares the batch
// points and the row updates so that every float is formed exactly as one
// thread would form it.
//
// The batch is cut into ranges, each belonging to a group of threads (see
// BatchShare); a thread claims points of its own range, then helps with the
// others rather than wait (PointClaims). Each parameter row then takes the
// updates of one range after the other, in batch order, each range's from
// the threads of its group (ApplyRange), the row passing from group to
// group through its count of ranges applied (RowProgress). The rows being
// formed and the rows the points read trade places as each row is done
// (WorkRows). Nothing here depends on the team's size but who computes
// what. Included by WYRLSolver.cpp alone (see SolverProblem.h).
#ifndef WYRL_BATCH_SCHEDULE_H
#define WYRL_BATCH_SCHEDULE_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Points.h"
#include "PointPasses.h"
#include "SolverProblem.h"
#include "Threads.h"
#include "ZeroWeightNodes.h"

namespace wyrl {
namespace {

// A counter alone on its cache line, so that the threads updating
// different counters do not slow each other down.
struct alignas(64) LineCounter {
  std::atomic<int> value{0};
};

// A parameter row's progress through the row updates, alone on its line.
struct alignas(64) RowProgress {
  std::atomic<long long> stages{0};  // ranges applied to the row, over the whole run
};

// How the team shares a batch. The batch is cut into a few ranges, each
// belonging to a group of threads: they work on its points first and later
// apply their updates, each thread to its share of the rows, after the
// ranges before have been applied: each row passes from group to group in
// batch order. A thread that runs out of points of its own range helps with
// the others. So the points' results are read by the few threads of their
// group, and the rows travel between the groups.
struct BatchShare {
  int batchSize, numRanges, numThreads;
  std::vector<int> begins;  // where each range starts, then batchSize

  // The ranges grow along the batch, the last about twice the first (range
  // k has weight numRanges - 1 + k): the threads of an earlier range finish
  // its points sooner and apply them while the later ranges are still being
  // worked on, so the rows reach the last range with little delay once the
  // batch is done.
  BatchShare(int batchSize, int numThreads)
      : batchSize(batchSize), numRanges(RangesFor(numThreads)), numThreads(numThreads) {
    long long weightBefore = 0;
    const long long totalWeight = 3LL * numRanges * (numRanges - 1) / 2;
    for (int k = 0; k < numRanges; ++k) {
      begins.push_back(totalWeight > 0 ? static_cast<int>(batchSize * weightBefore / totalWeight) : 0);
      weightBefore += numRanges - 1 + k;
    }
    begins.push_back(batchSize);
  }
  int Begin(int range) const { return begins[range]; }
  int Size(int range) const { return begins[range + 1] - begins[range]; }
  static int Cut(int size, int part, int parts) {
    return static_cast<int>(static_cast<long long>(size) * part / parts);
  }

 private:
  // The number of ranges, chosen from the benchmark: one for each thread up
  // to eight threads; beyond that, two threads share a range, as the delay of
  // a longer chain of ranges costs more than reading a partner's points.
  static int RangesFor(int threads) { return threads <= 8 ? threads : (threads + 1) / 2; }
};

// A thread's place in the team's work.
struct ThreadPart {
  int range;
  int firstRow, endRow;
};

ThreadPart PartOf(const BatchShare& share, int numRows, int thread) {
  // The caller's thread starts each iteration with the draws for the next,
  // so it goes to the last range, the one applied last.
  const int place = (thread + share.numThreads - 1) % share.numThreads;
  int range = 0;
  while (BatchShare::Cut(share.numThreads, range + 1, share.numRanges) <= place) ++range;
  const int first = BatchShare::Cut(share.numThreads, range, share.numRanges);
  const int members = BatchShare::Cut(share.numThreads, range + 1, share.numRanges) - first;
  return ThreadPart{range, BatchShare::Cut(numRows, place - first, members),
                    BatchShare::Cut(numRows, place - first + 1, members)};
}

// What the batch points leave for the row updates, for each batch position.
// The coefficients are kept range by range and, in a range, row by row: a
// row's coefficients for the range's positions lie side by side, as the
// row's pass reads them.
template <typename Point>
struct BatchResults {
  std::vector<Point> points;
  std::vector<char> contributes;
  // Whether the point's updates of coefficient 0 may be left out: its values
  // are all finite and it has nodes of weight 0, whose coefficients are 0.
  std::vector<char> leavesRows;
  std::vector<float> alphas;
  int numRows;
  explicit BatchResults(const TrainingProblem<Point>& p)
      : points(p.batchSize), contributes(p.batchSize), leavesRows(p.batchSize),
        alphas(static_cast<size_t>(p.batchSize) * p.numRows), numRows(p.numRows) {}
  // Row r's coefficients for the range: RangeAlphas(...) + r * share.Size(range).
  float* RangeAlphas(const BatchShare& share, int range) {
    return alphas.data() + static_cast<size_t>(share.Begin(range)) * numRows;
  }
};

// The claims on the points of each range and how many of them are done, in
// two sets used by turns: one for the running iteration while the other is
// cleared for the next.
struct RangeCounters {
  // Positions claimed from the front of the range (low half) and from its
  // back (high half), alone on its cache line.
  struct alignas(64) Claimed {
    std::atomic<unsigned long long> ends{0};
  };
  std::vector<Claimed> claimed[2];
  std::vector<LineCounter> done[2];
  explicit RangeCounters(int numRanges) {
    for (int k = 0; k < 2; ++k) {
      claimed[k] = std::vector<Claimed>(numRanges);
      done[k] = std::vector<LineCounter>(numRanges);
    }
  }
  void Clear(int set) {
    for (Claimed& c : claimed[set]) c.ends.store(0, std::memory_order_relaxed);
    for (LineCounter& c : done[set]) c.value.store(0, std::memory_order_relaxed);
  }
};

// Two buffers of each parameter row: the one the batch points read (the
// row as the iteration found it) and the one the iteration forms, shrunk
// from the first and then updated. When a row is complete the two trade
// places, so that the shrink, which reads the old row and writes the new,
// is the only pass over all of a row in an iteration: at high dimension
// the passes over every parameter outweigh the work of sparse points. The
// caller's arrays are the first buffers the points read; the others lie
// each on cache lines of its own (neighbouring rows are updated by
// different threads at the same time).
struct WorkRows {
  std::vector<float> storage;
  std::vector<float*> rows;  // the rows being formed
  std::vector<float*> read;  // the rows the points read, writable here
  WorkRows(const ParameterRows& params, int dim) : read(params.out) {
    const int kLine = 16;  // floats in a cache line
    const size_t stride = (static_cast<size_t>(dim) + kLine - 1) / kLine * kLine;
    const int numRows = static_cast<int>(params.out.size());
    storage.assign(stride * numRows + kLine, 0.0f);
    const size_t misalignment = (reinterpret_cast<uintptr_t>(storage.data()) / sizeof(float)) % kLine;
    float* first = storage.data() + (kLine - misalignment) % kLine;
    for (int r = 0; r < numRows; ++r) rows.push_back(first + stride * r);
  }
  // Row r is complete: the points of the next iteration read it, and the
  // row they read before is formed anew.
  void Publish(int r, std::vector<const float*>& paramRows) {
    std::swap(rows[r], read[r]);
    paramRows[r] = read[r];
  }
  // Leaves the final rows in the caller's arrays.
  void Finish(const ParameterRows& params, int dim) const {
    for (size_t r = 0; r < read.size(); ++r)
      if (read[r] != params.out[r]) std::memcpy(params.out[r], read[r], sizeof(float) * dim);
  }
};

// Row r of a tree of the given shape is complete: the points of the next
// iteration read it, with its bound and its place among the paired rows
// kept up to date.
inline void PublishRow(int r, const TreeShape& shape, WorkRows& work, ParameterRows& params) {
  work.Publish(r, params.read);
  if (params.bounded) params.bounds[r] = RowBound(params.read[r], shape.dim);
  if (params.paired)
    PutPairedRow(params.read[r], WholeTreeIndex(shape, r), shape.dim, params.pairs.data());
}

// The points of the running iteration that fall to one thread: first those
// of its own range from the front, then, whenever it would otherwise wait,
// one at a time from the back of the earliest range that has any left (the
// next to be applied), so that the last points spread evenly and helpers
// keep off the owner's cache lines.
class PointClaims {
 public:
  PointClaims(const BatchShare& share, RangeCounters& counters, int set, int ownRange)
      : share_(share), claimed_(counters.claimed[set]), done_(counters.done[set]),
        ownRange_(ownRange) {}

  // Claims the next positions [*begin, *end) of the own range, a few at a
  // time; false when it has none left.
  bool NextOwn(int* begin, int* end) { return ClaimFront(ownRange_, kOwnClaim, begin, end); }
  // Claims one position of the earliest range with any left, from its back;
  // false when the batch has none left.
  bool NextAny(int* position) {
    for (; anyRange_ < share_.numRanges; ++anyRange_)
      if (ClaimBack(anyRange_, position)) return true;
    return false;
  }
  // The range of the positions last claimed.
  int Range() const { return last_; }
  // Reports the positions last claimed as done.
  void Done(int count) { done_[last_].value.fetch_add(count, std::memory_order_release); }
  // Whether every point of the own range is done, by whichever thread.
  bool OwnRangeDone() const {
    return done_[ownRange_].value.load(std::memory_order_acquire) >= share_.Size(ownRange_);
  }

 private:
  static const int kOwnClaim = 4;
  static const unsigned long long kBack = 1ull << 32;
  // Every claim adds to the one counter of the range and takes positions
  // from what was left before its own addition, so no two claims overlap;
  // additions past the end only make later claims fail.
  bool ClaimFront(int range, int want, int* begin, int* end) {
    const unsigned long long before = claimed_[range].ends.fetch_add(want, std::memory_order_relaxed);
    const long long front = static_cast<long long>(before & (kBack - 1));
    const long long left = share_.Size(range) - static_cast<long long>(before >> 32);
    if (front >= left) return false;
    last_ = range;
    *begin = share_.Begin(range) + static_cast<int>(front);
    *end = share_.Begin(range) + static_cast<int>(std::min<long long>(front + want, left));
    return true;
  }
  bool ClaimBack(int range, int* position) {
    const unsigned long long before = claimed_[range].ends.fetch_add(kBack, std::memory_order_relaxed);
    const long long front = static_cast<long long>(before & (kBack - 1));
    const long long last = share_.Size(range) - static_cast<long long>(before >> 32) - 1;
    if (last < front) return false;
    last_ = range;
    *position = share_.Begin(range) + static_cast<int>(last);
    return true;
  }
  const BatchShare& share_;
  std::vector<RangeCounters::Claimed>& claimed_;
  std::vector<LineCounter>& done_;
  const int ownRange_;
  int anyRange_ = 0;
  int last_ = 0;
};

// One thread's part of the row updates of iteration i: its range's
// contributing points, applied to each row in turn once the ranges before
// it have been (every row stands at stagesBefore before the first). The
// first range starts by shrinking the row the points read into the row
// being formed; the last publishes it, for the points of the next iteration
// to read. While a row is not ready yet, the thread works on batch points
// with help(), which returns false when none are left.
template <typename Point, typename Help>
void ApplyRange(const TrainingProblem<Point>& p, ParameterRows& params, const BatchShare& share,
                BatchResults<Point>& batch,
                std::vector<RowProgress>& progress, WorkRows& work, ThreadPart part, int i,
                long long stagesBefore, ThreadScratch& s, Help help) {
  const int range = part.range;
  const int begin = share.Begin(range), size = share.Size(range);
  int count = 0;
  bool leavesRows = false;  // whether any update may be left out
  for (int j = 0; j < size; ++j) {
    if (!batch.contributes[begin + j]) continue;
    s.picks[count++] = j;
    leavesRows |= batch.leavesRows[begin + j] != 0;
  }
  const Point* points = batch.points.data() + begin;
  const float* alphas = batch.RangeAlphas(share, range);
  const bool publishes = range == share.numRanges - 1;
  for (int r = part.firstRow; r < part.endRow; ++r) {
    int turns = 0;
    while (progress[r].stages.load(std::memory_order_acquire) != stagesBefore + range)
      if (!help()) WaitTurn(turns);
    // The next rows are most likely done by the range before already.
    for (int ahead = r + 1; ahead < std::min(r + 3, part.endRow); ++ahead) {
      CachePrefetch(&progress[ahead]);
      CachePrefetch(work.rows[ahead]);
      CachePrefetch(work.rows[ahead] + p.dim - 1);
      if (range == 0) CachePrefetch(params.read[ahead]);
    }
    float* row = work.rows[r];
    if (range == 0) ScaleVector(params.read[r], row, p.dim, ShrinkAt(i));
    const float* rowAlphas = alphas + static_cast<size_t>(r) * size;
    if (leavesRows) {
      const int kept = ChangingPicks(params.bounds[r], rowAlphas, s.picks.data(), count,
                                     batch.leavesRows.data() + begin, s.rowPicks.data());
      PointAddScaledPoints(points, rowAlphas, s.rowPicks.data(), kept, row, p.dim);
    } else {
      PointAddScaledPoints(points, rowAlphas, s.picks.data(), count, row, p.dim);
    }
    // Every range has been applied to the row, so every point of the batch
    // is done: nothing reads the row read until now any more, and the
    // points of the next iteration start after the iteration's barrier.
    if (publishes) PublishRow(r, p.shape, work, params);
    progress[r].stages.store(stagesBefore + range + 1, std::memory_order_release);
  }
}

}  // namespace
}  // namespace wyrl

#endif  // WYRL_BATCH_SCHEDULE_H
