// The Windows build run under Wine: the console programs against their
// Linux builds and against the core trained with the Microsoft C runtime's
// random stream, and the sparse plug-ins through the Windows test host
// (tests/windows/). Each test runs in a scratch directory of its own.
//
// Numbers in files are compared as values, as a Microsoft C runtime's printf
// writes exponents of three digits (1e-005); this build's formatting is
// MinGW's, which writes the digits of the GNU C library's, and files are
// written as bytes, so they are also checked to be the Linux bytes. Console
// output is text, with the CR LF line ends of Windows.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataText.h"
#include "ModelFiles.h"
#include "ProgramSupport.h"
#include "Random.h"
#include "Records.h"
#include "Runs.h"
#include "Scoring.h"
#include "TestSupport.h"
#include "Training.h"
#include "TreeShape.h"

namespace fs = std::filesystem;

namespace {

using wyrl::RandomKind;
using wyrl::RandomStream;
using wyrl_test::Lines;
using wyrl_test::Quote;
using wyrl_test::ReadFile;
using wyrl_test::RunResult;
using wyrl_test::ScratchDir;
using wyrl_test::TextData;

const std::string kWindows = WYRL_WINDOWS_DIR;
const std::string kExamples = WYRL_EXAMPLES;
const std::string kFixtures = WYRL_FIXTURES;

std::string LinuxProgram(const std::string& name) {
  if (name == "WYRLTrain") return WYRL_TRAIN_EXE;
  if (name == "WYRLPredict") return WYRL_PREDICT_EXE;
  if (name == "WYRLTune") return WYRL_TUNE_EXE;
  return WYRL_CONVERT_EXE;
}

// Text as a Linux program writes it: CR LF line ends become LF.
std::string Unix(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// Runs a Windows program or the test host under Wine in dir, the shell
// settings in environment first; its output comes back with Linux line
// ends.
RunResult RunWindows(const ScratchDir& dir, const std::string& program, const Lines& args,
                     const std::string& environment = "") {
  const std::string wine = environment + " WINEPREFIX=" + Quote(WYRL_WINE_PREFIX) +
                           " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + Quote(WYRL_WINE);
  RunResult r = dir.Run(kWindows + "/" + program, args, wine);
  r.output = Unix(r.output);
  r.errors = Unix(r.errors);
  for (std::string& line : r.console)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return r;
}

std::string Show(const RunResult& r) {
  return "exit status " + std::to_string(r.exitCode) + ", output:\n" + r.output + r.errors;
}

void CopyInto(const ScratchDir& dir, const std::string& file) {
  fs::copy_file(file, dir / fs::path(file).filename().string(), fs::copy_options::overwrite_existing);
}

// Two texts with the same words on the same lines, where numbers are equal
// as values (1e-05 and 1e-005 alike); an empty text when they are.
std::string ValueDifference(const std::string& expected, const std::string& actual) {
  const Lines a = wyrl_test::SplitLines(Unix(expected)), b = wyrl_test::SplitLines(Unix(actual));
  if (a.size() != b.size())
    return std::to_string(a.size()) + " lines expected, " + std::to_string(b.size()) + " found";
  for (size_t i = 0; i < a.size(); ++i) {
    std::istringstream x(a[i]), y(b[i]);
    std::string u, v;
    while (true) {
      const bool more = static_cast<bool>(x >> u);
      if (more != static_cast<bool>(y >> v)) return "line " + std::to_string(i + 1) + " has other words";
      if (!more) break;
      char* uEnd;
      char* vEnd;
      const double du = std::strtod(u.c_str(), &uEnd), dv = std::strtod(v.c_str(), &vEnd);
      const bool numbers = *uEnd == '\0' && *vEnd == '\0' && !u.empty();
      if (numbers ? !(du == dv || (std::isnan(du) && std::isnan(dv))) : u != v)
        return "line " + std::to_string(i + 1) + ": " + v + " where " + u + " was expected";
    }
  }
  return "";
}

Lines WithoutTimes(const Lines& lines) {
  Lines kept;
  for (const std::string& line : lines)
    if (line.find("Time") == std::string::npos) kept.push_back(line);
  return kept;
}

// ---- Console programs --------------------------------------------------------

// Bad inputs give the Linux programs' exit statuses, console lines and
// error output.
TEST(WindowsProgramsTest, BadInputsAsOnLinux) {
  const struct {
    const char* program;
    Lines args;
  } cases[] = {
      {"WYRLTrain", {}},
      {"WYRLTrain", {"-X", "1", "moons.train"}},
      {"WYRLTrain", {"-D", "2", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "missing.train"}},
      {"WYRLTrain", {"-D", "2", "-lW", "0", "-lT", "0.1", "-lP", "0.1", "-S", "1", "moons.train"}},
      {"WYRLTrain", {"-D", "2", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "bad_line.train"}},
      {"WYRLTrain", {"-D", "2", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "short.train"}},
      {"WYRLTrain", {"-D", "2x", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "moons.train"}},
      {"WYRLTrain", {"-D", "2", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "two.train"}},
      {"WYRLTrain", {"-D", "2", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "taken", "m"}},
      {"WYRLTrain",
       {"-D", "2", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "moons.train", "taken"}},
      {"WYRLTrain",
       {"-D", "2", "-lW", "0.1", "-lT", "0.1", "-lP", "0.1", "-S", "1", "data.model1", "data"}},
      {"WYRLPredict", {"missing", "moons.test"}},
      {"WYRLPredict", {"m", "moons.test", "-Q", "1"}},
      {"WYRLPredict", {"m", "moons.test", "-N", "0x1"}},
      {"WYRLPredict", {"m", "taken"}},
      {"WYRLPredict", {"m", "moons.test", "-R", "moons.test"}},
      {"WYRLPredict", {"m", "moons.test", "-R", "m.model1"}},
      {"WYRLPredict", {"m", "moons.test", "-R", "taken"}},
      {"WYRLTune", {"-D", "2,x", "moons.train"}},
      {"WYRLTune", {"missing.train"}},
      {"WYRLTune", {"two.train", "t"}},
      {"WYRLConvert", {"missing.svm", "out.txt"}},
      {"WYRLConvert", {"-z", "1", "in.svm", "out.txt"}},
      {"WYRLConvert", {"taken", "out.txt"}},
      {"WYRLConvert", {"in.svm", "taken"}},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    ScratchDir onLinux("linux"), windows("windows");
    for (const ScratchDir* dir : {&onLinux, &windows}) {
      CopyInto(*dir, kExamples + "/moons.train");
      CopyInto(*dir, kExamples + "/moons.test");
      CopyInto(*dir, kFixtures + "/bad_line.train");
      CopyInto(*dir, kFixtures + "/short.train");
      fs::copy_file(kExamples + "/moons.train", *dir / "data.model1");
      // A model file, to be refused as an output (it is never read).
      fs::copy_file(kExamples + "/moons.test", *dir / "m.model1");
      // A folder where a file is read or written, and labels of 2 alone.
      fs::create_directory(*dir / "taken");
      fs::create_directory(*dir / "taken.model1");
      std::ofstream(*dir / "two.train") << "2 2\n2 0.5 0.5\n2 0.1 0.2\n";
      std::ofstream(*dir / "in.svm") << "1 1:2\n-1 2:3\n";
    }
    const RunResult expected = onLinux.Run(LinuxProgram(c.program), c.args);
    const RunResult actual = RunWindows(windows, std::string(c.program) + ".exe", c.args);
    EXPECT_NE(expected.exitCode, 0) << Show(expected);
    EXPECT_EQ(actual.exitCode, expected.exitCode) << Show(actual);
    EXPECT_EQ(actual.console, expected.console);
    EXPECT_EQ(actual.errors, expected.errors);
  }
}

// The core trains the runs of the settings on the file with streams of the
// Microsoft C runtime's kind, as WYRLTrain.exe does, and writes their model
// files under base + ".model" + j: the Linux side of the comparison.
template <typename Point>
void WriteMicrosoftModels(const wyrl::DataSet<Point>& data, const wyrl::Settings& settings,
                          const std::string& base) {
  const std::vector<RandomStream> streams =
      wyrl::RunStreams(settings, data.numPoints, data.dim, 1, RandomKind::Msvcrt);
  for (int j = 0; j < settings.NRun; ++j) {
    RandomStream stream = streams[j];
    double milliseconds;
    const wyrl::Model model = wyrl::TrainRun(data, settings, stream, &milliseconds);
    const std::string name = base + ".model" + std::to_string(j + 1);
    ASSERT_TRUE(wyrl::WriteModel(name.c_str(), model).ok());
  }
}

// Sparse points of a dense data set (the stored entries the non-zero values),
// held here.
class SparseCopy {
 public:
  explicit SparseCopy(const wyrl::DataSet<wyrl::DensePoint>& dense) {
    starts_.push_back(0);
    for (int i = 0; i < dense.numPoints; ++i) {
      for (int j = 0; j < dense.dim; ++j) {
        if (dense.points[i][j] != 0.0f) {
          rows_.push_back(j);
          values_.push_back(dense.points[i][j]);
        }
      }
      starts_.push_back(static_cast<int64_t>(values_.size()));
    }
    points_ = wyrl::BuildSparseData(starts_.data(), rows_.data(), values_.data(), dense.numPoints);
    data_.points = points_;
    data_.labels = dense.labels;
    data_.numPoints = dense.numPoints;
    data_.dim = dense.dim;
  }
  ~SparseCopy() { wyrl::FreeSparseData(points_, data_.numPoints); }
  SparseCopy(const SparseCopy&) = delete;
  SparseCopy& operator=(const SparseCopy&) = delete;

  const wyrl::DataSet<wyrl::SparsePoint>& data() const { return data_; }
  const std::vector<int64_t>& starts() const { return starts_; }
  const std::vector<int64_t>& rows() const { return rows_; }
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<int64_t> starts_, rows_;
  std::vector<double> values_;
  wyrl::SparsePoint* points_ = nullptr;
  wyrl::DataSet<wyrl::SparsePoint> data_;
};

const Lines kTrainArgs = {"-D", "3", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S", "1",
                          "-N", "2", "-I",  "2000", "moons.train", "m"};

// Train, predict and tune on the example under Wine: the same models on one
// thread as on all, the values the core computes with the Microsoft
// generator on Linux, dense or sparse, and the scores of the Linux
// predictor.
TEST(WindowsProgramsTest, TrainPredictAndTuneTheExample) {
  ScratchDir all("all"), one("one"), onLinux("linux");
  for (const ScratchDir* dir : {&all, &one, &onLinux}) {
    CopyInto(*dir, kExamples + "/moons.train");
    CopyInto(*dir, kExamples + "/moons.test");
  }
  const RunResult trained = RunWindows(all, "WYRLTrain.exe", kTrainArgs);
  ASSERT_EQ(trained.exitCode, 0) << Show(trained);
  const RunResult single = RunWindows(one, "WYRLTrain.exe", kTrainArgs, "OMP_NUM_THREADS=1");
  ASSERT_EQ(single.exitCode, 0) << Show(single);
  for (const char* name : {"m.model1", "m.model2"}) {
    const std::string model = ReadFile(all / name);
    EXPECT_FALSE(model.empty()) << name;
    EXPECT_EQ(ReadFile(one / name), model) << name << ": one thread against the default";
  }

  TextData points(kExamples + "/moons.train");
  ASSERT_TRUE(points.ok());
  wyrl::Settings settings;
  settings.depth = 3;
  settings.lW = settings.lTheta = settings.lThetaPrime = 0.01f;
  settings.Sigma = 1.0f;
  settings.MaxIter = 2000;
  settings.NRun = 2;
  WriteMicrosoftModels(points.set(), settings, (onLinux / "dense").string());
  const SparseCopy sparse(points.set());
  WriteMicrosoftModels(sparse.data(), settings, (onLinux / "sparse").string());
  for (int j = 1; j <= 2; ++j) {
    const std::string windows = ReadFile(all / ("m.model" + std::to_string(j)));
    for (const char* kind : {"dense", "sparse"}) {
      SCOPED_TRACE(std::string(kind) + " core, model " + std::to_string(j));
      const std::string expected =
          ReadFile(onLinux / (std::string(kind) + ".model" + std::to_string(j)));
      EXPECT_EQ(ValueDifference(expected, windows), "");
      // This build's C runtime writes the digits of the GNU one, and files
      // are written as bytes, with the line ends of Linux: the same bytes.
      EXPECT_EQ(windows, expected);
    }
    // The Linux predictor scores with the Windows models.
    fs::copy_file(all / ("m.model" + std::to_string(j)), onLinux / ("m.model" + std::to_string(j)));
  }

  const Lines predictArgs = {"m", "moons.test", "-N", "2", "-E", "1"};
  const RunResult predicted = RunWindows(all, "WYRLPredict.exe", predictArgs);
  ASSERT_EQ(predicted.exitCode, 0) << Show(predicted);
  const RunResult expected = onLinux.Run(LinuxProgram("WYRLPredict"), predictArgs);
  ASSERT_EQ(expected.exitCode, 0) << Show(expected);
  EXPECT_EQ(WithoutTimes(predicted.console), WithoutTimes(expected.console));
  for (const char* name : {"m.output1", "m.output2", "m.outputE"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ValueDifference(ReadFile(onLinux / name), ReadFile(all / name)), "");
    EXPECT_EQ(ReadFile(all / name), ReadFile(onLinux / name));
  }
  bool accurate = false;
  for (const std::string& line : predicted.console)
    if (line.rfind("Ensemble Accuracy : ", 0) == 0) accurate = std::stod(line.substr(20)) > 0.95;
  EXPECT_TRUE(accurate) << Show(predicted);

  // The null device takes the result file as /dev/null does on Linux:
  // written in place, with no temporary file beside it.
  const std::set<std::string> names = all.Names();
  const RunResult toNull = RunWindows(all, "WYRLPredict.exe", {"m", "moons.test", "-R", "NUL"});
  EXPECT_EQ(toNull.exitCode, 0) << Show(toNull);
  EXPECT_EQ(all.Names(), names);

  // A small grid; its final model is the one that the printed WYRLTrain
  // command writes.
  const RunResult tuned = RunWindows(
      all, "WYRLTune.exe", {"-D", "2,3", "-l", "0.1,0.01", "-S", "1,10", "-F", "3", "-I", "500",
                            "moons.train", "t"});
  ASSERT_EQ(tuned.exitCode, 0) << Show(tuned);
  Lines command;
  for (const std::string& line : tuned.console) {
    const std::string label = "WYRLTrain command : WYRLTrain ";
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream words(line.substr(label.size()));
    for (std::string w; words >> w;) command.push_back(w);
  }
  ASSERT_GE(command.size(), 2u) << Show(tuned);
  EXPECT_EQ(command[command.size() - 2], "moons.train");
  EXPECT_EQ(command.back(), "t");
  command.back() = "again";
  const RunResult retrained = RunWindows(all, "WYRLTrain.exe", command);
  ASSERT_EQ(retrained.exitCode, 0) << Show(retrained);
  EXPECT_FALSE(ReadFile(all / "t.model1").empty());
  EXPECT_EQ(ReadFile(all / "again.model1"), ReadFile(all / "t.model1"));
}

// WYRLConvert.exe writes the bytes of the Linux program, small and large
// exponents included.
TEST(WindowsProgramsTest, ConvertWritesTheLinuxBytes) {
  ScratchDir onLinux("linux"), windows("windows");
  const Lines args = {"-d", "4", "in.svm", "out.txt"};
  for (const ScratchDir* dir : {&onLinux, &windows})
    std::ofstream(*dir / "in.svm") << "3 1:2.5 3:1e-05\n7 2:-3e+30 4:0.1 # seven\n3 4:1.17549435e-38\n";
  const RunResult expected = onLinux.Run(LinuxProgram("WYRLConvert"), args);
  ASSERT_EQ(expected.exitCode, 0) << Show(expected);
  const RunResult actual = RunWindows(windows, "WYRLConvert.exe", args);
  ASSERT_EQ(actual.exitCode, 0) << Show(actual);
  EXPECT_EQ(actual.console, expected.console);
  const std::string text = ReadFile(onLinux / "out.txt");
  EXPECT_NE(text.find("1e-05"), std::string::npos) << text;
  EXPECT_EQ(ValueDifference(text, ReadFile(windows / "out.txt")), "");
  EXPECT_EQ(ReadFile(windows / "out.txt"), text);
}

// WYRLConvert.exe writes the Linux program's .npy files, and
// WYRLPredict.exe scores them where they lie (MapViewOfFile) as the Linux
// program scores them.
TEST(WindowsProgramsTest, NpyFilesAsOnLinux) {
  ScratchDir onLinux("linux"), windows("windows");
  for (const ScratchDir* dir : {&onLinux, &windows}) CopyInto(*dir, kExamples + "/moons.test");
  CopyInto(onLinux, kExamples + "/moons.train");
  const Lines convert = {"moons.test", "t.npy"};
  ASSERT_EQ(onLinux.Run(LinuxProgram("WYRLConvert"), convert).exitCode, 0);
  const RunResult converted = RunWindows(windows, "WYRLConvert.exe", convert);
  ASSERT_EQ(converted.exitCode, 0) << Show(converted);
  for (const char* name : {"t.npy", "t.labels.npy"}) {
    EXPECT_FALSE(ReadFile(onLinux / name).empty()) << name;
    EXPECT_EQ(ReadFile(windows / name), ReadFile(onLinux / name)) << name;
  }
  ASSERT_EQ(onLinux.Run(LinuxProgram("WYRLTrain"), {"-D", "2", "-lW", "0.01", "-lT", "0.01", "-lP",
                                                    "0.01", "-S", "1", "-I", "300", "moons.train",
                                                    "m"})
                .exitCode,
            0);
  fs::copy_file(onLinux / "m.model1", windows / "m.model1");
  const Lines predict = {"m", "t.npy"};
  ASSERT_EQ(onLinux.Run(LinuxProgram("WYRLPredict"), predict).exitCode, 0);
  const RunResult predicted = RunWindows(windows, "WYRLPredict.exe", predict);
  ASSERT_EQ(predicted.exitCode, 0) << Show(predicted);
  EXPECT_FALSE(ReadFile(onLinux / "m.output1").empty());
  EXPECT_EQ(ReadFile(windows / "m.output1"), ReadFile(onLinux / "m.output1"));
}

// ---- Plug-ins --------------------------------------------------------------

TEST(WindowsPlugInsTest, HostChecksPass) {
  ScratchDir dir("host");
  CopyInto(dir, kExamples + "/moons.train");
  const RunResult r = RunWindows(dir, "test-host/wyrl_mex_host.exe", {"check", kWindows, "moons.train"});
  EXPECT_EQ(r.exitCode, 0) << Show(r);
  EXPECT_NE(r.output.find(" checks passed, 0 failed"), std::string::npos) << Show(r);
}

std::string HexWord(uint64_t bits, int digits) {
  char word[24];
  std::snprintf(word, sizeof word, "%0*" PRIx64, digits, bits);
  return word;
}

// The plug-ins' results on the example, from the host under Wine on the
// default number of threads and on three, are the bits of the sparse core
// on Linux with a stream of the Microsoft kind seeded with 1.
TEST(WindowsPlugInsTest, SameBitsAsTheSparseCoreWithTheMicrosoftStream) {
  TextData points(kExamples + "/moons.train");
  ASSERT_TRUE(points.ok());
  const SparseCopy sparse(points.set());
  const wyrl::DataSet<wyrl::SparsePoint>& data = sparse.data();
  wyrl::Settings settings;
  settings.depth = 3;
  settings.lW = 0.01f;
  settings.lTheta = 0.02f;
  settings.lThetaPrime = 0.005f;
  settings.Sigma = 1.0f;
  settings.MaxIter = 1500;
  RandomStream start(7, RandomKind::Msvcrt);
  const wyrl::Model initial = wyrl::InitModel(settings, data.dim, start);

  ScratchDir dir("plugin");
  {
    std::ofstream out(dir / "case.txt");
    out << data.dim << ' ' << data.numPoints << ' ' << sparse.values().size() << '\n';
    for (int64_t s : sparse.starts()) out << s << '\n';
    for (int64_t r : sparse.rows()) out << r << '\n';
    for (double v : sparse.values()) out << HexWord(wyrl_test::Bits(v), 16) << '\n';
    for (int i = 0; i < data.numPoints; ++i) out << HexWord(wyrl_test::Bits(data.labels[i]), 8) << '\n';
    out << wyrl::ShapeOf(initial).Rows(wyrl::Matrix::Theta) << '\n';
    for (const std::vector<float>* m : {&initial.Theta, &initial.W, &initial.ThetaPrime})
      for (float f : *m) out << HexWord(wyrl_test::Bits(f), 8) << '\n';
    // The settings as the host passes them: doubles that the gateway rounds.
    for (float f : {settings.lW, settings.lTheta, settings.lThetaPrime, settings.Sigma})
      out << HexWord(wyrl_test::Bits(static_cast<double>(f)), 16) << '\n';
    out << settings.MaxIter << '\n';
  }

  wyrl::Model model = initial;
  RandomStream stream(1, RandomKind::Msvcrt);
  wyrl::WYRLTrain(data, settings, model.W.data(), model.ThetaPrime.data(), model.Theta.data(), stream);
  std::vector<float> scores(data.numPoints);
  const int correct = wyrl::WYRLEvaluate(wyrl::ViewOf(model), data, scores.data());
  std::vector<std::string> expected;
  for (const std::vector<float>* m : {&model.W, &model.Theta, &model.ThetaPrime})
    for (float f : *m) expected.push_back(HexWord(wyrl_test::Bits(f), 8));
  expected.push_back(std::to_string(correct));
  for (float f : scores) expected.push_back(HexWord(wyrl_test::Bits(f), 8));
  EXPECT_GT(correct, data.numPoints * 9 / 10);

  for (const char* threads : {"", "OMP_NUM_THREADS=3"}) {
    SCOPED_TRACE(*threads ? threads : "default threads");
    const RunResult r = RunWindows(dir, "test-host/wyrl_mex_host.exe",
                                   {"train", kWindows, "case.txt", "result.txt"}, threads);
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    std::istringstream words(ReadFile(dir / "result.txt"));
    std::vector<std::string> actual;
    for (std::string w; words >> w;) actual.push_back(w);
    EXPECT_EQ(actual, expected);
  }
}

// The Microsoft kind of stream is the Windows C runtime's rand().
TEST(WindowsRandomTest, MicrosoftStreamIsTheCRuntimesRand) {
  ScratchDir dir("rand");
  for (unsigned seed : {1u, 12345u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const RunResult r =
        RunWindows(dir, "test-host/wyrl_mex_host.exe", {"rand", std::to_string(seed), "5000"});
    ASSERT_EQ(r.exitCode, 0) << Show(r);
    RandomStream stream(seed, RandomKind::Msvcrt);
    Lines expected;
    for (int k = 0; k < 5000; ++k) expected.push_back(std::to_string(stream.Next()));
    expected.push_back("RAND_MAX " + std::to_string(stream.Max()));
    EXPECT_EQ(r.console, expected);
  }
}

}  // namespace
