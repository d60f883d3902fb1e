// The rows of a training from a data source (DataSource.h), a stretch of
// iterations at a time: a walk of the draws ahead of the iterations, on a
// stream of its own (a copy of the run's), finds the points of each
// stretch; their rows are touched or fetched in one go, and each
// iteration's batch is set out by batch position (the points, their labels,
// step factors and bounds) for the solver to read as it reads points held
// in memory, on the caller's thread as the iteration before runs. With a
// helper thread the next stretch is drawn and its rows made ready while the
// iterations of the one before run (a mapped source's pages by several
// reader threads at once): three stretches take turns, the one
// that runs, the one before it (whose last iteration may still run when the
// next is asked for) and the one being made ready. A remote source's rows
// may be fetched inFlight stretches ahead, by as many helper threads, each
// drawing the next stretch in turn (the walk is one stream, walked in
// order) and then fetching its rows while the others fetch theirs:
// inFlight + 2 stretches then take turns. Included by WYRLSolver.cpp alone
// (see SolverProblem.h).
#ifndef WYRL_ROW_FEED_H
#define WYRL_ROW_FEED_H

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "DataSource.h"
#include "Points.h"
#include "Random.h"
#include "SolverDraws.h"
#include "SolverProblem.h"

namespace wyrl {

// Asks the system to read the pages of [address, address + bytes) of a
// mapping ahead of their use (DataSource.cpp).
void WillNeedPages(const void* address, size_t bytes);

// The system's page size, and whether each page of [address, address +
// bytes) (address a page's) is in memory: resident[k] for page k; false
// where the system cannot tell, resident then untouched (DataSource.cpp).
size_t PageBytes();
bool ResidentPages(const void* address, size_t bytes, std::vector<unsigned char>& resident);

// Tells the system that the pages of [address, address + bytes) of a
// mapping are read at random: a page that is not in memory when read is
// read alone, not with its neighbours (DataSource.cpp).
void RandomPages(const void* address, size_t bytes);

namespace {

// The draws of a stretch of iterations and the rows they read.
struct FeedStretch {
  int first = 0, count = 0;      // iterations first .. first + count - 1
  std::vector<Draws> draws;      // one per iteration
  // Mapped and Remote: the points they read, ascending, distinct. The
  // stretch's draws are numbered in order, each iteration's batch then its
  // samples, iteration first + t's from drawsBefore[t] on; a key holds a
  // draw's point in its high 32 bits and its number in the low (room: the
  // sort's), and places[j] is where draw j's point stands in indices.
  std::vector<int64_t> indices;
  std::vector<int> drawsBefore;
  std::vector<uint64_t> keys, room;
  std::vector<int> places;
  std::vector<float> rows, labels, weights;  // Remote: the rows fetched
};

// Sorts keys by their high 32 bits, of which only the lowest bits may be
// set, least significant digit first (a stable pass per 11 bits), with
// room as large for the passes to take turns in.
inline void SortByHighHalf(std::vector<uint64_t>& keys, std::vector<uint64_t>& room, int bits) {
  constexpr int kDigit = 11;
  constexpr uint64_t kMask = (uint64_t{1} << kDigit) - 1;
  room.resize(keys.size());
  for (int shift = 32; shift < 32 + bits; shift += kDigit) {
    size_t starts[kMask + 1] = {};
    for (uint64_t k : keys) ++starts[(k >> shift) & kMask];
    size_t at = 0;
    for (size_t& start : starts) at += std::exchange(start, at);
    for (uint64_t k : keys) room[starts[(k >> shift) & kMask]++] = k;
    keys.swap(room);
  }
}

class RowFeed {
 public:
  // The feed of a training p from source, whose draws come from stream; the
  // points' bounds are taken where bounded says the rows are bounded.
  RowFeed(const DataSource& source, const TrainingProblem<FeaturePoint>& p, RandomStream& stream,
          bool bounded)
      : source_(source), p_(p), run_(stream), own_(stream), bounded_(bounded),
        stretch_(StretchOf(source, p, stream)),
        numStretches_((p.MaxIter + stretch_ - 1) / stretch_),
        inFlight_(source.kind == SourceKind::Remote ? std::max(1, source.inFlight) : 1),
        walk_(CanLookAhead(source, stream) ? &own_ : &stream), pointOrder_(p.numPoints),
        pointBits_(BitsOfIndices(p.numPoints)),
        slots_(std::max(1, std::min(inFlight_ + 2, numStretches_))), filledAs_(slots_.size(), -1) {
    std::iota(pointOrder_.begin(), pointOrder_.end(), 0);
    for (FeedStretch& slot : slots_) {
      slot.draws.assign(std::min(stretch_, p.MaxIter), DrawsFor(p));
      for (Draws& d : slot.draws) {
        d.rows.resize(p.batchSize);
        d.labels.resize(p.batchSize);
        d.factors.resize(p.batchSize);
        d.bounds.resize(p.batchSize);
        d.sampleRows.resize(kSharpnessSamples);
      }
    }
    if (source.kind == SourceKind::Mapped) {
      // The system's read-around of a page that is not in memory when it is
      // read brings in its neighbours too, which a batch's rows never want.
      for (const Touched& t : TouchedArrays())
        RandomPages(t.base, static_cast<size_t>(p.numPoints) * t.bytes);
    }
    if (CanLookAhead(source, stream) && source.kind != SourceKind::Memory && numStretches_ > 1) {
      try {
        for (int k = 0; k < std::min(inFlight_, numStretches_); ++k)
          helpers_.emplace_back([this] { FillAhead(); });
      } catch (...) {
        StopHelpers();
        throw;
      }
    }
  }
  RowFeed(const RowFeed&) = delete;
  RowFeed& operator=(const RowFeed&) = delete;
  ~RowFeed() { StopHelpers(); }

