// WYRLConvert: turns a file of the sparse "label index:value ..." text format
// into the text data format that WYRLTrain and WYRLPredict read, or a data
// file of either format into .npy files (NpyOutput.h).
//
// Indices are 1-based and increase along a line; features that a line does
// not name are 0. Comments after '#' and "qid:" fields are ignored. The
// dimension is the largest index in the file, or the value of -d so that a
// training and a test file agree. Two distinct labels map to -1 (the smaller)
// and +1 (the larger); -c LABEL makes that label +1 and every other -1.
// Every value is written in the fewest digits that read back, as the data
// reader reads them, to the same single-precision number. The sparse file
// is read by the core's reader of the format, the one that WYRLTrain,
// WYRLTune and WYRLPredict read sparse files with.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "CSource.h"
#include "Console.h"
#include "DataText.h"
#include "NpyFile.h"
#include "NpyOutput.h"
#include "ModelSet.h"
#include "SparseText.h"
#include "Status.h"
#include "TextOutput.h"

using namespace wyrl;

namespace {

void PrintUsage() {
  std::cout << "WYRLConvert [Options] SparseFile OutputFile" << std::endl
            << "WYRLConvert -C PREFIX [-N numModels] ModelFile OutputFile.c" << std::endl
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
            << "-C   : Write in place of a data file one self-contained C99 source file that "
               "scores as WYRLPredict ModelFile does, its functions PREFIX_score, PREFIX_predict, "
               "PREFIX_score_many, ... (see its first lines)."
            << std::endl
            << "-N   : [Optional with -C: default 1] Number of models of the set to average, as "
               "WYRLPredict -N numModels -E 1 does."
            << std::endl
            << "-h   : Print this text." << std::endl
            << std::endl
            << "An OutputFile ending in .npy (OUT.npy) is written as NumPy's .npy files instead: "
               "OUT.npy the float32 rows of features (points, features), C order, and "
               "OUT.labels.npy beside it the float32 labels (points,), which WYRLTrain, WYRLTune "
               "and WYRLPredict map where they lie. SparseFile may then be a dense data file too, "
               "its format told by its content as WYRLTrain tells it. The labels are kept as "
               "read, or with -c mapped to +1 and -1 (compared in single precision). The file is "
               "read line by line and the rows written as they come, in memory bounded by a "
               "line; a sparse file without -d is read twice, first for its largest index, so "
               "a pipe needs -d. Both files are written whole or not at all."
            << std::endl;
}

// Reads text as the data reader does: a double, rounded to single precision.
float ReadBack(const char* text) {
  double value = 0.0;
  ParseNumber(text, text + std::strlen(text), value);
  return static_cast<float>(value);
}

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
  std::string classText;  // -c as given
  std::string prefix;     // -C: a C scorer of the set at input, its names' prefix
  int numModels = 0;      // -N, 0 when not given
};

