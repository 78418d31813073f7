// LineWriter: appends text to a std::string through a raw cursor, growing the string only when
// the room left is too small, and copying short texts with fixed-size moves instead of calls.
// The string holds scratch bytes past the cursor until finish() cuts it to what was written.
// A line may not outgrow a limit (by default the largest result the C interface can return):
// a write that would pass it is dropped and the writer reports overflowed(), so that inputs
// that expand without bound fail instead of exhausting memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::compress {

inline constexpr size_t kMaxLineBytes = 2147483647;

class LineWriter {
 public:
  // Starts an empty line in out, with room for at least expected bytes before any growth.
  LineWriter(std::string& out, size_t expected, size_t limit = kMaxLineBytes)
      : out_(out), limit_(limit) {
    if (expected > limit_) expected = limit_;
    out_.clear();
    out_.resize(expected > out_.capacity() ? expected : out_.capacity());
    cur_ = out_.data();
    end_ = cur_ + (out_.size() < limit_ ? out_.size() : limit_);
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Inline at every call: a call would cost more than these short writes.
  [[gnu::always_inline]] void put(char c) {
    if (cur_ == end_ && !grow(1)) return;
    *cur_++ = c;
  }

  [[gnu::always_inline]] void append(std::string_view s) {
    const size_t n = s.size();
    if (static_cast<size_t>(end_ - cur_) < n && !grow(n)) return;
    copy(cur_, s.data(), n);
    cur_ += n;
  }

  // True once a write was dropped because the line would have passed its limit.
  bool overflowed() const { return overflowed_; }

  size_t size() const { return static_cast<size_t>(cur_ - out_.data()); }

  // The bytes written since the writer held start bytes; valid until the next write.
  std::string_view written_since(size_t start) const {
    return std::string_view(out_.data() + start, size() - start);
  }

  // Cuts the string to the bytes written; the writer must not be used afterwards.
  void finish() { out_.resize(size()); }

 private:
  // Short copies as two overlapping fixed-size moves, which compile to plain loads and stores.
  [[gnu::always_inline]] static void copy(char* dst, const char* src, size_t n) {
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

  [[gnu::noinline]] bool grow(size_t n) {
    const size_t used = size();
    if (overflowed_ || n > limit_ - used) {
      overflowed_ = true;
      return false;
    }
    const size_t want = used + n;
    const size_t doubled = 2 * out_.size() < limit_ ? 2 * out_.size() : limit_;
    out_.resize(want > doubled ? want : doubled);
    cur_ = out_.data() + used;
    end_ = out_.data() + (out_.size() < limit_ ? out_.size() : limit_);
    return true;
  }

  std::string& out_;
  size_t limit_;
  bool overflowed_ = false;
  char* cur_;
  char* end_;
};

}  // namespace qv::compress
