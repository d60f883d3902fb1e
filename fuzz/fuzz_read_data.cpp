// Fuzz target: the text data reader on any bytes. It must either read a
// data set of the declared shape or refuse the file with one line.
#include <cstdlib>

#include "FuzzFile.h"
#include "Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  float** rows = nullptr;
  float* labels = nullptr;
  int dim = -1, numPoints = -1;
  const wyrl::FileStatus status = wyrl::ReadData(FuzzFileWith(data, size), rows, labels, dim, numPoints);
  if (status.ok()) {
    if (dim < 1 || numPoints < 0) std::abort();
    for (int i = 0; i < numPoints; ++i)
      if (rows[i][dim - 1] != 1.0f) std::abort();  // the constant feature
    wyrl::FreeDenseData(rows, labels, numPoints);
  } else if (status.message.empty() || status.message.find('\n') != std::string::npos ||
             rows || labels) {
    std::abort();
  }
  return 0;
}
