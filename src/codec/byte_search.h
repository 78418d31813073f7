// find_byte: the position of the first occurrence of a byte in a short text, such as a piece of
// a compact text line. Inline: at these lengths a library call costs more than the search.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv::codec {

// The first position of c in text, or npos. Reads only the bytes of text: 8 at a time while 8
// remain (the lowest set bit of the test marks the first byte equal to c), then one by one.
inline size_t find_byte(std::string_view text, char c) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    const uint64_t pattern = kOnes * static_cast<uint8_t>(c);
    for (; text.size() - i >= 8; i += 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      const uint64_t x = w ^ pattern;
      const uint64_t hits = (x - kOnes) & ~x & (kOnes << 7);
      if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits) / 8);
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return std::string_view::npos;
}

}  // namespace qv::codec
