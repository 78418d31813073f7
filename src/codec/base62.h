// Base62 text form of signed 64-bit integers: digits 0-9, a-z, A-Z (values 0..61), an optional
// leading "-", no leading zeros, "0" for zero. At most 12 characters (sign and 11 digits).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::codec {

inline constexpr std::string_view kBase62Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A formatted Base62 number held inline (no allocation).
struct Base62Text {
  char chars[12];
  uint8_t size = 0;
  std::string_view view() const { return {chars, size}; }
};

Base62Text encode_base62(int64_t value);

// Reads the text form; digits beyond the 64-bit range wrap modulo 2^64. Fails for empty text,
// "-" alone, or any character outside the alphabet.
std::optional<int64_t> decode_base62(std::string_view text);

}  // namespace qv::codec
