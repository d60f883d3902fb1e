// Text output at the speed of the cores: numbers formatted by
// std::to_chars into exactly the characters of the C library's formatted
// output, and files written by formatting pieces of them on the cores, each
// into a buffer of its own, and writing the buffers in order.
#ifndef WYRL_TEXT_OUTPUT_H
#define WYRL_TEXT_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "ThreadPolicy.h"

namespace wyrl {

// Room that one formatted number needs: the digits of the largest double
// in fixed notation and more.
const int kFormattedSize = 400;

// Writes value at out as printf's "%f" does (six decimals: 0.500000,
// -0.000000, inf, -nan) and returns the end of the text. The float variant
// is the same text, found faster.
char* FormatFixed(char* out, double value);
char* FormatFixed(char* out, float value);

// Writes value at out as an output stream's default insertion does (six
// significant digits in the shorter of fixed and exponent notation, as
// printf's "%g": 0.5, 1e-05, 2e+06) and returns the end of the text.
char* FormatGeneral(char* out, double value);

// Appends the text of items first .. last - 1 to out.
using FormatItems = std::function<void(int64_t first, int64_t last, std::string& out)>;

// Writes the text of items 0 .. count - 1 to file in order. The items are
// formatted a piece of itemsPerPiece at a time, several pieces at once on
// the cores, each piece into a buffer of its own, and the buffers written
// in order; the memory it takes is a few pieces per thread, however many
// items there are. The bytes are the same for any number of threads: the
// policy bounds them (its mode does not matter here: the team is planned
// from the pieces alone).
// Returns false where a write failed (errno tells why); what format throws
// is thrown here.
bool WriteItems(std::FILE* file, int64_t count, int64_t itemsPerPiece, const FormatItems& format,
                const ThreadPolicy& threads = ThreadPolicy());

// Writes one line a point, "%f %d": the score, then the predicted label, 1
// for a score above 0 and -1 otherwise (0 and NaN included); the output
// file of a model's scores. Returns false where a write failed.
bool WriteScoreLines(std::FILE* file, const float* scores, int64_t count,
                     const ThreadPolicy& threads = ThreadPolicy());

}  // namespace wyrl

#endif  // WYRL_TEXT_OUTPUT_H
