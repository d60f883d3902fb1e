// The readers take a file name: each fuzz input is written to one file of
// the process's own, which the reader then opens.
#ifndef WYRL_FUZZ_FILE_H
#define WYRL_FUZZ_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

inline const char* FuzzFileWith(const uint8_t* data, size_t size) {
  static std::string name;
  if (name.empty()) {
    char pattern[] = "/tmp/wyrl_fuzz_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    close(fd);
    name = pattern;
    std::atexit([] { std::remove(name.c_str()); });
  }
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
  return name.c_str();
}

#endif  // WYRL_FUZZ_FILE_H