Options ParseCommandLine(int argc, char** argv) {
  Options options;
  const int i = WalkOptions(argc, argv, "WYRLConvert", PrintUsage, {"-d", "-c", "-C", "-N"},
                            [&](const std::string& word, const char* value) {
    if (word == "-C") {
      if (!IsCPrefix(value))
        Reject(std::string("Option -C must be a C name (letters, digits and _, not a digit "
                           "first), not \"") + value + "\".");
      options.prefix = value;
    } else if (word == "-N") {
      if (!ParseWholeInteger(value, options.numModels) || options.numModels < 1)
        Reject(std::string("Option -N must be a number of models from 1, not \"") + value +
               "\".");
    } else if (word == "-d") {
      options.dimGiven = true;
      options.dim = FeatureCountOption(value);
    } else {
      if (!ParseNumber(value, value + std::strlen(value), options.positiveClass) ||
          !std::isfinite(options.positiveClass))
        Reject(std::string("Option -c must be a label (a number), not \"") + value + "\".");
      options.classGiven = true;
      options.classText = value;
    }
  });
  if (options.prefix.empty() && options.numModels)
    Reject("Option -N goes with -C.");
  if (!options.prefix.empty() && (options.dimGiven || options.classGiven))
    Reject("Options -d and -c convert data files; they do not go with -C.");
  if (argc - i != 2)
    Reject(options.prefix.empty()
               ? "Give SparseFile and OutputFile after the options (WYRLConvert -h shows the usage)."
               : "Give ModelFile and OutputFile.c after the options (WYRLConvert -h shows the "
                 "usage).");
  options.input = argv[i];
  options.output = argv[i + 1];
  return options;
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

// The first ten of a file's labels as written, and how many there are.
std::string LabelList(const std::vector<LabelSeen>& labels) {
  if (labels.empty()) return "none (it holds no point)";
  std::string names;
  const size_t shown = std::min<size_t>(labels.size(), 10);
  for (size_t i = 0; i < shown; ++i) names += (i ? ", " : "") + labels[i].text;
  if (shown < labels.size()) names += ", ... (" + std::to_string(labels.size()) + " labels)";
  return names;
}

LabelMap MapLabels(const Options& options, const SparseText& set, std::string& description) {
  LabelMap map{0, 0, options.classGiven, options.positiveClass};
  if (options.classGiven) {
    const auto held = [&](const LabelSeen& seen) { return seen.value == options.positiveClass; };
    if (std::none_of(set.distinct.begin(), set.distinct.end(), held))
      Reject("The label " + options.classText + " given by -c is not in " + options.input +
                  ", whose labels are: " + LabelList(set.distinct) + ".");
    std::string text;
    FormatValue(static_cast<float>(options.positiveClass), text);
    description = text + " -> +1, every other label -> -1";
    return map;
  }
  const std::vector<LabelSeen>& d = set.distinct;
  if (d.size() > 2) {
    Reject("More than two labels in " + options.input + ": " + LabelList(d) +
                "; use -c LABEL to take one label against the rest.");
  }
  if (d.size() == 1 && d[0].value != 1.0 && d[0].value != -1.0)
    Reject("Only one label in " + options.input + ": " + d[0].text +
                "; use -c LABEL to say which label is +1.");
  if (d.size() == 2) {
    const size_t low = d[0].value < d[1].value ? 0 : 1;
    map.negative = d[low].value;
    map.positive = d[1 - low].value;
    description = d[low].text + " -> -1, " + d[1 - low].text + " -> +1";
  } else if (d.size() == 1) {
    map.positive = 1.0;  // a lone -1 or +1 stays as it is
    map.negative = -1.0;
    description = d[0].text + " -> " + (d[0].value > 0 ? "+1" : "-1");
  } else {
    description = "none";
  }
  return map;
}

// Written whole or not at all, so that a failure leaves no partial file and
// an existing output untouched. A line goes out in pieces: a point of
// billions of features is a file of gigabytes, not a line held in memory.
// Values and labels of the output that a thread formats at a time.
const int64_t kTokensPerPiece = 16384;

void WriteDense(const Options& options, const SparseText& set, const LabelMap& map, int dim) {
  const size_t numPoints = set.labels.size();
  // The lines are written a piece of tokens at a time (a label, or a value
  // with the space before it), pieces formatted on the cores, so that a
  // line of many features is formatted in pieces too.
  const int64_t perLine = static_cast<int64_t>(dim) + 1;
  const FormatItems formatTokens = [&](int64_t first, int64_t last, std::string& text) {
    size_t i = static_cast<size_t>(first / perLine);
    int64_t j = first % perLine;  // 0: the label, j: feature j - 1
    // The point's first entry at or after the piece's first feature.
    size_t k = j == 0 ? set.starts[i]
                      : static_cast<size_t>(
                            std::lower_bound(set.indices.begin() + set.starts[i],
                                             set.indices.begin() + set.starts[i + 1], j - 1) -
                            set.indices.begin());
    for (int64_t t = first; t < last; ++t) {
      if (j == 0) {
        text += map.Map(set.labels[i]) > 0 ? "1" : "-1";
      } else {
        text += ' ';
        if (k < set.starts[i + 1] && set.indices[k] == j - 1)
          FormatValue(set.values[k++], text);
        else
          text += '0';
      }
      if (j == dim) {
        text += '\n';
        j = 0;
        k = set.starts[++i];
      } else {
        ++j;
      }
    }
  };
  const auto write = [&](std::FILE* file) {
    return std::fprintf(file, "%zu %d\n", numPoints, dim) > 0 &&
           WriteItems(file, static_cast<int64_t>(numPoints) * perLine, kTokensPerPiece,
                      formatTokens, kProgramThreads);
  };
  EndOnFailure(WriteFileWhole(options.output, write,
                              WriteWords{"Error in creating file: ", "Error in writing file: "},
                              &ProgramTemporaries()));
}

// The C scorer of the model set at options.input (-C), written whole.
void WriteCScorer(const Options& options) {
  ScorerSet set;
  EndOnFailure(ReadScorerSet(options.input, std::max(options.numModels, 1), set));
  for (const std::string& name : ModelSetFileNames(
           options.input, static_cast<int>(set.classes.size()), std::max(options.numModels, 1)))
    if (SameFile(options.output, name))
      Reject("Refusing to write " + options.output + ": it is " + name + " of the set.");
  const std::string text = CSourceText(set, options.prefix);
  EndOnFailure(WriteFileWhole(
      options.output,
      [&](std::FILE* file) { return std::fwrite(text.data(), 1, text.size(), file) == text.size(); },
      WriteWords{"Error in creating file: ", "Error in writing file: "}, &ProgramTemporaries()));
  std::cout << "Wrote " << options.output << " from " << options.input << std::endl
            << "Functions : " << options.prefix << "_score, " << options.prefix << "_predict, "
            << options.prefix << "_score_many, " << options.prefix << "_predict_many"
            << (set.sigmoids.empty() ? "" : ", " + options.prefix + "_probabilities, " +
                                                 options.prefix + "_probabilities_many")
            << std::endl;
}

}  // namespace

