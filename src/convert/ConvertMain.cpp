// WYRLConvert: turns a file of the sparse "label index:value ..." text format
// into the text data format that WYRLTrain and WYRLPredict read.
//
// Indices are 1-based and increase along a line; features that a line does
// not name are 0. Comments after '#' and "qid:" fields are ignored. The
// dimension is the largest index in the file, or the value of -d so that a
// training and a test file agree. Two distinct labels map to -1 (the smaller)
// and +1 (the larger); -c LABEL makes that label +1 and every other -1.
// Every value is written in the fewest digits that read back, as the data
// reader reads them, to the same single-precision number.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>


#include "AtomicFile.h"
#include "Console.h"
#include "LineReader.h"
#include "Utils.h"

using namespace wyrl;

namespace {

void PrintUsage() {
  std::cout << "WYRLConvert [Options] SparseFile OutputFile" << std::endl
            << std::endl
            << "Converts a file of lines \"label index:value index:value ...\" (indices from 1, "
               "increasing along each line) into the data file format of WYRLTrain and "
               "WYRLPredict. Features missing from a line are 0; comments after # and qid: "
               "fields are ignored."
            << std::endl
            << std::endl
            << "Options:" << std::endl
            << "-d   : [Optional: default the largest index in SparseFile] Number of features, so "
               "that a training and a test file agree; a larger index is an error."
            << std::endl
            << "-c   : [Optional] A label to map to +1, every other label to -1. Without it the "
               "file must hold at most two labels: the smaller maps to -1, the larger to +1."
            << std::endl
            << "-h   : Print this text." << std::endl;
}

[[noreturn]] void Fail(int status, const std::string& message) {
  std::cout << message << std::endl;
  std::exit(status);
}

// A whole word read as the data reader reads numbers; false for anything
// else, and for values that are not finite.
bool ParseReal(const char* begin, const char* end, double& value) {
  if (begin == end) return false;
  const char* p = begin;
  if (*p == '+') ++p;
  if (p < end && *p == '+') return false;
  const std::from_chars_result r = std::from_chars(p, end, value);
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Below the smallest double or beyond the largest: the C library knows
    // the correctly rounded zero, denormal or infinity.
    value = std::strtod(std::string(begin, end).c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return false;
  }
  return std::isfinite(value);
}

// Reads text as the data reader does: a double, rounded to single precision.
float ReadBack(const char* text) { return static_cast<float>(std::strtod(text, nullptr)); }

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The fewest digits that read back to value, or nine significant digits,
// which always do.
void FormatValue(float value, std::string& out) {
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
  *r.ptr = '\0';
  if (!SameFloat(ReadBack(text), value)) std::snprintf(text, sizeof text, "%.9g", value);
  out += text;
}

struct Options {
  std::string input, output;
  bool dimGiven = false;
  int dim = 0;
  bool classGiven = false;
  double positiveClass = 0;
};

Options ParseCommandLine(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage();
    std::exit(1);
  }
  Options options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      PrintUsage();
      std::exit(0);
    }
    if (word != "-d" && word != "-c")
      Fail(1, "Unknown option " + word + " (WYRLConvert -h lists the options).");
    if (i + 1 >= argc) Fail(1, "Option " + word + " needs a value.");
    const char* value = argv[i + 1];
    if (word == "-d") {
      char* end = nullptr;
      errno = 0;
      const long dim = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || errno == ERANGE || dim < 0 ||
          dim > std::numeric_limits<int>::max() - 1)
        Fail(1, std::string("Option -d must be a number of features (0 or more), not \"") +
                    value + "\".");
      options.dimGiven = true;
      options.dim = static_cast<int>(dim);
    } else {
      if (!ParseReal(value, value + std::strlen(value), options.positiveClass))
        Fail(1, std::string("Option -c must be a label (a number), not \"") + value + "\".");
      options.classGiven = true;
    }
  }
  if (argc - i != 2)
    Fail(1, "Give SparseFile and OutputFile after the options (WYRLConvert -h shows the usage).");
  options.input = argv[i];
  options.output = argv[i + 1];
  return options;
}

