// SHA-256 (FIPS 180-4) of bytes in memory or of a file, as the lowercase
// hexadecimal text that the model set's description records.
#ifndef WYRL_SHA256_H
#define WYRL_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "Status.h"

namespace wyrl {

// A digest taken piece by piece: Add the bytes in order, then Hex.
struct Sha256 {
  uint32_t state[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  unsigned char block[64] = {};
  size_t used = 0;        // bytes waiting in block
  uint64_t total = 0;     // bytes added

  void Add(const void* data, size_t size);
  // The digest of everything added, as 64 hexadecimal digits; the state is
  // used up.
  std::string Hex();
};

std::string Sha256Hex(const void* data, size_t size);

// The digest and size of the file's bytes; a FileError with the reason when
// it cannot be read.
Status FileSha256(const std::string& fileName, std::string& hex, int64_t& bytes);

}  // namespace wyrl

#endif  // WYRL_SHA256_H