  // The draws and points of iteration i, asked for in order from 1 on, on
  // one thread; the iterations before i - 1 are over. Null when the rows
  // could not be had (Rethrow then throws why).
  const Draws* Iteration(int i) {
    const int s = (i - 1) / stretch_;
    const size_t slot = SlotOf(s);
    if (!helpers_.empty()) {
      std::unique_lock<std::mutex> hold(mutex_);
      // The stretches before the one of iteration i - 1 are over.
      if (s - 2 > released_) {
        released_ = s - 2;
        changed_.notify_all();
      }
      changed_.wait(hold, [&] { return filledAs_[slot] == s || error_; });
      if (error_) return nullptr;
    } else if (filledAs_[slot] != s) {
      try {
        MakeReady(Draw(s));
      } catch (...) {
        error_ = std::current_exception();
        return nullptr;
      }
      filledAs_[slot] = s;
    }
    FeedStretch& st = slots_[slot];
    SetOut(st, i - st.first);
    return &st.draws[i - st.first];
  }

  bool Failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_ != nullptr;
  }
  [[noreturn]] void Rethrow() { std::rethrow_exception(error_); }

  // Leaves the run's stream where the walk left it: past the training's
  // draws, where the iterations' own draws would have left it.
  void Finish() {
    if (walk_ == &own_) run_ = own_;
  }

 private:
  // The most bytes of pages that a mapped source's stretch reads (see
  // StretchOf).
  static constexpr size_t kStretchBytes = size_t{128} << 20;
  // The pages that RowsInMemory looks at.
  static constexpr int kSampledPages = 64;
  // The fewest points a reader of a stretch's pages takes.
  static constexpr int kLeastRun = 16;

  // The bits that the indices below numPoints may set.
  static int BitsOfIndices(int numPoints) {
    int bits = 0;
    while (bits < 31 && (int64_t{1} << bits) < numPoints) ++bits;
    return bits;
  }

