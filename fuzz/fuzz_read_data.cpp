// Fuzz target: the text data reader on any bytes. It must either read a
// data set of the declared shape or refuse the file with one line.
#include <cstdlib>

#include "DataText.h"
#include "FuzzFile.h"
#include "Status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wyrl::DenseData points;
  const wyrl::Status status = wyrl::ReadData(FuzzFileWith(data, size), points);
  if (status.ok()) {
    const int dim = points.dim;
    if (dim < 1 || points.labels.size() != points.rows.size()) std::abort();
    for (const float* row : points.rows)
      if (row[dim - 1] != 1.0f) std::abort();  // the constant feature
  } else if (status.message.empty() || status.message.find('\n') != std::string::npos ||
             !points.rows.empty() || !points.labels.empty() || !points.storage.empty()) {
    std::abort();
  }
  return 0;
}
