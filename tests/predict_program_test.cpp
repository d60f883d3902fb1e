// WYRLPredict as a real process: command line, console lines, result and
// output files, errors and exit statuses. Each case runs in a scratch
// directory of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Mean.h"
#include "ModelFiles.h"
#include "ProgramSupport.h"
#include "Records.h"
#include "Scoring.h"

namespace fs = std::filesystem;

namespace {

using wyrl::kExitCountMismatch;
using wyrl::kExitFileError;
using wyrl::kExitOutOfMemory;
using wyrl_test::Lines;
using wyrl_test::TextData;
using wyrl_test::RunResult;
using wyrl_test::SplitLines;

// True when text is a time as the programs print it: digits, an optional
// fraction and an optional exponent.
bool IsTime(const std::string& text) {
  // One index moves forward through the three parts in turn, so the text counts as a time only if
  // they use it up completely. "12", "0.5" and "1.5e-05" pass; "", "12.", ".5", "-1", "nan" and "3
  // " do not.
  size_t i = 0;
  auto digits = [&] {
    // Remembering the start lets the lambda report whether it consumed at least one digit, which
    // is how an empty digit run is rejected.
    const size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i > from;
  };
  if (!digits()) return false;
  // The comma expression steps over the point before it looks for digits, so "12." fails here
  // instead of being taken as "12". Without a point, the short-circuit leaves i untouched.
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && text[i] == 'e') {
    ++i;
    // The sign is optional but the digits after it are not: "1e-05" and "1e5" pass, while "1e" and
    // "1e-" fail.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// Backtracking matcher: it tells whether pattern from p on matches line from l on, both to their
// very ends. Literal characters advance both indices by one, while a hole tries each possible
// length, so p and l may reach but never pass the sizes.
bool MatchFrom(const std::string& pattern, size_t p, const std::string& line, size_t l) {
  if (p == pattern.size()) return l == line.size();
  for (const char* hole : {"<t>", "<nan>", "<any>"}) {
    // A '<' that opens none of the three holes falls through to the literal comparison below, so
    // expected text may contain that character.
    if (pattern.compare(p, std::strlen(hole), hole) != 0) continue;
    const size_t next = p + std::strlen(hole);
    // Lengths are tried from the empty piece upwards, and a piece that fits is kept only if the
    // rest of the pattern matches behind it. For "<any>m.model1<any>" the first hole grows until
    // "m.model1" follows it, and the second then takes the remaining text, which may be empty.
    for (size_t end = l; end <= line.size(); ++end) {
      const std::string piece = line.substr(l, end - l);
      // The second character tells the holes apart: 'a' accepts every piece, 't' asks IsTime, and
      // the remaining one takes "nan" with or without a sign, because the printed sign of a NaN
      // varies.
      const bool fits = hole[1] == 'a' || (hole[1] == 't' ? IsTime(piece)
                                                          : piece == "nan" || piece == "-nan");
      if (fits && MatchFrom(pattern, next, line, end)) return true;
    }
    // Once a hole has been recognised, its failure is final. Its own characters are never compared
    // literally with the line.
    return false;
  }
  // The size test has to come first, since line[l] may only be compared while l is inside the
  // line. It also makes a pattern that is longer than the line fail.
  return l < line.size() && pattern[p] == line[l] && MatchFrom(pattern, p + 1, line, l + 1);
}

// Expected lines may hold <t> for a time in milliseconds, <nan> for
// not-a-number and <any> for any text; everything else is literal.
bool LineMatches(const std::string& pattern, const std::string& line) {
  // Matching starts at the beginning of both strings and has to reach the end of both, so a
  // pattern never matches just a part of a line.
  return MatchFrom(pattern, 0, line, 0);
}

void ExpectLines(const Lines& expected, const Lines& actual, const std::string& what) {
  // A wrong number of lines does not stop the comparison: the lines both sides have are still
  // compared, so the failure output shows where they part.
  EXPECT_EQ(actual.size(), expected.size()) << what;
  // The shorter length bounds the loop, which keeps both subscripts valid when the counts differ.
  for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i)
    EXPECT_TRUE(LineMatches(expected[i], actual[i]))
        << what << " line " << i + 1 << ": expected \"" << expected[i] << "\", got \""
        << actual[i] << "\"";
}

// Every line of a text file ends with a line end, the last one too.
void ExpectTextFile(const std::string& path, const Lines& expected) {
  const std::optional<std::string> text = wyrl_test::ReadFileIfPresent(path);
  // A fatal assertion in a helper returns from the helper only. The calling test goes on and
  // checks its other files.
  ASSERT_TRUE(text.has_value()) << path << " is missing";
  // An empty file has no last character, and back() on an empty string is undefined. Such a file
  // passes only if the expected lines are also those of an empty text.
  if (!text->empty()) {
    EXPECT_EQ(text->back(), '\n') << path;
  }
  ExpectLines(expected, SplitLines(*text), path);
}

// Chooses what Make creates at the path: a regular file, a directory or a symbolic link.
enum Kind { kText, kDirectory, kLinkTo };

// Something that has to exist before the program starts. The cases fill it by position, so the
// order of the fields matters; a directory leaves text unused.
struct Prepared {
  std::string path;
  std::string text;  // the content, or the target of a link
  Kind kind;
};

// A scratch directory in which the cases' files are made.
class ScratchDir : public wyrl_test::ScratchDir {
 public:
  ScratchDir() : wyrl_test::ScratchDir("predict") {}

