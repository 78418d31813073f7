/*
 * Converts signed 64-bit integers to Base62 text and back, handling the sign apart from an
 * unsigned magnitude; decoding uses a reverse table built from the encoder's alphabet.
 */
#include "codec/base62.h"

#include <array>

namespace qv::codec {
namespace {

constexpr std::array<int8_t, 256> make_digit_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase62Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase62Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDigit = make_digit_table();

}  // namespace

Base62Text encode_base62(int64_t value) {
  Base62Text out;
  if (value == 0) {
    out.chars[0] = '0';
    out.size = 1;
    return out;
  }
  // Negating after the cast to unsigned avoids signed overflow for INT64_MIN, whose magnitude is
  // 2^63.
  uint64_t m = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char rev[11];
  int d = 0;
  while (m != 0) {
    // Digits come out lowest first: 125 gives '1' then '2', copied out backwards as "21".
    rev[d++] = kBase62Alphabet[m % 62];
    m /= 62;
  }
  uint8_t n = 0;
  if (value < 0) out.chars[n++] = '-';
  while (d > 0) out.chars[n++] = rev[--d];
  out.size = n;
  return out;
}

std::optional<int64_t> decode_base62(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    // Without the unsigned cast, a byte above 127 could become a negative index.
    const int8_t digit = kDigit[static_cast<unsigned char>(c)];
    if (digit < 0) return std::nullopt;
    value = value * 62 + static_cast<uint64_t>(digit);
  }
  // Unsigned negation wraps, so a magnitude of 2^63 converts back to INT64_MIN.
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

}  // namespace qv::codec
