// LineWriter: appends text to a std::string through a raw cursor, growing the string only when
// the room left is too small, and copying short texts with fixed-size moves instead of calls.
// The string holds scratch bytes past the cursor until finish() cuts it to what was written.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::compress {

class LineWriter {
 public:
  // Starts an empty line in out, with room for at least expected bytes before any growth.
  LineWriter(std::string& out, size_t expected) : out_(out) {
    out_.clear();
    out_.resize(expected > out_.capacity() ? expected : out_.capacity());
    cur_ = out_.data();
    end_ = cur_ + out_.size();
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void put(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
  }

  void append(std::string_view s) {
    const size_t n = s.size();
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    copy(cur_, s.data(), n);
    cur_ += n;
  }

  size_t size() const { return static_cast<size_t>(cur_ - out_.data()); }

  // The bytes written since the writer held start bytes; valid until the next write.
  std::string_view written_since(size_t start) const {
    return std::string_view(out_.data() + start, size() - start);
  }

  // Cuts the string to the bytes written; the writer must not be used afterwards.
  void finish() { out_.resize(size()); }

 private:
  // Short copies as two overlapping fixed-size moves, which compile to plain loads and stores.
  static void copy(char* dst, const char* src, size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(dst, src, 4);
      std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0 && n < 4) {
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    } else if (n > 16) {
      std::memcpy(dst, src, n);
    }
  }

  void grow(size_t n) {
    const size_t used = size();
    const size_t want = used + n;
    out_.resize(want > 2 * out_.size() ? want : 2 * out_.size());
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* cur_;
  char* end_;
};

}  // namespace qv::compress