  // Paths are taken relative to the scratch directory. Later entries of a setup list are made
  // after earlier ones, and an existing file of the same name would be overwritten.
  void Make(const Prepared& s) const {
    const fs::path path = *this / s.path;
    // Parents are created first because opening a file for writing does not create them; the case
    // with very long nested names depends on this.
    fs::create_directories(path.parent_path());
    if (s.kind == kDirectory) {
      fs::create_directories(path);
    } else if (s.kind == kLinkTo) {
      // The link text is stored as given and the target is not touched. Linking to /dev/full gives
      // a file that opens normally but whose writes fail with "No space left on device", which
      // separates write errors from creation errors.
      fs::create_symlink(s.text, path);
    } else {
      // Binary mode keeps the line ends exactly as the case spells them. The stream is a
      // temporary, so it is flushed and closed at the end of the statement, before the program
      // under test can read the file.
      std::ofstream(path, std::ios::binary) << s.text;
    }
  }
};

// The paths of both programs, like that of the example data further down, come from macros the
// build has to define.
const char kPredict[] = WYRL_PREDICT_EXE;
const char kTrain[] = WYRL_TRAIN_EXE;

const Lines kUsage = {
    "Usage: WYRLPredict ModelFile TestDataFile [options]",
    "",
    "ModelFile : The base name of the files containing the learnt WYRL models. This argument "
    "should be the same as the ModelFile argument used during training. For example, if the learnt "
    "WYRL models were stored in banana.train.model1, ..., banana.train.model5 then ModelFile "
    "should be set to banana.train.",
    "",
    "TestDataFile : File containing test data.",
    "-N : [Optional: default 1] Number of models over which WYRL's predictions will be averaged. "
    "Note that this cannot be greater than the argument used in -N during training.",
    "-R : [Optional: default Result.txt] Result filename.",
    "-b : [Optional: default 0] 1: write each class's probability in place of the scores in the "
    "output files; the models must be trained with WYRLTrain -b 1."};

// Four points over (x0, x1) and the constant 1.
const char kTest4[] = "4 2\n1 1 0.25\n-1 -1 1\n1 0 -0.25\n1 2 -1\n";
// Depth 0: score = tanh(0.5 * 2 x0) * (x0 + 2 x1 + 0.5), exactly 0 at the
// third point; three of the four have the sign of their label.
const char kDepthZeroModel[] = "3 1\n0.01 0.01 0.01 0.5\n1 2 0.5\n2 0 0\n";
// First point (1, 0.25): tanh(1) * (1 + 0.5 + 0.5) = 0.761594 * 2 = 1.523188. Last point (2, -1):
// tanh(2) * 0.5 = 0.482014. The third has x0 = 0 and so scores 0, which prints class -1 against
// its label 1; that is the one miss behind the accuracy 0.75.
const Lines kDepthZeroOutput = {"1.523188 1", "-1.142391 -1", "0.000000 -1", "0.482014 1"};
// The same with Sigma 0: every gate and every score is 0.
const char kSigmaZeroModel[] = "3 1\n0.01 0.01 0.01 0\n1 2 0.5\n2 0 0\n";
// The expected accuracy for these scores is 0 even though the second point has label -1 and the
// printed class is -1: a point counts only when score times label is positive, and 0 never is.
const Lines kSigmaZeroOutput(4, "0.000000 -1");

// Depth 2: the root routes on x0, nodes 1 and 2 on x1, left when positive;
// only the leaves score, with 3, -4, 5, -6 for leaves 3 to 6.
const char kDepthTwoModel[] =
    "3 4\n0.01 0.01 0.01 20\n"
    "0 0 0\n0 0 0\n0 0 0\n0 0 3\n0 0 -4\n0 0 5\n0 0 -6\n"
    "0 0 0\n0 0 0\n0 0 0\n0 0 1\n0 0 1\n0 0 1\n0 0 1\n"
    "1 0 0\n0 1 0\n0 1 0\n";
// (x0, x1): (1, 1) (1, -1) (-1, 1) (-1, -1), then zeros, which route right.
const char kTest7[] = "7 2\n1 1 1\n-1 1 -1\n-1 -1 1\n-1 -1 -1\n1 0 1\n1 1 0\n-1 0 0\n";
// Sigma 20 brings tanh so close to 1 that the leaf values appear unchanged at six decimals. Point
// (0, 1) goes right at the root and left at node 2, reaching leaf 5 with score 5. The third and
// sixth points get the wrong sign for their labels, so the accuracy is 5/7 = 0.714286.
const Lines kDepthTwoOutput = {"3.000000 1",  "-4.000000 -1", "5.000000 1", "-6.000000 -1",
                               "5.000000 1",  "-4.000000 -1", "-6.000000 -1"};

// Shorthand for the common kind of setup entry, a regular file with the given content.
Prepared File(const std::string& path, const std::string& text) { return Prepared{path, text, kText}; }

// Joins the pieces in the order given, which is also the order in which the lines must appear.
// Nothing is inserted between the pieces.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The accuracy is passed as text because the console and the result file format it differently:
// "0.75" here, "0.750000" in Row.
Lines ModelConsole(int j, const std::string& accuracy) {
  return {"Testing with Model " + std::to_string(j), "Accuracy : " + accuracy,
          "Prediction Time : <t>"};
}

// The spacing around the colons differs from that in ResultAverages, and both are matched
// literally, so the two helpers cannot be merged.
Lines ConsoleAverages(const std::string& percent) {
  return {"Average Test Accuracy :" + percent, "Average Test Time (Milliseconds) :<t>"};
}

const char kResultHeader[] = "Run\tAccuracy\tTime";

// Fields are separated by single tabs, in the order of kResultHeader.
std::string Row(int j, const std::string& accuracy) {
  return std::to_string(j) + "\t" + accuracy + "\t<t>";
}

Lines ResultAverages(const std::string& percent) {
  return {"Average Test Accuracy : " + percent, "Average Test Time (Milliseconds): <t>"};
}

struct PredictCase {
  std::string name;
  std::vector<Prepared> setup;
  Lines args;
  int exitCode;
  Lines console;
  std::string resultFile;  // checked when not empty
  Lines result;
  std::vector<std::pair<std::string, Lines>> outputs;
  Lines absent;  // files that must not exist afterwards
  std::string errors = std::string();  // standard error
};

// GoogleTest finds this overload through the argument's type and uses it to show the parameter.
// Without it, a failure would show the struct's raw bytes.
void PrintTo(const PredictCase& c, std::ostream* os) { *os << c.name; }

// One model with the four-point test set in t.txt, and its expectations.
PredictCase OneModel(const std::string& name, const char* model, const std::string& accuracy,
                     const std::string& rowAccuracy, const std::string& percent,
                     const std::string& filePercent, const Lines& output) {
  // The same accuracy arrives in four spellings, for example "0.75" and "75" for the console and
  // "0.750000" and "75.000000" for the result file. They have to be changed together.
  return PredictCase{name,
                     {File("m.model1", model), File("t.txt", kTest4)},
                     {"m", "t.txt"},
                     0,
                     Concat({ModelConsole(1, accuracy), ConsoleAverages(percent)}),
                     "Result.txt",
                     Concat({{kResultHeader, Row(1, rowAccuracy)}, ResultAverages(filePercent)}),
                     {{"m.output1", output}},
                     {}};
}

PredictCase UsageCase(const std::string& name, const Lines& args, const Lines& before) {
  // Valid input files are present, so the exit status 1 can only come from the command line. The
  // lines in before, such as "Unknown Option : X", must come ahead of the usage text.
  return PredictCase{name,
                     {File("m.model1", kDepthZeroModel), File("t.txt", kTest4)},
                     args,
                     1,
                     Concat({before, kUsage}),
                     "",
                     {},
                     {},
                     {"Result.txt", "m.output1"}};
}

// A command that cannot give an accuracy: one line, status 1, no file.
PredictCase RejectedCase(const std::string& name, const Lines& args, const std::string& line,
                         const char* test = kTest4) {
  // The single line is the whole console, so even "Testing with Model 1" must not appear: the
  // refusal comes before the first model is tried.
  return PredictCase{name,
                     {File("m.model1", kDepthZeroModel), File("t.txt", test)},
                     args,
                     1,
                     {line},
                     "",
                     {},
                     {},
                     {"Result.txt", "m.output1", "m.outputE"}};
}

std::vector<PredictCase> Cases() {
  // Long enough to overflow any 1024-character name field.
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += std::string(220, static_cast<char>('a' + i)) + "/";

  std::vector<PredictCase> cases = {
      OneModel("DepthZeroDefaultNames", kDepthZeroModel, "0.75", "0.750000", "75", "75.000000",
               kDepthZeroOutput),
      OneModel("SigmaZeroScoresZero", kSigmaZeroModel, "0", "0.000000", "0", "0.000000",
               kSigmaZeroOutput),
      PredictCase{"DepthTwoWalk",
                  {File("m.model1", kDepthTwoModel), File("t.txt", kTest7)},
                  {"m", "t.txt"},
                  0,
                  Concat({ModelConsole(1, "0.714286"), ConsoleAverages("71.4286")}),
                  "Result.txt",
                  Concat({{kResultHeader, Row(1, "0.714286")}, ResultAverages("71.428574")}),
                  {{"m.output1", kDepthTwoOutput}},
                  {}},
      PredictCase{"ThreeModelsNamedResult",
                  {File("m.model1", kDepthZeroModel), File("m.model2", kSigmaZeroModel),
                   File("m.model3", kDepthZeroModel), File("t.txt", kTest4)},
                  {"m", "t.txt", "-N", "3", "-R", "res.txt"},
                  0,
                  Concat({ModelConsole(1, "0.75"), ModelConsole(2, "0"), ModelConsole(3, "0.75"),
                          ConsoleAverages("50")}),
                  "res.txt",
                  Concat({{kResultHeader, Row(1, "0.750000"), Row(2, "0.000000"),
                           Row(3, "0.750000")},
                          ResultAverages("50.000000")}),
                  {{"m.output1", kDepthZeroOutput},
                   {"m.output2", kSigmaZeroOutput},
                   {"m.output3", kDepthZeroOutput}},
                  {"Result.txt", "m.output4"}},
      // Only the letter after the dash counts; a repeated option keeps its last value.
      PredictCase{"OptionLetterAndLastValue",
                  {File("m.model1", kDepthZeroModel), File("t.txt", kTest4)},
                  {"m", "t.txt", "-Rfile", "other.txt", "-N", "2", "-Nmodels", "1"},
                  0,
                  Concat({ModelConsole(1, "0.75"), ConsoleAverages("75")}),
                  "other.txt",
                  Concat({{kResultHeader, Row(1, "0.750000")}, ResultAverages("75.000000")}),
                  {{"m.output1", kDepthZeroOutput}},
                  {"Result.txt"}},
      // -E: the mean of the models' scores, summed in model order in double.
      PredictCase{"EnsembleOfTwo",
                  {File("m.model1", kDepthZeroModel), File("m.model2", kSigmaZeroModel),
                   File("t.txt", kTest4)},
                  {"m", "t.txt", "-N", "2", "-E", "1"},
                  0,
                  Concat({ModelConsole(1, "0.75"), ModelConsole(2, "0"),
                          {"Ensemble Accuracy : 0.75"}, ConsoleAverages("37.5")}),
                  "Result.txt",
                  Concat({{kResultHeader, Row(1, "0.750000"), Row(2, "0.000000")},
                          ResultAverages("37.500000"),
                          {"Ensemble Test Accuracy : 75.000000"}}),
                  {{"m.output1", kDepthZeroOutput},
                   {"m.output2", kSigmaZeroOutput},
                   {"m.outputE", {"0.761594 1", "-0.571196 -1", "0.000000 -1", "0.241007 1"}}},
                  {}},
      PredictCase{"EnsembleOfOneIsTheModel",
                  {File("m.model1", kDepthZeroModel), File("t.txt", kTest4)},
                  {"m", "t.txt", "-E", "1"},
                  0,
                  Concat({ModelConsole(1, "0.75"), {"Ensemble Accuracy : 0.75"},
                          ConsoleAverages("75")}),
                  "Result.txt",
                  Concat({{kResultHeader, Row(1, "0.750000")}, ResultAverages("75.000000"),
                          {"Ensemble Test Accuracy : 75.000000"}}),
                  {{"m.output1", kDepthZeroOutput}, {"m.outputE", kDepthZeroOutput}},
                  {}},
      PredictCase{"EnsembleOff",
                  {File("m.model1", kDepthZeroModel), File("t.txt", kTest4)},
                  {"m", "t.txt", "-E", "0"},
                  0,
                  Concat({ModelConsole(1, "0.75"), ConsoleAverages("75")}),
                  "Result.txt",
                  Concat({{kResultHeader, Row(1, "0.750000")}, ResultAverages("75.000000")}),
                  {{"m.output1", kDepthZeroOutput}},
                  {"m.outputE"}},
      PredictCase{"ZeroModels",
                  {File("t.txt", kTest4)},
                  {"m", "t.txt", "-N", "0"},
                  0,
                  {"Average Test Accuracy :<nan>", "Average Test Time (Milliseconds) :<nan>"},
                  "Result.txt",
                  {kResultHeader, "Average Test Accuracy : <nan>",
                   "Average Test Time (Milliseconds): <nan>"},
                  {},
                  {"m.output1"}},
      PredictCase{"StaleResultOverwritten",
                  {File("m.model1", kSigmaZeroModel), File("t.txt", kTest4),
                   File("Result.txt", "Run\tAccuracy\tTime\n9\t1.000000\t1.000000\n")},
                  {"m", "t.txt"},
                  0,
                  Concat({ModelConsole(1, "0"), ConsoleAverages("0")}),
                  "Result.txt",
                  Concat({{kResultHeader, Row(1, "0.000000")}, ResultAverages("0.000000")}),
                  {{"m.output1", kSigmaZeroOutput}},
                  {}},
      PredictCase{"NamesOfAnyLength",
                  {File(deep + "m.model1", kDepthZeroModel), File(deep + "t.txt", kTest4)},
                  {deep + "m", deep + "t.txt", "-R", deep + "res.txt"},
                  0,
                  Concat({ModelConsole(1, "0.75"), ConsoleAverages("75")}),
                  deep + "res.txt",
                  Concat({{kResultHeader, Row(1, "0.750000")}, ResultAverages("75.000000")}),
                  {{deep + "m.output1", kDepthZeroOutput}},
                  {}},
      // The outputs of the models before a missing one stay, each complete;
      // the result file, which would lack its averages, is not replaced.
      PredictCase{"MissingLaterModel",
                  {File("m.model1", kDepthZeroModel), File("m.model2", kSigmaZeroModel),
                   File("t.txt", kTest4), File("Result.txt", "previous results\n")},
                  {"m", "t.txt", "-N", "3"},
                  kExitFileError,
                  Concat({ModelConsole(1, "0.75"), ModelConsole(2, "0"),
                          {"Testing with Model 3", "Erorr in Opening file: m.model3"}}),
                  "Result.txt",
                  {"previous results"},
                  {{"m.output1", kDepthZeroOutput}, {"m.output2", kSigmaZeroOutput}},
                  {"m.output3"},
                  "m.model3: No such file or directory\n"},
      PredictCase{"UnusableModel",
                  {File("m.model1", "3 3\n0 0 0 1\n" + std::string(14, '\n')),
                   File("t.txt", kTest4)},
                  {"m", "t.txt"},
                  1,
                  {"Testing with Model 1", "<any>m.model1<any>"},
                  "",
                  {},
                  {},
                  {"m.output1", "Result.txt"}},
      PredictCase{"ModelDimDiffersFromTestData",
                  {File("m.model1", "4 1\n0 0 0 1\n1 2 3 4\n1 2 3 4\n"), File("t.txt", kTest4)},
                  {"m", "t.txt"},
                  1,
                  {"Testing with Model 1",
                   "Dimension mismatch: model file m.model1 has dim 4 but test data file t.txt "
                   "has dim 3"},
                  "",
                  {},
                  {},
                  {"m.output1", "Result.txt"}},
      PredictCase{"MissingTestFile",
                  {File("m.model1", kDepthZeroModel)},
                  {"m", "t.txt"},
                  kExitFileError,
                  {"Error in Opening file: t.txt"},
                  "",
                  {},
                  {},
                  {"Result.txt", "m.output1"},
                  "t.txt: No such file or directory\n"},
      PredictCase{"ResultFileNotCreated",
                  {File("m.model1", kDepthZeroModel), File("t.txt", kTest4)},
                  {"m", "t.txt", "-R", "nodir/res.txt"},
                  kExitFileError,
                  {"Error in creating result file: nodir/res.txt (No such file or directory)"},
                  "",
                  {},
                  {},
                  {"m.output1"}},
      PredictCase{"ResultFileNotWritten",
                  {File("m.model1", kDepthZeroModel), File("t.txt", kTest4),
                   Prepared{"full.txt", "/dev/full", kLinkTo}},
                  {"m", "t.txt", "-R", "full.txt"},
                  kExitFileError,
                  Concat({ModelConsole(1, "0.75"), ConsoleAverages("75"),
                          {"Error in writing result file: full.txt (No space left on device)"}}),
                  "",
                  {},
                  {{"m.output1", kDepthZeroOutput}},
                  {}},
      PredictCase{"OutputFileNotCreated",
                  {File("m.model1", kDepthZeroModel), File("t.txt", kTest4),
                   Prepared{"m.output1", "", kDirectory}},
                  {"m", "t.txt"},
                  kExitFileError,
                  Concat({ModelConsole(1, "0.75"),
                          {"Error in creating output file: m.output1 (Is a directory)"}}),
                  "",
                  {},
                  {},
                  {"Result.txt"}},
      PredictCase{"OutputFileNotWritten",
                  {File("m.model1", kDepthZeroModel), File("t.txt", kTest4),
                   Prepared{"m.output1", "/dev/full", kLinkTo}},
                  {"m", "t.txt"},
                  kExitFileError,
                  Concat({ModelConsole(1, "0.75"),
                          {"Error in writing output file: m.output1 (No space left on device)"}}),
                  "",
                  {},
                  {},
                  {"Result.txt"}},
      // No output may be one of the inputs: refused before anything is read
      // or written.
      RejectedCase("ResultFileIsAModel", {"m", "t.txt", "-R", "m.model1"},
                   "Refusing to write m.model1: it is model file m.model1."),
      RejectedCase("ResultFileIsTheTestData", {"m", "t.txt", "-R", "t.txt"},
                   "Refusing to write t.txt: it is the test data file."),
      RejectedCase("ModelCountNotANumber", {"m", "t.txt", "-N", "abc"},
                   "Option -N: \"abc\" is not an integer."),
      RejectedCase("ModelCountTooLarge", {"m", "t.txt", "-N", "99999999999"},
                   "Option -N: \"99999999999\" is not an integer."),
      RejectedCase("EnsembleNotANumber", {"m", "t.txt", "-E", "yes"},
                   "Option -E: \"yes\" is not an integer."),
      RejectedCase("EnsembleOfNoModel", {"m", "t.txt", "-N", "0", "-E", "1"},
                   "Option -E needs at least one model to average; -N 0 gives none."),
      RejectedCase("NoTestPoints", {"m", "t.txt"},
                   "The test data file declares no points: t.txt", "0 2\n"),
      UsageCase("NoArguments", {}, {}),
      UsageCase("OnlyModelFile", {"m"}, {}),
      UsageCase("OptionWithoutValue", {"m", "t.txt", "-N"}, {}),
      UsageCase("NegativeModelCount", {"m", "t.txt", "-N", "-2"}, {}),
      UsageCase("UnknownOption", {"m", "t.txt", "-Xyz", "1"}, {"Unknown Option : X"}),
      UsageCase("BareDash", {"m", "t.txt", "-", "1"}, {"Unknown Option : "}),
      UsageCase("WordWithoutDash", {"m", "t.txt", "extra"}, {"Unknown Option : extra"}),
      UsageCase("UnknownAfterKnown", {"m", "t.txt", "-R", "res.txt", "-S", "1"},
                {"Unknown Option : S"}),
  };
  return cases;
}

class PredictProgramTest : public ::testing::TestWithParam<PredictCase> {};

TEST_P(PredictProgramTest, ConsoleFilesAndStatus) {
  const PredictCase& c = GetParam();
  ScratchDir dir;
  for (const Prepared& s : c.setup) dir.Make(s);
  const RunResult r = dir.Run(kPredict, c.args);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.errors, c.errors);
  ExpectLines(c.console, r.console, "console");
  if (!c.resultFile.empty()) ExpectTextFile(dir / c.resultFile, c.result);
  for (const auto& output : c.outputs) ExpectTextFile(dir / output.first, output.second);
  for (const std::string& name : c.absent)
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name << " exists";
}