// The program's work; a helper that ends it early throws ProgramEnd.
int Run(int argc, char** argv) {
  RemoveTemporariesOnSignals();
  const Options options = ParseCommandLine(argc, argv);
  SetOutOfMemoryLine("Out of memory while converting " + options.input);
  try {
    if (!options.prefix.empty()) {
      WriteCScorer(options);
      return FinishOutput(0);
    }
    if (IsNpyName(options.output)) {
      ConvertToNpy(NpyConversion{options.input, options.output, options.dimGiven ? options.dim : -1,
                                 options.classText, static_cast<float>(options.positiveClass)});
      return FinishOutput(0);
    }
    SparseText set;
    EndOnFailure(ReadSparseText(options.input.c_str(), options.dimGiven ? options.dim : -1, set));
    const int dim = options.dimGiven ? options.dim : set.features;
    std::string description;
    const LabelMap map = MapLabels(options, set, description);
    if (static_cast<int64_t>(set.labels.size()) > std::numeric_limits<int>::max() - 1)
      Reject("Too many points in " + options.input + " for 32-bit counts.");
    WriteDense(options, set, map, dim);
    std::cout << "Converted " << options.input << " to " << options.output << std::endl
              << "Points : " << set.labels.size() << std::endl
              << "Features : " << dim << std::endl
              << "Labels : " << description << std::endl;
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory while converting " << options.input << std::endl;
    return ExitStatusOf(StatusKind::OutOfMemory);
  }
  return FinishOutput(0);
}

// The one place where the program ends.
int main(int argc, char** argv) { return StatusOfRun(Run, argc, argv); }
