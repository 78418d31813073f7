// LineReader: the lines of a text stream, one at a time, with their 1-based numbers and the
// count of bytes read so far (for progress). The line break ("\n" or "\r\n") is not part of
// the line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace vextil {

class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // false at the end of the stream (or on a read error, see failed()).
  bool next(std::string_view& line);
  uint64_t number() const { return number_; }
  uint64_t bytes_read() const { return bytes_read_; }
  bool failed() const { return std::ferror(in_) != 0; }

 private:
  std::FILE* in_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  uint64_t number_ = 0;
  uint64_t bytes_read_ = 0;
};

}  // namespace vextil
