// Reading a text file line by line, with the C library alone, so that
// the same reader serves every platform (getline is POSIX's, not Windows').
#ifndef WYRL_LINE_READER_H
#define WYRL_LINE_READER_H

#include <cstdio>
#include <cstring>
#include <vector>

namespace wyrl {

// Reads a file line by line through one growing buffer, so that lines of
// any length are read whole. A line keeps its line end.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file), buffer_(1 << 16) {}
  ~LineReader() { std::fclose(file_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets line and length to the next line; false at the end of the file
  // or on a read error (failed() tells which).
  bool Next(const char*& line, size_t& length) {
    for (;;) {
      const char* newline = static_cast<const char*>(
          std::memchr(buffer_.data() + scan_, '\n', filled_ - scan_));
      if (newline) {
        line = buffer_.data() + start_;
        length = static_cast<size_t>(newline - line) + 1;
        start_ = scan_ = start_ + length;
        return true;
      }
      scan_ = filled_;
      if (atEnd_) {
        if (start_ == filled_) return false;
        line = buffer_.data() + start_;
        length = filled_ - start_;
        start_ = scan_ = filled_;
        return true;
      }
      Refill();
    }
  }

  bool failed() const { return std::ferror(file_) != 0; }

 private:
  void Refill() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      filled_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const size_t got = std::fread(buffer_.data() + filled_, 1, buffer_.size() - filled_, file_);
    filled_ += got;
    if (got == 0) atEnd_ = true;
  }

  FILE* file_;
  std::vector<char> buffer_;
  size_t start_ = 0;   // first byte of the next line
  size_t scan_ = 0;    // bytes before this hold no line end of the next line
  size_t filled_ = 0;  // bytes of the buffer holding file data
  bool atEnd_ = false;
};

}  // namespace wyrl

#endif  // WYRL_LINE_READER_H
