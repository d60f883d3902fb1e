// Numbers formatted as the C library formats them, and files written in
// pieces formatted on the cores.
#include "TextOutput.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <exception>
#include <vector>

#include "Threads.h"

namespace wyrl {

// std::to_chars with a format and a precision gives what printf gives for
// that conversion and precision in the "C" locale, so every value keeps
// the characters of the files written before.
char* FormatFixed(char* out, double value) {
  return std::to_chars(out, out + kFormattedSize, value, std::chars_format::fixed, 6).ptr;
}

char* FormatFixed(char* out, float value) {
  // A float times 10^6 is exact in double (its 24 bits times the 14 of
  // 15625, and a power of two), so its six decimals are that product
  // rounded to a whole number, halfway cases to even, as printf rounds.
  const double scaled = std::fabs(static_cast<double>(value) * 1e6);
  if (!(scaled < 1e15)) return FormatFixed(out, static_cast<double>(value));  // large, inf, NaN
  uint64_t units = static_cast<uint64_t>(scaled);     // the whole part
  const double rest = scaled - static_cast<double>(units);  // exact below 2^53
  if (rest > 0.5 || (rest == 0.5 && units % 2 == 1)) ++units;
  if (std::signbit(value)) *out++ = '-';
  out = std::to_chars(out, out + 20, units / 1000000).ptr;
  *out++ = '.';
  uint64_t decimals = units % 1000000;
  for (int k = 5; k >= 0; --k) {
    out[k] = static_cast<char>('0' + decimals % 10);
    decimals /= 10;
  }
  return out + 6;
}

char* FormatGeneral(char* out, double value) {
  return std::to_chars(out, out + kFormattedSize, value, std::chars_format::general, 6).ptr;
}

bool WriteItems(std::FILE* file, int64_t count, int64_t itemsPerPiece, const FormatItems& format,
                const ThreadPolicy& policy) {
  itemsPerPiece = std::max<int64_t>(itemsPerPiece, 1);
  const int64_t pieces = (count + itemsPerPiece - 1) / itemsPerPiece;
  const int threads = PiecesTeam(static_cast<double>(count), static_cast<double>(itemsPerPiece),
                                 static_cast<int>(std::min<int64_t>(pieces, INT_MAX)), policy);
  // A few pieces per thread at a time, a round, and two rounds at once:
  // the memory stays bounded, and the calling thread queues the next round
  // before it waits for this one, so it waits only for pieces that had a
  // round's time to finish, never for a thread that other work on the
  // machine keeps from running.
  const int perRound = threads == 1 ? 1 : 4 * threads;
  const int64_t rounds = (pieces + perRound - 1) / perRound;
  std::vector<std::string> buffers[2] = {std::vector<std::string>(perRound),
                                         std::vector<std::string>(perRound)};
  std::vector<std::exception_ptr> failures[2] = {std::vector<std::exception_ptr>(perRound),
                                                 std::vector<std::exception_ptr>(perRound)};
  int formatted[2] = {0, 0};  // what the tasks of a set depend on
  std::exception_ptr failure;
  bool written = true;
  auto queue = [&](int64_t round, int set) {
    const int64_t firstPiece = round * perRound;
    const int n = static_cast<int>(std::min<int64_t>(perRound, pieces - firstPiece));
    for (int k = 0; k < n; ++k) {
#pragma omp task firstprivate(k, set, firstPiece) depend(in : formatted[set]) \
    shared(buffers, failures, format)
      {
        const int64_t first = (firstPiece + k) * itemsPerPiece;
        buffers[set][k].clear();
        try {
          format(first, std::min(count, first + itemsPerPiece), buffers[set][k]);
        } catch (...) {
          failures[set][k] = std::current_exception();
        }
      }
    }
  };
#pragma omp parallel num_threads(threads) if (threads > 1)
#pragma omp master
  {
    if (rounds > 0) queue(0, 0);
    for (int64_t round = 0; round < rounds && written && !failure; ++round) {
      const int set = static_cast<int>(round % 2);
      if (round + 1 < rounds) queue(round + 1, 1 - set);
#pragma omp taskwait depend(inout : formatted[set])
      const int n = static_cast<int>(std::min<int64_t>(perRound, pieces - round * perRound));
      for (int k = 0; k < n && written && !failure; ++k) {
        failure = failures[set][k];
        const std::string& text = buffers[set][k];
        if (!failure) written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  return written;
}

bool WriteScoreLines(std::FILE* file, const float* scores, int64_t count,
                     const ThreadPolicy& threads) {
  const FormatItems formatLines = [scores](int64_t first, int64_t last, std::string& out) {
    char text[kFormattedSize + 4];
    for (int64_t i = first; i < last; ++i) {
      char* end = FormatFixed(text, scores[i]);
      const bool positive = scores[i] > 0;
      const char* label = positive ? " 1\n" : " -1\n";
      end = std::copy(label, label + (positive ? 3 : 4), end);
      out.append(text, end);
    }
  };
  return WriteItems(file, count, team::kLinesPerPiece, formatLines, threads);
}

}  // namespace wyrl