  // The iterations of a stretch: the source's, but for a mapped source
  // whose rows are mostly not in memory (RowsInMemory) no more than keep
  // the pages that a stretch's draws may read (each row's, its label's and
  // its weight's) within kStretchBytes, and at least 2. Those pages must
  // stay in memory until the solver has read them, however little memory
  // the process may use; the disk is kept busy by the readers of each
  // stretch, not by its length.
  static int StretchOf(const DataSource& source, const TrainingProblem<FeaturePoint>& p,
                       const RandomStream& stream) {
    if (!CanLookAhead(source, stream)) return 1;
    const int stretch = std::max(1, source.stretch);
    if (source.kind != SourceKind::Mapped || RowsInMemory(source)) return stretch;
    const size_t page = PageBytes();
    const size_t rowPages = (RowBytes(source) + page - 1) / page + 1 + (source.weighted ? 1 : 0);
    const size_t most = kStretchBytes / page / (rowPages * std::max(p.batchSize, 1));
    return static_cast<int>(std::min<size_t>(stretch, std::max<size_t>(2, most)));
  }

  // The bytes of a row of the source.
  static size_t RowBytes(const DataSource& source) {
    return sizeof(float) * static_cast<size_t>(source.dim - 1);
  }

  // Whether most of kSampledPages pages spread evenly over a mapped
  // source's rows are in memory (where the system cannot tell, they are
  // taken to be).
  static bool RowsInMemory(const DataSource& source) {
    const size_t page = PageBytes();
    const uintptr_t base = reinterpret_cast<uintptr_t>(source.rows) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(source.rows) +
                          RowBytes(source) * static_cast<size_t>(source.numPoints) - base +
                          page - 1) / page;
    std::vector<unsigned char> resident;
    int found = 0;
    for (int k = 0; k < kSampledPages; ++k) {
      const uintptr_t at = base + pages * k / kSampledPages * page;
      if (!ResidentPages(reinterpret_cast<const void*>(at), 1, resident)) return true;
      found += resident[0];
    }
    return 2 * found > kSampledPages;
  }

  // Whether the draws can be walked ahead: the stream can be copied.
  static bool CanLookAhead(const DataSource& source, const RandomStream& stream) {
    return stream.kind() != RandomKind::CLibrary && source.stretch > 1;
  }

  // The slot of stretch s.
  size_t SlotOf(int s) const { return static_cast<size_t>(s) % slots_.size(); }

