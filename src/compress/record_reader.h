// RecordReader: a bounds-checked cursor over the binary records hosts hand in (unsigned
// big-endian integers, strings as a 4-byte length and that many bytes). Every read checks the
// remaining bytes first and fails without moving the cursor when they do not suffice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace qv::compress {

// The four bytes FF FF FF FF in place of a string length: an absent optional string.
inline constexpr uint32_t kAbsentLength = 0xFFFFFFFFu;

class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  bool read_u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }

  bool read_u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = big_endian(load<uint32_t>());
    pos_ += 4;
    return true;
  }

  // An IEEE-754 double stored big-endian.
  bool read_f64(double& v) {
    if (remaining() < 8) return false;
    v = std::bit_cast<double>(big_endian(load<uint64_t>()));
    pos_ += 8;
    return true;
  }

  // The next n bytes as a view into the record.
  bool read_bytes(size_t n, std::string_view& v) {
    if (remaining() < n) return false;
    v = std::string_view(bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  // A length-prefixed byte string (not checked for UTF-8 here).
  bool read_string(std::string_view& v) {
    const size_t start = pos_;
    uint32_t n = 0;
    if (!read_u32(n) || !read_bytes(n, v)) {
      pos_ = start;
      return false;
    }
    return true;
  }

  // A length-prefixed string or the absent marker; absent leaves v empty and sets present false.
  bool read_optional_string(std::string_view& v, bool& present) {
    const size_t start = pos_;
    uint32_t n = 0;
    if (!read_u32(n)) return false;
    if (n == kAbsentLength) {
      v = {};
      present = false;
      return true;
    }
    if (!read_bytes(n, v)) {
      pos_ = start;
      return false;
    }
    present = true;
    return true;
  }

 private:
  template <typename T>
  T load() const {
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof v);
    return v;
  }
  static uint32_t big_endian(uint32_t v) {
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
  }
  static uint64_t big_endian(uint64_t v) {
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace qv::compress
