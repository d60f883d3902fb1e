// Parsing the lines of a text file on the cores: the file read in blocks,
// each cut at line ends into pieces that threads parse side by side, the
// results taken in file order. The core's readers of dense and sparse data
// files and of model files share it.
#ifndef WYRL_PARSE_LINES_H
#define WYRL_PARSE_LINES_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Files.h"
#include "LineReader.h"
#include "Threads.h"

namespace wyrl {

// White space as the C library's isspace has it in the "C" locale, without
// its locale lookup: what separates the fields of every text file the core
// reads.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits a line at runs of white space: Next gives the tokens in turn.
class Tokens {
 public:
  Tokens(const char* begin, const char* end) : p_(begin), end_(end) {}
  bool Next(const char*& begin, const char*& end) {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
    if (p_ == end_) return false;
    begin = p_;
    while (p_ < end_ && !IsSpace(*p_)) ++p_;
    end = p_;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// How a file is read: the block and piece sizes (a piece is the work of
// one thread at a time), and the thread policy. Tests make blocks and
// pieces small to cut files in many places; the results are the same for
// any plan.
struct ReadingPlan {
  size_t blockBytes = kBlockBytes;
  size_t pieceBytes = team::kReadPieceBytes;
  ThreadPolicy threads;
};

// Whole lines of a file, [begin, end): lines firstLine to firstLine +
// lines - 1.
struct LineSpan {
  const char* begin;
  const char* end;
  long firstLine;
  long lines;
};

// Calls take(line, length, number) for every line of the span in order,
// each line with its line end (the file's last line may have none); stops
// and returns false where take does.
template <typename Take>
bool ForEachLine(const LineSpan& span, Take take) {
  long number = span.firstLine;
  for (const char* p = span.begin; p < span.end; ++number) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', span.end - p));
    const char* next = newline ? newline + 1 : span.end;
    if (!take(p, static_cast<size_t>(next - p), number)) return false;
    p = next;
  }
  return true;
}

// Cuts a block of whole lines at line ends into pieces of about pieceBytes.
inline void CutIntoPieces(const char* begin, const char* end, size_t pieceBytes,
                          std::vector<LineSpan>& pieces) {
  pieces.clear();
  for (const char* p = begin; p < end;) {
    const char* cut = p + std::min(pieceBytes, static_cast<size_t>(end - p));
    const char* newline =
        cut < end ? static_cast<const char*>(std::memchr(cut, '\n', end - cut)) : nullptr;
    const char* pieceEnd = newline ? newline + 1 : end;
    pieces.push_back(LineSpan{p, pieceEnd, 0, 0});
    p = pieceEnd;
  }
}

// The lines of a span: its line ends, and a last line without one.
inline long CountLines(const LineSpan& span) {
  long lines = 0;
  for (const char* p = span.begin;
       (p = static_cast<const char*>(std::memchr(p, '\n', span.end - p))) != nullptr; ++p)
    ++lines;
  return lines + (span.end[-1] == '\n' ? 0 : 1);
}

#ifndef _WIN32
// Reads bytes of the file at offset into into as parts that the team of
// threads threads reads side by side, tasks of the calling thread's team:
// about four parts a thread, each at least pieceBytes. Returns what one
// read of them all would: the bytes up to the first part that the file's
// end cut short, or -1 with errno set where a part before failed.
inline int64_t ReadPartsOnTeam(int descriptor, int threads, size_t pieceBytes, char* into,
                               size_t bytes, int64_t offset) {
  const size_t partBytes = std::max(pieceBytes, bytes / (4 * static_cast<size_t>(threads)) + 1);
  const size_t parts = (bytes + partBytes - 1) / partBytes;
  std::vector<int64_t> got(parts, 0);
  std::vector<int> errors(parts, 0);
#pragma omp taskgroup
  {
    for (size_t k = 0; k < parts; ++k) {
#pragma omp task firstprivate(k) shared(got, errors)
      {
        const size_t first = k * partBytes;
        got[k] = ReadFileAt(descriptor, into + first, std::min(partBytes, bytes - first),
                            offset + static_cast<int64_t>(first));
        if (got[k] < 0) errors[k] = errno;
      }
    }
  }
  int64_t total = 0;
  for (size_t k = 0; k < parts; ++k) {
    if (got[k] < 0) {
      errno = errors[k];
      return -1;
    }
    total += got[k];
    if (static_cast<size_t>(got[k]) < std::min(partBytes, bytes - k * partBytes)) break;
  }
  return total;
}
#endif

// Parses the rest of the reader's file, the first line still to read being
// line firstLine, on the cores. The file is read a block at a time; each
// block is cut at line ends into pieces of about plan.pieceBytes, and its
// lines are counted. Then
//  - prepare(firstLine, lines, bytes), on the calling thread, makes room
//    for what the block's lines hold and returns the block's context, which
//    the block's pieces get;
//  - parse(const Context&, const LineSpan&, Piece&) parses the whole lines
//    of one piece into a Piece of its own, several pieces at once on
//    different threads, while the calling thread goes on with the blocks
//    before and after;
//  - take(Piece&) gets the block's pieces in file order and returns false
//    to stop the reading.
// Pieces are reused from block to block: parse starts each one afresh.
//
// The pieces are tasks that a thread takes when it is free. The calling
// thread queues a block's pieces before it waits for the block before, and
// reads the next block while the two are parsed, so it waits only for
// pieces that had a whole block's time to finish. The bytes of a regular
// file after its first block are read by the team too (ReadPartsOnTeam):
// each of the reader's reads of a block is cut into parts of a fraction of
// a millisecond each, tasks that the free threads and the calling thread
// take, so that no thread copies the whole file, and the calling thread
// waits at most for the parts already taken when it has done the rest. The
// first block is read by a thread of its own while the calling thread
// starts the team (or before, by the calling thread, where no team starts
// or no thread can be had), so that the reading never waits for a thread
// still starting and the first read and the team's start overlap. What
// parse throws (an allocation failure) is thrown here when its piece's turn comes, so that
// an error that take finds earlier in the file comes first, as in a reading
// line after line. The results are the same for any number of threads.
// Returns false where take stopped, or where the file could not be read
// (reader.failed()).
template <typename Piece, typename Prepare, typename Parse, typename Take>
bool ParseLines(LineReader& reader, long firstLine, const ReadingPlan& plan, Prepare prepare,
                Parse parse, Take take) {
  using Context = decltype(prepare(0L, 0L, size_t(0)));
  const size_t pieceBytes = std::max<size_t>(plan.pieceBytes, 1);
  // Two blocks at a time: the one being parsed and the one before it, or
  // the one after it being read and counted. Block k uses set k % 2.
  std::vector<LineSpan> spans[2];
  std::vector<Piece> pieces[2];
  std::vector<std::exception_ptr> failures[2];
  Context contexts[2] = {Context(), Context()};
  int parsed[2] = {0, 0};  // what the parse tasks of a set depend on
  int counted = 0;         // what the count tasks depend on
  std::exception_ptr failure;  // of the calling thread
  bool stopped = false;
  const char* begin = nullptr;
  const char* end = nullptr;
  // The first blocks are small, so that the threads start soon, and the
  // blocks grow to the reader's size.
  size_t nextBytes = std::max(pieceBytes, plan.blockBytes / 16);
  // As many threads as the file's pieces keep busy (a pipe, of unknown
  // size, is taken for a large file), at most what the settings allow.
  const int64_t size = FileSize(reader.file());
  const double work = size >= 0 ? static_cast<double>(size) : 1e12;
  const int threads = PiecesTeam(work, static_cast<double>(pieceBytes),
                                 static_cast<int>(std::min(work / static_cast<double>(pieceBytes), 1e6)) + 1,
                                 plan.threads);
  bool firstRead = false;
  std::exception_ptr firstFailure;
  auto readFirst = [&]() noexcept {
    try {
      firstRead = reader.NextBlock(begin, end, nextBytes);
    } catch (...) {
      firstFailure = std::current_exception();
    }
  };
  std::thread beside;
  if (threads > 1) {
    try {
      beside = std::thread(readFirst);
    } catch (const std::system_error&) {
    }
  }
  if (!beside.joinable()) {
    readFirst();
    if (firstFailure) std::rethrow_exception(firstFailure);
    if (!firstRead) return !reader.failed();
  }
  // Joined however the reading ends.
  struct JoinAtEnd {
    std::thread& thread;
    ~JoinAtEnd() {
      if (thread.joinable()) thread.join();
    }
  } joinAtEnd{beside};
  auto count = [&](std::vector<LineSpan>& block) {
    for (LineSpan& s : block) {
      LineSpan* span = &s;
#pragma omp task firstprivate(span) depend(in : counted)
      span->lines = CountLines(*span);
    }
  };
  // Takes the pieces of a parsed set in order; false once the reading stops.
  auto takeSet = [&](int set) {
#pragma omp taskwait depend(inout : parsed[set])
    const int n = static_cast<int>(spans[set].size());
    for (int k = 0; k < n && !stopped; ++k) {
      if (failures[set][k]) std::rethrow_exception(failures[set][k]);
      stopped = !take(pieces[set][k]);
    }
    return !stopped;
  };
#pragma omp parallel num_threads(threads) if (threads > 1)
#pragma omp master
  {
    try {
      if (beside.joinable()) beside.join();
      if (firstFailure) std::rethrow_exception(firstFailure);
      if (firstRead) CutIntoPieces(begin, end, pieceBytes, spans[0]);
#ifndef _WIN32
      // A regular file read by a team: after the first block, the team's
      // threads read the parts of each block at their offsets. A pipe, and
      // every file on Windows, is read by this thread alone.
      if (firstRead && size >= 0 && threads > 1)
        reader.ReadWith([descriptor = fileno(reader.file()), threads, pieceBytes](
                            char* into, size_t bytes, int64_t offset) {
          return ReadPartsOnTeam(descriptor, threads, pieceBytes, into, bytes, offset);
        });
#endif
      long nextLine = firstLine;
      if (firstRead) count(spans[0]);
      for (long block = 0; firstRead; ++block) {
        const int set = static_cast<int>(block % 2), before = 1 - set;
        // The lines of this block are counted (the master helps), then its
        // pieces are numbered, prepared for and queued.
#pragma omp taskwait depend(inout : counted)
        std::vector<LineSpan>& s = spans[set];
        const long blockFirst = nextLine;
        for (LineSpan& span : s) {
          span.firstLine = nextLine;
          nextLine += span.lines;
        }
        contexts[set] = prepare(blockFirst, nextLine - blockFirst,
                                static_cast<size_t>(s.back().end - s.front().begin));
        const int n = static_cast<int>(s.size());
        if (static_cast<int>(pieces[set].size()) < n) pieces[set].resize(n);
        failures[set].assign(n, nullptr);
        for (int k = 0; k < n; ++k) {
#pragma omp task firstprivate(k, set) depend(in : parsed[set]) \
    shared(spans, pieces, failures, contexts, parse)
          {
            try {
              parse(static_cast<const Context&>(contexts[set]),
                    static_cast<const LineSpan&>(spans[set][k]), pieces[set][k]);
            } catch (...) {
              failures[set][k] = std::current_exception();
            }
          }
        }
        // The block before is taken, and its text is no longer needed: the
        // next block is read in its place and counted.
        if (block > 0 && !takeSet(before)) break;
        nextBytes *= 2;
        if (!reader.NextBlock(begin, end, nextBytes)) {
          takeSet(set);
          break;
        }
        CutIntoPieces(begin, end, pieceBytes, spans[before]);
        count(spans[before]);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  reader.ReadWith(LineReader::ReadAt());
  if (failure) std::rethrow_exception(failure);
  return !stopped && !reader.failed();
}

// For a reading whose pieces need no room made before them.
inline int NothingToPrepare(long, long, size_t) { return 0; }

}  // namespace wyrl

#endif  // WYRL_PARSE_LINES_H
