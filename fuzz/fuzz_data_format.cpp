// Fuzz target: telling a data file's format from its first lines, then
// reading it with one opening. The format told from the bytes in memory is
// the one told from the file, and it rests on the first deciding line
// alone: when a dense header and a sparse line appended after the bytes
// give the same format, the bytes had decided it, and decide it alone too.
// Reading the file in the format told either reads it or refuses it with
// one line.
#include <cstdlib>
#include <string>

#include "DataText.h"
#include "FuzzFile.h"
#include "SparseText.h"

namespace {

wyrl::DataFormat FormatOf(const std::string& text) {
  return wyrl::DataFormatOfText(text.data(), text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > wyrl::kFormatBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const wyrl::DataFormat format = FormatOf(text);
  const char* name = FuzzFileWith(data, size);
  if (wyrl::DataFormatOf(name) != format) std::abort();
  const wyrl::DataFormat beforeHeader = FormatOf(text + "\n2 3\n");
  const wyrl::DataFormat beforeSparse = FormatOf(text + "\n1 1:1\n");
  if (beforeHeader == beforeSparse && beforeHeader != format) std::abort();
  if (beforeHeader != wyrl::DataFormat::Dense && beforeHeader != beforeSparse) std::abort();

  wyrl::DataText read;
  const wyrl::Status status = wyrl::ReadDataFile(name, -1, read);
  if (read.format != format) std::abort();
  if (!status.ok() && status.message.find('\n') != std::string::npos) std::abort();
  return 0;
}
