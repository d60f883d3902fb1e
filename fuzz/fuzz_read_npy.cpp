// Fuzz target: the .npy header's reader and check on any bytes. It must
// either read a header that lies within the bytes and whose shape the
// check can size, or refuse them with one line naming the file.
#include <cstdlib>
#include <string>

#include "NpyFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wyrl::NpyHeader header;
  const wyrl::Status status = wyrl::ParseNpyHeader(data, size, "fuzz.npy", header);
  if (!status.ok()) {
    if (status.message.rfind("Error in fuzz.npy: ", 0) != 0 ||
        status.message.find('\n') != std::string::npos)
      std::abort();
    return 0;
  }
  if (header.dataOffset > size || header.shape.size() > wyrl::kNpyMaxDimensions) std::abort();
  for (size_t rank = 1; rank <= 2; ++rank) {
    const wyrl::Status checked =
        wyrl::CheckFloat32Array(header, size, rank, "(points, features)", "fuzz.npy");
    if (!checked.ok() && checked.message.find('\n') != std::string::npos) std::abort();
  }
  // What is read is written again as the same shape.
  if (header.descr == "<f4" && !header.fortranOrder) {
    const std::string again = wyrl::NpyHeaderBytes(header.shape);
    wyrl::NpyHeader reread;
    if (!wyrl::ParseNpyHeader(reinterpret_cast<const uint8_t*>(again.data()), again.size(),
                              "fuzz.npy", reread)
             .ok() ||
        reread.shape != header.shape || again.size() % 64 != 0)
      std::abort();
  }
  return 0;
}
