// Fuzz target: the reader of the sparse text format on any bytes. It must
// either read points whose indices increase from 0 and stay below the
// largest index, with finite labels and values, or refuse the file with
// one line. A file read whole is read again with its largest index as the
// number of features given (the same points) and with one fewer (refused
// at a line); its sparse points carry the constant feature last, and
// fitting them to fewer features either fits or is refused with one line.
#include <cmath>
#include <cstdlib>
#include <string>

#include "DataText.h"
#include "FuzzFile.h"
#include "SparseText.h"

namespace {

void CheckRefusal(const wyrl::Status& status) {
  if (status.ok() || status.message.empty() || status.message.find('\n') != std::string::npos)
    std::abort();
}

void CheckPoints(const wyrl::SparseText& text) {
  const size_t numPoints = text.labels.size();
  if (text.starts.size() != numPoints + 1 || text.lines.size() != numPoints ||
      text.starts.front() != 0 || text.starts.back() != text.indices.size() ||
      text.values.size() != text.indices.size())
    std::abort();
  for (size_t i = 0; i < numPoints; ++i) {
    if (!std::isfinite(text.labels[i]) || (i > 0 && text.lines[i] <= text.lines[i - 1])) std::abort();
    for (size_t k = text.starts[i]; k < text.starts[i + 1]; ++k) {
      if (text.indices[k] < 0 || text.indices[k] >= text.features || !std::isfinite(text.values[k]))
        std::abort();
      if (k > text.starts[i] && text.indices[k] <= text.indices[k - 1]) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* name = FuzzFileWith(data, size);
  wyrl::DataFormatOf(name);
  wyrl::SparseText text;
  const wyrl::Status status = wyrl::ReadSparseText(name, -1, text);
  if (!status.ok()) {
    CheckRefusal(status);
    return 0;
  }
  CheckPoints(text);
  const int features = text.features;
  wyrl::SparseText again;
  if (!wyrl::ReadSparseText(name, features, again).ok() || again.indices != text.indices ||
      again.values != text.values || again.labels != text.labels)
    std::abort();
  if (features > 0) CheckRefusal(wyrl::ReadSparseText(name, features - 1, again));

  // Points over a modest number of features: a model of billions of
  // features is the trainer's to refuse, not the reader's.
  if (features > (1 << 20)) return 0;
  const size_t numPoints = text.labels.size();
  wyrl::SparsePoints points = wyrl::MakeSparsePoints(std::move(text), features);
  if (points.rows.size() != numPoints || points.dim != features + 1) std::abort();
  for (const wyrl::SparseRow& row : points.rows)
    if (row.nnz < 1 || row.indices[row.nnz - 1] != features || row.values[row.nnz - 1] != 1.0f)
      std::abort();
  const wyrl::Status fitted = wyrl::FitSparsePoints(points, features / 2, "f", "of the model");
  if (!fitted.ok()) {
    CheckRefusal(fitted);
  } else {
    for (const wyrl::SparseRow& row : points.rows)
      if (row.indices[row.nnz - 1] != features / 2 ||
          (row.nnz >= 2 && row.indices[row.nnz - 2] >= features / 2))
        std::abort();
  }
  return 0;
}
