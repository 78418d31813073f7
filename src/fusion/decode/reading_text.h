// The texts of a line's readings that line_to_json and the readings plans both write, so that
// both give the same bytes: a value text read as a number scaled by 10000 and written as JSON,
// the url's scheme rule, and the decoding of the Base64 texts of "#" and "@" pieces. The value
// functions are inline: they run for every reading of every frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/json_text.h"

namespace qv::fusion {

namespace detail {

constexpr std::array<int8_t, 256> make_base62_digits() {
  constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
inline constexpr std::array<int8_t, 256> kBase62Digit = make_base62_digits();

// The cases the inline functions leave out: digit texts over 10 characters, and magnitudes of
// 10^5 and more.
int64_t read_long_scaled_value(std::string_view digits, bool negative);
char* write_large_scaled_value(char* dst, int64_t scaled);

}  // namespace detail

// A reading's value text: a Base62 number (optional "-") that stands for itself divided by
// 10000. Returns that number, or 0 for anything that is not a number in signed 64 bits.
inline int64_t read_scaled_value(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.size() > 10) return detail::read_long_scaled_value(text, negative);
  // 62^10 - 1 is below 2^63: no overflow to watch for, only a byte that is not a digit.
  int64_t acc = 0;
  int8_t any_bad = 0;
  for (const char c : text) {
    const int8_t d = detail::kBase62Digit[static_cast<unsigned char>(c)];
    any_bad = static_cast<int8_t>(any_bad | d);
    acc = acc * 62 + (d & 0x3F);
  }
  if (any_bad < 0) return 0;
  return negative ? -acc : acc;
}

// The most bytes write_scaled_value writes for any value.
inline constexpr size_t kScaledValueBound = 48;

// The value as the JSON number of the double scaled / 10000.0: the shortest digits that read
// back as that double, plain notation, at least one digit after the point.
inline char* write_scaled_value(char* dst, int64_t scaled) {
  const uint64_t m = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  if (m >= 1'000'000'000) return detail::write_large_scaled_value(dst, scaled);
  // Below 10^5 the decimal m / 10^4 has at most 9 significant digits, so its own digits are
  // the shortest that read back as the double: they are written from the integer.
  const char* const pairs = codec::detail::kDigitPairs.data();
  if (scaled < 0) *dst++ = '-';
  const auto whole = static_cast<uint32_t>(m / 10000);
  const auto frac = static_cast<uint32_t>(m % 10000);
  if (whole < 100) {
    if (whole < 10) {
      *dst++ = static_cast<char>('0' + whole);
    } else {
      std::memcpy(dst, pairs + 2 * whole, 2);
      dst += 2;
    }
  } else if (whole < 10000) {
    if (whole < 1000) {
      *dst++ = static_cast<char>('0' + whole / 100);
    } else {
      std::memcpy(dst, pairs + 2 * (whole / 100), 2);
      dst += 2;
    }
    std::memcpy(dst, pairs + 2 * (whole % 100), 2);
    dst += 2;
  } else {
    *dst++ = static_cast<char>('0' + whole / 10000);
    std::memcpy(dst, pairs + 2 * (whole / 100 % 100), 2);
    std::memcpy(dst + 2, pairs + 2 * (whole % 100), 2);
    dst += 4;
  }
  const uint32_t high = frac / 100, low = frac % 100;
  dst[0] = '.';
  std::memcpy(dst + 1, pairs + 2 * high, 2);
  std::memcpy(dst + 3, pairs + 2 * low, 2);
  // Fraction digits kept: trailing zeros go, one digit stays.
  const size_t n = low != 0 ? (low % 10 != 0 ? 4 : 3) : (high % 10 != 0 ? 2 : 1);
  return dst + 1 + n;
}

// Whether a decoded url already names its scheme: a letter, then letters, digits, "+", "-" or
// ".", then "://". Such a url was sent whole (only "https://" is cut off by senders) and comes
// back as it stands; any other text gets "https://" in front.
bool url_has_scheme(std::string_view url);

// The bytes of unpadded URL-safe Base64 text into `bytes`, when they are valid UTF-8.
bool decode_text_piece(std::string_view b64, std::string& bytes);

}  // namespace qv::fusion
