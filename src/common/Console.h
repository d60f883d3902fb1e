// What the console programs share in reporting: a failed file operation
// ends the program with its one line and exit status, a settings problem is
// told in the trainer's option names, and -d is read alike by all.
#ifndef WYRL_CONSOLE_H
#define WYRL_CONSOLE_H

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "AtomicFile.h"
#include "DataText.h"
#include "ExitStatus.h"
#include "Records.h"
#include "SparseText.h"
#include "Status.h"
#include "ThreadPolicy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#endif

// The console programs' thread policy: as many threads as OpenMP allows
// (OMP_NUM_THREADS, every hardware thread by default), the teams measured
// as the work goes. Every core call of a program that starts threads takes
// it.
inline constexpr wyrl::ThreadPolicy kProgramThreads{0, wyrl::TeamMode::Adaptive};

// The line that a program ends with when memory runs out, kept where a
// failure deep in a thread can find it (ThreadCreation.cpp).
inline char* OutOfMemoryLine() {
  static char line[1200] = "Out of memory";
  return line;
}
inline void SetOutOfMemoryLine(const std::string& line) {
  std::snprintf(OutOfMemoryLine(), 1200, "%s", line.c_str());
}

// Under an address-space limit (ulimit -v), the C library's memory arenas,
// one per thread up to eight per processor, each reserving 64 MB of
// address space, would take the room that the data and the threads'
// stacks need: a training that fits on one thread could then not create
// its team. Where the limit is set, the arenas are held to an eighth of
// it; without one nothing changes.
inline void FitArenasToAddressSpace() {
#if defined(__GLIBC__)
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const unsigned long long arenaBytes = 64ull << 20;
  const unsigned long long arenas = limit.rlim_cur / (8 * arenaBytes);
  mallopt(M_ARENA_MAX, static_cast<int>(arenas < 1 ? 1 : arenas > 1024 ? 1024 : arenas));
#endif
}

// The temporary files of the program's writes in progress.
inline wyrl::TemporaryFiles& ProgramTemporaries() {
  static wyrl::TemporaryFiles temporaries;
  return temporaries;
}

extern "C" inline void RemoveTemporariesThenEnd(int signal) {
  wyrl::RemoveTemporaries(ProgramTemporaries());
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// An interrupted program leaves no temporary file behind: SIGINT and
// SIGTERM remove them, then end the program as the signal would.
extern "C" inline void RemoveTemporariesAtExit() { wyrl::RemoveTemporaries(ProgramTemporaries()); }

// An interrupted program leaves no temporary file behind: SIGINT and
// SIGTERM remove them, then end the program as the signal would; so does
// every exit of the program. The memory arenas are fitted to an
// address-space limit before any thread starts. A write past the file size limit (ulimit -f)
// fails with "File too large" rather than ending the program with
// SIGXFSZ, so that it is reported and its temporary file removed as any
// other failed write.
inline void RemoveTemporariesOnSignals() {
  ProgramTemporaries();
  FitArenasToAddressSpace();
  std::atexit(RemoveTemporariesAtExit);
  std::signal(SIGINT, RemoveTemporariesThenEnd);
  std::signal(SIGTERM, RemoveTemporariesThenEnd);
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// The status of a program that has done its work, once its standard
// output is flushed: a console that could not be written (a full disk,
// /dev/full) makes a run that printed nothing whole a failed one, status
// 3, with a line on standard error, so that a script does not take a cut
// report for a complete one.
inline int FinishOutput(int status) {
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout) && std::cout.good()) return status;
  std::cerr << "Error in writing standard output"
            << (error ? std::string(" (") + std::strerror(error) + ")" : std::string()) << std::endl;
  return status == 0 ? ExitStatusOf(wyrl::StatusKind::FileError) : status;
}

// How many of the values are NaN or infinite.
inline long NonFinite(const float* values, size_t count) {
  long bad = 0;
  for (size_t i = 0; i < count; ++i) bad += !std::isfinite(values[i]);
  return bad;
}

// A model whose parameters are not all finite scores NaN or infinities:
// said on standard error by the program that writes it, which still writes
// it, as the file holds what the training gave.
inline void WarnIfNotFinite(const char* program, const wyrl::Model& model,
                            const std::string& fileName) {
  const long bad = NonFinite(model.W.data(), model.W.size()) +
                   NonFinite(model.ThetaPrime.data(), model.ThetaPrime.size()) +
                   NonFinite(model.Theta.data(), model.Theta.size()) +
                   NonFinite(&model.Sigma, 1);
  if (bad > 0)
    std::cerr << program << ": " << bad << " of the parameters in " << fileName
              << " are not finite; its scores will not be either." << std::endl;
}

// A Sigma of 0 in single precision (-S 0, or a value too small for a
// float) is a model that trains and is written as ever, but whose every
// score is 0, since each node's embedding is the tangent of Sigma times a
// dot product: said on standard error.
inline void WarnIfSigmaZero(const char* program, float sigma, const std::string& text,
                            const char* whose) {
  if (sigma == 0.0f)
    std::cerr << program << ": with Sigma 0 (-S " << text << ") every score of " << whose
              << " will be 0." << std::endl;
}

// The line of a file that cannot be written, with the system's reason.
inline std::string WriteErrorLine(const std::string& text, const std::string& name, int error) {
  return text + name + " (" + wyrl::ErrorText(error) + ")";
}

// Nothing when the status is Ok. Otherwise its line on standard output, as
// it has always stood, and the system's reason, where the line leaves it
// out, on standard error; then the program ends with the kind's status.
inline void EndOnFailure(const wyrl::Status& status) {
  if (status.ok()) return;
  std::cout << status.message << std::endl;
  if (!status.reason.empty()) std::cerr << status.reason << std::endl;
  throw ProgramEnd{ExitStatusOf(status.kind)};
}

