// LineReader: the lines of a text stream, one at a time, with their 1-based numbers and the
// count of bytes read so far (for progress). The line break ("\n" or "\r\n") is not part of
// the line. It reads the stream's file descriptor itself, so it can tell whether the next line
// is there without waiting (ready()): a sender on a pipe sends what it has before it waits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vextil {

class LineReader {
 public:
  // Reads in's file descriptor; nothing must have been read through in itself.
  explicit LineReader(std::FILE* in) : fd_(::fileno(in)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Lines are cut at this length: a longer one gives its first kMaxLine bytes, with
  // truncated() true, and the rest of it is skipped.
  static constexpr size_t kMaxLine = 16u << 20;

  // false at the end of the stream (or on a read error, see failed()). The line stays valid
  // until the next call.
  bool next(std::string_view& line);
  bool truncated() const { return truncated_; }
  // Whether next() can return without waiting for the stream: a whole line is buffered, the
  // stream has ended, or bytes are waiting to be read.
  bool ready() const;
  // ready(), waiting up to timeout_ms for bytes to arrive; also true when a signal cut the
  // wait short.
  bool wait_ready(int timeout_ms) const;
  uint64_t number() const { return number_; }
  uint64_t bytes_read() const { return bytes_read_; }
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::string buffer_ = std::string(65536, '\0');
  size_t start_ = 0, end_ = 0;  // the unread bytes are buffer_[start_, end_)
  bool ended_ = false, failed_ = false, truncated_ = false;
  uint64_t number_ = 0;
  uint64_t bytes_read_ = 0;
};

}  // namespace vextil
