// PlainJsonText: a cursor over the plain form of a small JSON request, read without a parser.
// The plain form is what hosts usually send: an object of known member names in plain quotes,
// plain strings (bytes 0x20 to 0x7E without escapes), plain unsigned integers and null. A
// reader built on it gives up (nullopt) at anything else and leaves the text to the strict JSON
// reader; it must never read a text another way than that reader does.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace qv::codec {

class PlainJsonText {
 public:
  explicit PlainJsonText(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool take(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string of bytes 0x20 to 0x7E other than '"' and '\' after its opening quote; its
  // content, or nullopt at any other byte.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const char* const start = p_;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time: a lane is marked when its byte is a quote, a backslash, below
      // 0x20 or from 0x7F up; the lowest mark is the first such byte.
      constexpr uint64_t kOnes = 0x0101010101010101, kHigh = kOnes << 7;
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
        const uint64_t marks = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                (w - kOnes * 0x20) | (w + kOnes * 0x01) | w) &
                               kHigh;
        if (marks != 0) {
          p_ += std::countr_zero(marks) / 8;
          break;
        }
        p_ += 8;
      }
    }
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++p_;
    }
    const char* const stop = p_;
    if (!take('"')) return std::nullopt;
    return std::string_view(start, static_cast<size_t>(stop - start));
  }

  // The text up to the next '"', after an opening quote; the cursor moves past the closing
  // one. Nothing about the bytes in between is checked.
  std::optional<std::string_view> raw_string() {
    if (!take('"')) return std::nullopt;
    const auto* stop =
        static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
    if (stop == nullptr) return std::nullopt;
    const std::string_view s(p_, static_cast<size_t>(stop - p_));
    p_ = stop + 1;
    return s;
  }

  // The index in names of the quoted member name that comes next (the cursor then moves past
  // it), or names.size() when it is none of them, escaped forms included.
  size_t known_name(std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string_view name = names[i];
      if (static_cast<size_t>(end_ - p_) >= name.size() + 2 && p_[0] == '"' &&
          p_[name.size() + 1] == '"' && std::memcmp(p_ + 1, name.data(), name.size()) == 0) {
        p_ += name.size() + 2;
        return i;
      }
    }
    return names.size();
  }

  // Reads a whole object of the named members, each at most once, with JSON white space
  // between the tokens and around it: read_value(i) is called with the cursor at the value of
  // names[i] and returns false to give up. given[i] tells which members came. True when the
  // object ends the text.
  template <typename ReadValue>
  bool read_object(std::span<const std::string_view> names, std::span<bool> given,
                   ReadValue&& read_value) {
    skip_space();
    if (!take('{')) return false;
    do {
      skip_space();
      const size_t field = known_name(names);
      if (field == names.size() || given[field]) return false;
      given[field] = true;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!read_value(field)) return false;
      skip_space();
    } while (take(','));
    if (!take('}')) return false;
    skip_space();
    return at_end();
  }

  // 0, or 1 to 19 digits without a leading zero (always below 2^64), ending the value: what
  // follows may not run on into a fraction or an exponent.
  std::optional<uint64_t> plain_uint() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
    uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      int digits = 0;
      for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
        if (++digits > 19) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(*p_ - '0');
      }
    }
    if (!value_ends()) return std::nullopt;
    return v;
  }

 private:
  bool value_ends() const {
    return p_ != end_ && (*p_ == ',' || *p_ == '}' || *p_ == ' ' || *p_ == '\n' || *p_ == '\r' ||
                          *p_ == '\t');
  }

  const char* p_;
  const char* end_;
};

}  // namespace qv::codec