INSTANTIATE_TEST_SUITE_P(Cases, PredictProgramTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PredictCase>& info) {
                           return info.param.name;
                         });

// Unlabelled data is scored with placeholder labels: the outputs are as
// ever, and one line on standard error says what the accuracy then counts.
TEST(PredictRunTest, LabelsOtherThanPlusOrMinusOneAreScoredWithAWarning) {
  ScratchDir dir;
  dir.Make(File("m.model1", kDepthZeroModel));
  // The labels are 0, 1 and 2. Only the middle one is +1 or -1, hence "2 of the 3" in the warning.
  dir.Make(File("t.txt", "3 2\n0 1 0\n1 0 1\n2 -1 0\n"));
  const RunResult r = dir.Run(kPredict, {"m", "t.txt"}, "", false);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.errors,
            "WYRLPredict: 2 of the 3 labels in t.txt are not +1 or -1; the accuracy counts the "
            "points whose score times label is positive.\n");
  // Fatal, because the next check reads the first element.
  ASSERT_FALSE(r.console.empty());
  EXPECT_EQ(r.console[0], "Testing with Model 1");
  EXPECT_TRUE(fs::exists(dir / "m.output1"));
}

#if !defined(__SANITIZE_ADDRESS__)
// A header that asks for gigabytes in a file of a few bytes is refused by
// its size before anything is allocated, even under a small address-space
// limit.
TEST(PredictRunTest, HeaderClaimingGigabytesIsRefusedBeforeAllocating) {
  ScratchDir dir;
  // The two lines hold 12 + 8 = 20 bytes. For L leaves and dim 1 a model has 2L - 1, 2L - 1 and L
  // - 1 values, together 5L - 3; at two bytes each, 268435456 leaves make the 2684354554 in the
  // expected message.
  dir.Make(File("m.model1", "1 268435456\n0 0 0 1\n"));
  // One point without features. The constant 1 is added to it, so its dim is 1 like the model's,
  // and the size of the model file is the only thing left to object to.
  dir.Make(File("t.txt", "1 0\n1\n"));
  // The prefix is shell text run before the program. ulimit -v counts in KiB, so the limit is
  // about 390 MiB and an attempt to allocate gigabytes would fail with a different outcome.
  // AddressSanitizer reserves far more address space than that, which is why such builds leave
  // this test out.
  const RunResult r = dir.Run(kPredict, {"m", "t.txt"}, "ulimit -v 400000 && ");
  EXPECT_EQ(r.exitCode, 1);
  ExpectLines({"Testing with Model 1",
               "Invalid model file m.model1: the file holds 20 bytes, too few for dim 1 and "
               "numLeaves 268435456 (at least 2684354554)"},
              r.console, "console");
  EXPECT_FALSE(fs::exists(dir / "Result.txt"));
}
#endif

