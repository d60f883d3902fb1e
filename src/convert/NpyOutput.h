// WYRLConvert's .npy output: a data file of either format (told by its
// content, as WYRLTrain tells it) streamed into OUT.npy, its float32 rows
// of features, and OUT.labels.npy, its labels, as the data reader reads
// them, or mapped by -c to +1 for that label and -1 for every other. The
// input is read line by line and each row written as it comes, so the
// memory taken is a line's, whatever the file's size; the row count is
// written into both headers at the end, in the room that NumPy's headers
// keep for it. Both files are written whole or not at all.
#ifndef WYRL_NPY_OUTPUT_H
#define WYRL_NPY_OUTPUT_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "Console.h"
#include "DataText.h"
#include "NpyFile.h"
#include "Status.h"

// What a .npy conversion is asked: the files, -d (negative when not given)
// and -c (classText empty when not given; the label compared in single
// precision, as the labels file holds it).
struct NpyConversion {
  std::string input, output;
  int featureLimit = -1;
  std::string classText;
  float positiveClass = 0.0f;
};

// Writes a header at the start of the file and goes back to its end: the
// header is written before the rows with the count 0, and again at the end
// with the count, in the same room. False when a write failed (errno).
inline bool WriteNpyHeader(std::FILE* file, const std::vector<uint64_t>& shape) {
  const std::string header = wyrl::NpyHeaderBytes(shape);
  errno = 0;
  return std::fseek(file, 0, SEEK_SET) == 0 &&
         std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
         std::fseek(file, 0, SEEK_END) == 0;
}

// Converts; ends the program (ProgramEnd) on a failure, the outputs then
// left as they were.
inline void ConvertToNpy(const NpyConversion& c) {
  const std::string labelsFile = wyrl::NpyLabelsName(c.output);
  for (const std::string& output : {c.output, labelsFile})
    if (wyrl::SameFile(output, c.input))
      Reject("Refusing to write " + output + ": it is the input file " + c.input + ".");
  wyrl::AtomicFileSet files(wyrl::WriteWords{"Error in creating file: ", "Error in writing file: "},
                            &ProgramTemporaries());
  EndOnFailure(files.Open(c.output));
  EndOnFailure(files.Open(labelsFile));
  const bool mapped = !c.classText.empty();
  uint64_t points = 0, positives = 0;
  int features = 0;
  bool written[2] = {true, true};  // the features file's writes, the labels file's
  const auto headers = [&]() {
    written[0] = written[0] && WriteNpyHeader(files.file(0), {points, static_cast<uint64_t>(features)});
    written[1] = written[1] && WriteNpyHeader(files.file(1), {points});
    return written[0] && written[1];
  };
  wyrl::DataFormat format = wyrl::DataFormat::Dense;
  wyrl::PointStream stream;
  stream.begin = [&](wyrl::DataFormat f, int n) {
    const std::string problem = f == wyrl::DataFormat::Dense
                                    ? FeatureOptionProblem(c.featureLimit, n, c.input)
                                    : std::string();
    if (!problem.empty()) Reject(problem);
    format = f;
    features = n;
    return headers();
  };
  stream.take = [&](const float* row, double label) {
    float value = static_cast<float>(label);
    if (mapped) {
      positives += value == c.positiveClass;
      value = value == c.positiveClass ? 1.0f : -1.0f;
    }
    ++points;
    const size_t n = static_cast<size_t>(features);
    errno = 0;
    written[0] = std::fwrite(row, sizeof(float), n, files.file(0)) == n;
    written[1] = written[0] && std::fwrite(&value, sizeof value, 1, files.file(1)) == 1;
    return written[1];
  };
  EndOnFailure(wyrl::StreamDataFile(c.input.c_str(), c.featureLimit, stream));
  if (written[0] && written[1]) headers();
  EndOnFailure(files.Finish(0, written[0]));
  EndOnFailure(files.Finish(1, written[1]));
  if (mapped && positives == 0)
    Reject("The label " + c.classText + " given by -c is not in " + c.input + ".");
  EndOnFailure(files.Commit());
  std::cout << "Converted " << c.input << " ("
            << (format == wyrl::DataFormat::Dense ? "dense" : "sparse") << ") to " << c.output
            << " and " << labelsFile << std::endl
            << "Points : " << points << std::endl
            << "Features : " << features << std::endl
            << "Labels : "
            << (mapped ? c.classText + " -> +1, every other label -> -1" : std::string("as read"))
            << std::endl;
}

#endif  // WYRL_NPY_OUTPUT_H