// The points of the sparse file: label and features in the order read.
struct SparseSet {
  std::vector<double> labels;
  std::vector<size_t> starts;  // point i's features are starts[i] .. starts[i+1]-1
  std::vector<int> indices;    // 1-based
  std::vector<float> values;
  int largestIndex = 0;
  // Distinct labels, each with the text of its first appearance.
  std::vector<double> distinct;
  std::vector<std::string> distinctText;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

class LineError {
 public:
  LineError(const std::string& file, long line) : prefix_("Error in " + file + " at line " + std::to_string(line) + ": ") {}
  [[noreturn]] void operator()(const std::string& problem) const { Fail(1, prefix_ + problem); }

 private:
  std::string prefix_;
};

void ParseLine(const char* line, size_t length, const LineError& error, const Options& options,
               SparseSet& set) {
  const char* end = line + length;
  const char* hash = static_cast<const char*>(std::memchr(line, '#', length));
  if (hash) end = hash;
  const char* p = line;
  bool first = true;
  int previous = 0;
  while (p < end) {
    while (p < end && IsBlank(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !IsBlank(*p)) ++p;
    const std::string_view token(start, static_cast<size_t>(p - start));
    if (first) {
      first = false;
      double label = 0;
      if (token.find(':') != std::string_view::npos)
        error("the line begins with " + Quoted(token) + " where the label is expected");
      if (!ParseReal(start, p, label)) error("the label " + Quoted(token) + " is not a number");
      set.labels.push_back(label);
      set.starts.push_back(set.indices.size());
      bool known = false;
      for (double d : set.distinct) known = known || d == label;
      if (!known) {
        set.distinct.push_back(label);
        set.distinctText.push_back(std::string(token));
      }
      continue;
    }
    if (token.compare(0, 4, "qid:") == 0) continue;
    const size_t colon = token.find(':');
    if (colon == std::string_view::npos)
      error(Quoted(token) + " has no colon (index:value expected)");
    const std::string_view indexText = token.substr(0, colon);
    int index = 0;
    const std::from_chars_result r =
        std::from_chars(indexText.data(), indexText.data() + indexText.size(), index);
    if (indexText.empty() || r.ec != std::errc() || r.ptr != indexText.data() + indexText.size())
      error("the index in " + Quoted(token) + " is not a whole number");
    if (index < 1) error("the index in " + Quoted(token) + " is below 1 (indices start at 1)");
    if (index == previous) error("index " + std::to_string(index) + " appears twice");
    if (index < previous)
      error("index " + std::to_string(index) + " after index " + std::to_string(previous) +
            ": indices must increase along a line");
    if (options.dimGiven && index > options.dim)
      error("index " + std::to_string(index) + " is above the " + std::to_string(options.dim) +
            " features given by -d");
    double value = 0;
    if (!ParseReal(start + colon + 1, p, value))
      error("the value in " + Quoted(token) + " is not a finite number");
    const float single = static_cast<float>(value);
    if (!std::isfinite(single)) error("the value in " + Quoted(token) + " is beyond single precision");
    previous = index;
    set.indices.push_back(index);
    set.values.push_back(single);
    if (index > set.largestIndex) set.largestIndex = index;
  }
}

SparseSet ReadSparse(const Options& options) {
  // A folder opens on Linux and fails at the first read, while Windows
  // refuses to open one: either way it is told as the read error it is.
  std::error_code ignored;
  if (std::filesystem::is_directory(options.input, ignored))
    Fail(kExitFileError, "Error in reading file: " + options.input + " (" + std::strerror(EISDIR) + ")");
  // Bytes as they are, as the data reader reads them.
  std::FILE* file = std::fopen(options.input.c_str(), "rb");
  if (!file)
    Fail(kExitFileError, "Error in opening file: " + options.input + " (" + std::strerror(errno) + ")");
  SparseSet set;
  bool failed;
  int readError;
  {
    LineReader lines(file);
    long number = 0;
    const char* line;
    size_t length;
    while (lines.Next(line, length)) {
      ++number;
      ParseLine(line, length, LineError(options.input, number), options, set);
    }
    failed = lines.failed();
    readError = errno;
  }
  if (failed)
    Fail(kExitFileError, "Error in reading file: " + options.input + " (" + std::strerror(readError) + ")");
  set.starts.push_back(set.indices.size());
  return set;
}

// The label that each read label becomes, and a line describing the mapping.
struct LabelMap {
  double negative, positive;  // read labels that map to -1 and +1 (two-label case)
  bool oneAgainstRest;
  double positiveClass;
  float Map(double label) const {
    if (oneAgainstRest) return label == positiveClass ? 1.0f : -1.0f;
    return label == positive ? 1.0f : -1.0f;
  }
};

LabelMap MapLabels(const Options& options, const SparseSet& set, std::string& description) {
  LabelMap map{0, 0, options.classGiven, options.positiveClass};
  if (options.classGiven) {
    std::string text;
    FormatValue(static_cast<float>(options.positiveClass), text);
    description = text + " -> +1, every other label -> -1";
    return map;
  }
  const std::vector<double>& d = set.distinct;
  if (d.size() > 2) {
    std::string names;
    const size_t shown = std::min<size_t>(d.size(), 10);
    for (size_t i = 0; i < shown; ++i) names += (i ? ", " : "") + set.distinctText[i];
    if (shown < d.size()) names += ", ... (" + std::to_string(d.size()) + " labels)";
    Fail(1, "More than two labels in " + options.input + ": " + names +
                "; use -c LABEL to take one label against the rest.");
  }
  if (d.size() == 1 && d[0] != 1.0 && d[0] != -1.0)
    Fail(1, "Only one label in " + options.input + ": " + set.distinctText[0] +
                "; use -c LABEL to say which label is +1.");
  if (d.size() == 2) {
    const size_t low = d[0] < d[1] ? 0 : 1;
    map.negative = d[low];
    map.positive = d[1 - low];
    description = set.distinctText[low] + " -> -1, " + set.distinctText[1 - low] + " -> +1";
  } else if (d.size() == 1) {
    map.positive = 1.0;  // a lone -1 or +1 stays as it is
    map.negative = -1.0;
    description = set.distinctText[0] + " -> " + (d[0] > 0 ? "+1" : "-1");
  } else {
    description = "none";
  }
  return map;
}

// Written whole or not at all, so that a failure leaves no partial file and
// an existing output untouched.
void WriteDense(const Options& options, const SparseSet& set, const LabelMap& map, int dim) {
  AtomicFile out(&ProgramTemporaries());
  if (const int error = out.Open(options.output))
    Fail(kExitFileError, WriteErrorLine("Error in creating file: ", options.output, error));
  std::FILE* file = out.file();
  const size_t numPoints = set.labels.size();
  bool ok = std::fprintf(file, "%zu %d\n", numPoints, dim) > 0;
  std::string line;
  for (size_t i = 0; i < numPoints && ok; ++i) {
    line.clear();
    line += map.Map(set.labels[i]) > 0 ? "1" : "-1";
    size_t k = set.starts[i];
    for (int j = 1; j <= dim; ++j) {
      line += ' ';
      if (k < set.starts[i + 1] && set.indices[k] == j)
        FormatValue(set.values[k++], line);
      else
        line += '0';
    }
    line += '\n';
    ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  }
  int error = ok ? out.Finish() : (errno ? errno : EIO);
  if (!error) error = out.Commit();
  if (error) Fail(kExitFileError, WriteErrorLine("Error in writing file: ", options.output, error));
}

}  // namespace

int main(int argc, char** argv) {
  RemoveTemporariesOnSignals();
  const Options options = ParseCommandLine(argc, argv);
  try {
    const SparseSet set = ReadSparse(options);
    const int dim = options.dimGiven ? options.dim : set.largestIndex;
    std::string description;
    const LabelMap map = MapLabels(options, set, description);
    if (static_cast<int64_t>(set.labels.size()) > std::numeric_limits<int>::max() - 1)
      Fail(1, "Too many points in " + options.input + " for 32-bit counts.");
    WriteDense(options, set, map, dim);
    std::cout << "Converted " << options.input << " to " << options.output << std::endl
              << "Points : " << set.labels.size() << std::endl
              << "Features : " << dim << std::endl
              << "Labels : " << description << std::endl;
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while converting " << options.input << std::endl;
    return kExitOutOfMemory;
  }
  return 0;
}
