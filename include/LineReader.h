// Reading a text file line by line or in large blocks of whole lines, with
// the C library alone, so that the same reader serves every platform
// (getline is POSIX's, not Windows').
#ifndef WYRL_LINE_READER_H
#define WYRL_LINE_READER_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace wyrl {

// The file text a reader holds in one block when it reads in blocks: the
// memory of a read is the values read plus two blocks (the one being parsed
// and the next one being read), however large the file, unless one line
// is longer.
const size_t kBlockBytes = size_t(4) << 20;

// Reads a file line by line, or block by block, so that lines of any length
// are read whole. A line keeps its line end. Owns the file and closes it.
class LineReader {
 public:
  explicit LineReader(FILE* file, size_t blockBytes = kBlockBytes)
      : file_(file), blockBytes_(std::max<size_t>(blockBytes, 1)) {
    buffer_.Resize(1 << 16, 0);
  }
  ~LineReader() { std::fclose(file_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets line and length to the next line; false at the end of the file,
  // or where reading failed (failed() then tells).
  bool Next(const char*& line, size_t& length) {
    for (;;) {
      const char* newline =
          static_cast<const char*>(std::memchr(buffer_.data() + scan_, '\n', filled_ - scan_));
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

  // Sets [begin, end) to the next lines: whole lines, at least one, at
  // most the block size together (or at most bytes, when that is less)
  // unless one line is longer, or what is left of the file. Only the file's
  // last line may lack its line end. False at the end of the file or where
  // reading failed. A block stays valid through the next call, so that it
  // can be parsed while the next one is read; what Next handed out before
  // is no longer valid. Blocks smaller than what the buffer holds are
  // handed out one after another where they lie; only where the file must
  // be read on does what follows the last block handed out move to the
  // other buffer, so that the bytes of a file are copied once, as they are
  // read, and then at most a line at a time.
  bool NextBlock(const char*& begin, const char*& end, size_t bytes = 0) {
    const size_t limit = bytes > 0 ? std::min(bytes, blockBytes_) : blockBytes_;
    if (!handedOut_ && buffer_.size() < blockBytes_) buffer_.Resize(blockBytes_, filled_);
    for (;;) {
      const size_t held = filled_ - start_;
      const char* first = buffer_.data() + start_;
      // Enough for a block: the block size, a full buffer, or the rest of
      // the file.
      if (held >= limit || (start_ == 0 && filled_ == buffer_.size()) ||
          (atEnd_ && held > 0)) {
        // The last line end within the block size, or else the first one.
        const char* last = first + std::min(held, limit);
        while (last > first && last[-1] != '\n') --last;
        if (last == first) {
          const char* newline = static_cast<const char*>(std::memchr(first, '\n', held));
          if (newline) {
            last = newline + 1;
          } else if (atEnd_) {
            last = first + held;
          }
        }
        if (last > first) {
          begin = first;
          end = last;
          start_ = scan_ = static_cast<size_t>(last - buffer_.data());
          handedOut_ = true;
          return true;
        }
        // A line longer than the block: the buffer grows to hold it whole.
      } else if (atEnd_) {
        return false;
      }
      if (handedOut_) {
        // The block handed out stays where it is: what follows it moves to
        // the other buffer, which the file is read on into.
        const size_t rest = filled_ - start_;
        spare_.Resize(std::max(blockBytes_, rest), 0);
        std::memcpy(spare_.data(), buffer_.data() + start_, rest);
        std::swap(buffer_, spare_);
        filled_ = rest;
        start_ = scan_ = 0;
        handedOut_ = false;
      }
      Refill();
    }
  }

  // Sets [begin, end) to the next bytes still to read, bytes of them, or
  // fewer where the file ends sooner, without taking them: Next and
  // NextBlock read them afterwards. A pipe is read until it holds as many,
  // so that it shows what a plain file of the same bytes shows.
  void Peek(size_t bytes, const char*& begin, const char*& end) {
    while (filled_ - start_ < bytes && !atEnd_) Refill();
    begin = buffer_.data() + start_;
    end = begin + std::min(filled_ - start_, bytes);
  }

  std::FILE* file() const { return file_; }

  // Reads what follows by readAt(into, count, offset), the file's bytes
  // from offset on (the bytes read, fewer only where the file ends, or -1
  // with errno set), in place of the C library's reads: a reading team's
  // threads then read the parts of a block side by side. Only for a
  // regular file, which can be read at any offset; an empty readAt goes
  // back to the C library's reads where these stopped.
  using ReadAt = std::function<int64_t(char* into, size_t count, int64_t offset)>;
  void ReadWith(ReadAt readAt) {
    if (readAt && !readAt_) {
      offset_ = std::ftell(file_);
      if (offset_ < 0) return;  // no position to read on from: the C library reads on
    } else if (!readAt && readAt_) {
      std::fseek(file_, static_cast<long>(offset_), SEEK_SET);
    }
    readAt_ = std::move(readAt);
  }

  // Whether the end came from a read error rather than the end of the file,
  // and the system's error number of that error.
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  // Bytes that are not cleared when they are allocated: the file's text
  // overwrites them.
  class Buffer {
   public:
    char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    // At least size bytes, the first keep of them kept.
    void Resize(size_t size, size_t keep) {
      if (size <= size_) return;
      std::unique_ptr<char[]> larger(new char[size]);
      if (keep) std::memcpy(larger.get(), data_.get(), keep);
      data_ = std::move(larger);
      size_ = size;
    }

   private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
  };

  void Refill() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, filled_ - start_);
      filled_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (filled_ == buffer_.size()) buffer_.Resize(buffer_.size() * 2, filled_);
    const size_t count = buffer_.size() - filled_;
    size_t got = 0;
    if (readAt_) {
      const int64_t read = readAt_(buffer_.data() + filled_, count, offset_);
      if (read < 0) {
        error_ = errno;
        atEnd_ = failed_ = true;
        return;
      }
      got = static_cast<size_t>(read);
      offset_ += read;
    } else {
      got = std::fread(buffer_.data() + filled_, 1, count, file_);
    }
    filled_ += got;
    if (got == 0) {
      atEnd_ = true;
      failed_ = std::ferror(file_) != 0;
      if (failed_) error_ = errno;
    }
  }

  FILE* file_;
  size_t blockBytes_;
  Buffer buffer_;
  Buffer spare_;       // where the text after a block handed out goes
  size_t start_ = 0;   // first byte of the next line
  size_t scan_ = 0;    // bytes before this hold no line end of the next line
  size_t filled_ = 0;  // bytes of the buffer holding file data
  ReadAt readAt_;      // empty: the C library reads
  int64_t offset_ = 0;  // with readAt_, the offset of the next byte to read
  bool handedOut_ = false;
  bool atEnd_ = false;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace wyrl

#endif  // WYRL_LINE_READER_H