  // Stops the helper threads, at the latest when the fetches they are in
  // return, and waits for them.
  void StopHelpers() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }

  // A helper thread: the next stretch that no helper has taken, once its
  // slot is free (the stretch that last held it is over) and no other
  // helper draws, drawn and then made ready while the others draw or make
  // theirs ready; until every stretch is taken, a stop is asked for or a
  // stretch failed.
  void FillAhead() {
    for (;;) {
      int s;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        auto over = [&] { return stop_ || error_ || taken_ == numStretches_; };
        changed_.wait(hold, [&] {
          return over() ||
                 (!drawing_ && taken_ <= released_ + static_cast<int>(slots_.size()));
        });
        if (over()) return;
        s = taken_++;
        drawing_ = true;
      }
      bool drawn = false;
      try {
        FeedStretch& st = Draw(s);
        drawn = true;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          drawing_ = false;
        }
        changed_.notify_all();
        MakeReady(st);
      } catch (...) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!error_) error_ = std::current_exception();
        if (!drawn) drawing_ = false;
        changed_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> hold(mutex_);
        filledAs_[SlotOf(s)] = s;
      }
      changed_.notify_all();
    }
  }

  // Draws stretch s, whose slot is free, and finds its points; returns its
  // slot.
  FeedStretch& Draw(int s) {
    FeedStretch& st = slots_[SlotOf(s)];
    st.first = 1 + s * stretch_;
    st.count = std::min(stretch_, p_.MaxIter - st.first + 1);
    for (int t = 0; t < st.count; ++t)
      DrawIteration(p_, st.first + t, *walk_, pointOrder_, st.draws[t]);
    if (source_.kind != SourceKind::Memory) FindPoints(st);
    return st;
  }

  // Makes the rows of the drawn stretch st ready: fetched or touched.
  void MakeReady(FeedStretch& st) {
    if (source_.kind == SourceKind::Remote) {
      Fetch(st);
    } else if (source_.kind == SourceKind::Mapped) {
      Touch(st);
    }
  }

  // The stretch's points in order, and where each draw's point stands
  // among them.
  void FindPoints(FeedStretch& st) {
    st.keys.clear();
    st.drawsBefore.resize(st.count);
    auto add = [&](const std::vector<int>& points) {
      for (int k : points)
        st.keys.push_back(static_cast<uint64_t>(k) << 32 | static_cast<uint32_t>(st.keys.size()));
    };
    for (int t = 0; t < st.count; ++t) {
      st.drawsBefore[t] = static_cast<int>(st.keys.size());
      add(st.draws[t].batch);
      if (TakesSamples(st.first + t)) add(st.draws[t].samplePoints);
    }
    SortByHighHalf(st.keys, st.room, pointBits_);
    st.indices.clear();
    st.places.resize(st.keys.size());
    for (uint64_t key : st.keys) {
      const int64_t point = static_cast<int64_t>(key >> 32);
      if (st.indices.empty() || st.indices.back() != point) st.indices.push_back(point);
      st.places[static_cast<uint32_t>(key)] = static_cast<int>(st.indices.size()) - 1;
    }
  }

  bool TakesSamples(int i) const { return i % 100 == 1 && p_.shape.numLeaves > 1; }

  // The stretch's rows from the callback, at most requestRows a call.
  void Fetch(FeedStretch& st) {
    const int n = static_cast<int>(st.indices.size());
    const size_t features = static_cast<size_t>(p_.dim - 1);
    st.rows.resize(n * features);
    st.labels.resize(n);
    st.weights.resize(source_.weighted ? n : 0);
    const int most = source_.requestRows > 0 ? source_.requestRows : std::max(n, 1);
    for (int at = 0; at < n; at += most) {
      const int count = std::min(most, n - at);
      source_.fetch(st.indices.data() + at, count, st.rows.data() + at * features,
                    st.labels.data() + at, source_.weighted ? st.weights.data() + at : nullptr);
    }
  }

  // An array of a mapped source, of bytes a point: the rows, the labels
  // and the weights.
  struct Touched {
    const char* base;
    size_t bytes;
  };
  std::vector<Touched> TouchedArrays() const {
    std::vector<Touched> arrays;
    const size_t rowBytes = RowBytes(source_);
    if (rowBytes > 0) arrays.push_back({reinterpret_cast<const char*>(source_.rows), rowBytes});
    arrays.push_back({reinterpret_cast<const char*>(source_.labels), sizeof(float)});
    if (source_.weighted)
      arrays.push_back({reinterpret_cast<const char*>(source_.weights), sizeof(float)});
    return arrays;
  }

  // The pages of the stretch's points in every array, read by
  // source_.readers threads side by side, each a run of the points (their
  // rows ascending, so its pages apart from the others'): the disk then
  // has many reads in hand at once, where one thread's would wait one
  // after the other, and the system's work of finding room for the pages
  // is shared. A reader that cannot be started leaves its run to this
  // thread.
  void Touch(const FeedStretch& st) {
    const int n = static_cast<int>(st.indices.size());
    const int readers = std::max(1, std::min(source_.readers, n / kLeastRun));
    if (static_cast<int>(resident_.size()) < readers) resident_.resize(readers);
    auto run = [&](int r) {
      const int64_t* first = st.indices.data() + static_cast<int64_t>(n) * r / readers;
      const int64_t* end = st.indices.data() + static_cast<int64_t>(n) * (r + 1) / readers;
      TouchRun(first, end, resident_[r]);
    };
    std::vector<std::thread> team;
    int started = 1;
    for (; started < readers; ++started) {
      try {
        team.emplace_back(run, started);
      } catch (const std::system_error&) {
        break;
      }
    }
    for (int r = started; r < readers; ++r) run(r);
    run(0);
    for (std::thread& t : team) t.join();
  }

  // The pages of points [first, end) (ascending) in every array that are
  // not in memory asked for, each run of neighbouring pages in one call
  // (one look at the pages of the points' span tells which: asking for a
  // page in memory costs a system call for nothing); then every point's
  // bytes read, so that the iterations find them in memory.
  void TouchRun(const int64_t* first, const int64_t* end, std::vector<unsigned char>& resident) const {
    if (first == end) return;
    const uintptr_t page = PageBytes();
    const std::vector<Touched> arrays = TouchedArrays();
    for (const Touched& t : arrays) {
      const uintptr_t from = reinterpret_cast<uintptr_t>(t.base + *first * t.bytes) / page * page;
      const uintptr_t to = reinterpret_cast<uintptr_t>(t.base + (end[-1] + 1) * t.bytes);
      const bool known = ResidentPages(reinterpret_cast<const void*>(from), to - from, resident);
      uintptr_t asked = from, askedEnd = from;  // the pages to ask for next
      auto ask = [&] {
        if (askedEnd > asked)
          WillNeedPages(reinterpret_cast<const void*>(asked), askedEnd - asked);
      };
      for (const int64_t* i = first; i < end; ++i) {
        const uintptr_t row = reinterpret_cast<uintptr_t>(t.base + *i * t.bytes);
        for (uintptr_t at = std::max(row / page * page, askedEnd); at < row + t.bytes; at += page) {
          if (known && resident[(at - from) / page]) continue;
          if (at != askedEnd) {
            ask();
            asked = at;
          }
          askedEnd = at + page;
        }
      }
      ask();
    }
    volatile char sink = 0;
    for (const Touched& t : arrays)
      for (const int64_t* i = first; i < end; ++i) {
        const char* row = t.base + *i * t.bytes;
        for (size_t at = 0; at < t.bytes; at += page) sink = sink + row[at];
        sink = sink + row[t.bytes - 1];
      }
  }

  // Iteration first + t's batch and samples by position, from the
  // stretch's rows.
  void SetOut(FeedStretch& st, int t) {
    Draws& d = st.draws[t];
    const int i = st.first + t;
    const int features = p_.dim - 1;
    const bool remote = source_.kind == SourceKind::Remote;
    // The row, label and weight (1 without weights) of the iteration's
    // draw j (its batch, then its samples), point k.
    const int* places = remote ? st.places.data() + st.drawsBefore[t] : nullptr;
    auto where = [&](int j, int k) {
      return static_cast<size_t>(remote ? places[j] : k);
    };
    const float* rows = remote ? st.rows.data() : source_.rows;
    const float* labels = remote ? st.labels.data() : source_.labels;
    const float* weights = !source_.weighted ? nullptr : remote ? st.weights.data() : source_.weights;
    for (int b = 0; b < p_.batchSize; ++b) {
      const size_t at = where(b, d.batch[b]);
      d.rows[b] = FeatureRow{rows + at * features};
      d.labels[b] = labels[at];
      // StepFactor's product, formed as it forms it.
      d.factors[b] = weights ? labels[at] * weights[at] : labels[at];
      d.bounds[b] = bounded_ ? static_cast<float>(PointBound(d.rows[b], p_.dim)) : HUGE_VALF;
    }
    if (TakesSamples(i))
      for (int s = 0; s < kSharpnessSamples; ++s)
        d.sampleRows[s] = FeatureRow{rows + where(p_.batchSize + s, d.samplePoints[s]) * features};
  }

  const DataSource& source_;
  const TrainingProblem<FeaturePoint>& p_;
  RandomStream& run_;
  RandomStream own_;
  const bool bounded_;
  const int stretch_, numStretches_;
  const int inFlight_;  // the stretches made ready at once
  RandomStream* walk_;
  std::vector<int> pointOrder_;
  const int pointBits_;  // the bits that a point's index may set
  std::vector<std::vector<unsigned char>> resident_;  // each reader's look at the pages
  // Stretch s in slots_[s % slots_.size()]; filledAs_[k]: the stretch whose
  // rows slot k holds ready, or -1.
  std::vector<FeedStretch> slots_;
  std::vector<int> filledAs_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int taken_ = 0;         // the stretches that helpers have taken
  bool drawing_ = false;  // whether a helper draws
  int released_ = -1;     // the stretches up to this one are over
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace
}  // namespace wyrl

#endif  // WYRL_ROW_FEED_H