// One line naming the problem on standard output, then the program ends
// with that status (ProgramEnd, which main turns into its status).
[[noreturn]] inline void Fail(int status, const std::string& line) {
  std::cout << line << std::endl;
  throw ProgramEnd{status};
}

// A command line that cannot be used: its one line, then status 1.
[[noreturn]] inline void Reject(const std::string& problem) { Fail(wyrl::kExitUsage, problem); }

// The options before a program's file names, each a word and its value,
// as WYRLTune and WYRLConvert take them: without any argument the usage is
// printed and the status is 1; -h or --help prints it and ends the program
// (ProgramEnd, which main turns into its status); a word that is not among
// known, or that has no value, ends it with the line that says so. take(word, value) reads each option given.
// Returns the index of the first argument after the options.
template <typename Take>
int WalkOptions(int argc, char** argv, const char* program, void (*printUsage)(),
                std::initializer_list<const char*> known, Take take) {
  if (argc < 2) {
    printUsage();
    throw ProgramEnd{wyrl::kExitUsage};
  }
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      printUsage();
      throw ProgramEnd{FinishOutput(0)};
    }
    if (std::find(known.begin(), known.end(), word) == known.end())
      Reject("Unknown option " + word + " (" + program + " -h lists the options).");
    if (i + 1 >= argc) Reject("Option " + word + " needs a value.");
    take(word, argv[i + 1]);
  }
  return i;
}

// Option values are whole words: a decimal number and nothing else (one
// leading '+' allowed), within the range of its type.
inline bool ParseWholeInteger(const std::string& text, int& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin < end && *begin == '+' && begin + 1 < end && begin[1] != '-') ++begin;
  const std::from_chars_result r = std::from_chars(begin, end, value);
  return r.ec == std::errc() && r.ptr == end && begin < end;
}

// A finite single-precision value, read from a decimal number.
inline bool ParseWholeReal(const std::string& text, float& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin < end && *begin == '+' && begin + 1 < end && begin[1] != '-') ++begin;
  double read = 0;
  const std::from_chars_result r = std::from_chars(begin, end, read, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end || begin == end || !std::isfinite(read)) return false;
  value = static_cast<float>(read);
  return std::isfinite(value);
}

// The value of -d, a number of features from 0 to kMaxFeatures; anything
// else ends the program with the one line that says so.
inline int FeatureCountOption(const char* value) {
  int features = 0;
  if (!ParseWholeInteger(value, features) || features < 0 || features > wyrl::kMaxFeatures)
    Reject(std::string("Option -d must be a number of features (0 to ") +
           std::to_string(wyrl::kMaxFeatures) + "), not \"" + value + "\".");
  return features;
}

// The line that refuses -d for a dense file whose header declares other
// features; empty when featureLimit is not given (negative) or agrees.
inline std::string FeatureOptionProblem(int featureLimit, int declared,
                                        const std::string& fileName) {
  if (featureLimit < 0 || featureLimit == declared) return std::string();
  return "Option -d gives " + std::to_string(featureLimit) + " features but " + fileName +
         " declares " + std::to_string(declared) + " in its header.";
}

// The trainer's option of a setting.
inline const char* OptionName(wyrl::Field field) {
  switch (field) {
    case wyrl::Field::Depth: return "-D";
    case wyrl::Field::lW: return "-lW";
    case wyrl::Field::lTheta: return "-lT";
    case wyrl::Field::lThetaPrime: return "-lP";
    case wyrl::Field::Sigma: return "-S";
    case wyrl::Field::MaxIter: return "-I";
    case wyrl::Field::NRun: return "-N";
    default: return "";
  }
}

// The one line that tells a settings problem on the console, for training
// on dataFile.
inline std::string ProblemLine(const wyrl::SettingsProblem& problem, const std::string& dataFile) {
  if (problem.field == wyrl::Field::Points)
    return "The training file declares no points: " + dataFile;
  if (problem.field == wyrl::Field::Size || problem.field == wyrl::Field::Values ||
      problem.field == wyrl::Field::Weights)
    return problem.text;
  return std::string("Option ") + OptionName(problem.field) + " " + problem.text;
}

// The line that refuses a training file's labels, or an empty string when
// every label is a finite number and there are two classes or more (-1 and
// +1, or one of them alone, as ever; any other labels train a model set).
// lines[i] is the file line of point i; without them, the lines of a dense
// file, counted from its header, line 1, or with rows the row of a .npy
// labels file, from 0 as NumPy counts them.
inline std::string LabelProblemLine(const float* labels, int numPoints,
                                    const std::string& dataFile, const long* lines = nullptr,
                                    bool rows = false) {
  // Counting passes first, without a branch per label; the first label
  // that fails is looked for only where one does.
  int bad = -1;
  if (NonFinite(labels, static_cast<size_t>(std::max(numPoints, 0))) > 0)
    for (int i = 0; bad < 0; ++i)
      if (!std::isfinite(labels[i])) bad = i;
  std::ostringstream line;
  if (bad >= 0) {
    line << "Labels must be finite numbers for training: " << dataFile
         << (rows ? " row " : " line ") << (lines ? lines[bad] : rows ? bad : bad + 2LL)
         << " has the label " << labels[bad] << ".";
    return line.str();
  }
  if (wyrl::CountBadLabels(labels, numPoints) == 0) return std::string();
  for (int i = 1; i < numPoints; ++i)
    if (labels[i] != labels[0]) return std::string();
  line << "Training needs two classes at least: every label of " << dataFile << " is "
       << labels[0] << ".";
  return line.str();
}

#endif  // WYRL_CONSOLE_H