// Gives the fixed six decimals of the result and output files when called with "%f". A text longer
// than 63 characters would be cut off rather than overrun the buffer.
std::string FormatF(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

template <typename T>
std::string Streamed(T value) {
  // A fresh stream has the default precision of six significant digits, the console's form: 5/7
  // becomes "0.714286" and 0.75 stays "0.75".
  std::ostringstream out;
  out << value;
  return out.str();
}

// The trainer's model files read back and applied: every output line and
// accuracy as the core library gives them for the same files.
TEST(PredictRunTest, PredictsWhatTheTrainerWrote) {
  ScratchDir dir;
  const std::string trainFile = std::string(WYRL_EXAMPLES) + "/moons.train";
  const std::string testFile = std::string(WYRL_EXAMPLES) + "/moons.test";
  const RunResult trained = dir.Run(kTrain, {"-D", "2", "-lW", "0.01", "-lT", "0.01", "-lP",
                                             "0.01", "-S", "1", "-N", "2", "-I", "2000",
                                             trainFile, "moons"});
  // Fatal, since everything below needs the trained models. The trainer's console is printed
  // because it is the likeliest place to find the cause.
  ASSERT_TRUE(fs::exists(dir / "moons.model2")) << ::testing::PrintToString(trained.console);

  const RunResult r = dir.Run(kPredict, {"moons", testFile, "-N", "2"});
  EXPECT_EQ(r.exitCode, 0);

  const TextData test(testFile);
  ASSERT_TRUE(test.ok());
  const int numPoints = test.set().numPoints;
  // One buffer serves both models: each evaluation fills it anew, so its scores have to be turned
  // into lines before the next round.
  std::vector<float> scores(numPoints);
  Lines console;
  Lines result = {kResultHeader};
  float accuracies[2];
  // Model files are numbered from 1, hence the j - 1 when indexing the accuracies.
  for (int j = 1; j <= 2; ++j) {
    const std::string name = dir / ("moons.model" + std::to_string(j));
    wyrl::Model model;
    ASSERT_TRUE(wyrl::ReadModel(name.c_str(), model).ok());
    // Both counts become float before the division. The expected text is compared digit for digit,
    // so working in double here could change the last printed decimals.
    accuracies[j - 1] =
        static_cast<float>(wyrl::WYRLEvaluate(wyrl::ViewOf(model), test.set(), scores.data())) /
        static_cast<float>(numPoints);
    Lines output;
    // The comparison is strict: a score of exactly 0 is class -1, as in the hand-made models
    // above.
    for (int i = 0; i < numPoints; ++i)
      output.push_back(FormatF("%f", scores[i]) + (scores[i] > 0 ? " 1" : " -1"));
    ExpectTextFile(dir / ("moons.output" + std::to_string(j)), output);
    const Lines lines = ModelConsole(j, Streamed(accuracies[j - 1]));
    console.insert(console.end(), lines.begin(), lines.end());
    result.push_back(Row(j, FormatF("%f", accuracies[j - 1])));
  }
  EXPECT_GT(accuracies[0], 0.8f);  // the two moons are learnt, not guessed
  // The mean and the scaling stay in float for the same reason: 5/7 comes out as 71.428574 in
  // float but 71.428571 in double.
  const float percent = wyrl::avg(accuracies, 2) * 100.0f;
  ExpectLines(Concat({console, ConsoleAverages(Streamed(percent))}), r.console, "console");
  // The widening to double for "%f" is exact, so it only makes float's own rounding visible and
  // adds none.
  ExpectTextFile(dir / "Result.txt",
                 Concat({result, ResultAverages(FormatF("%f", static_cast<double>(percent)))}));
}

}  // namespace
