// Word-at-a-time helpers for the short texts of facts and code tables: unaligned loads, a short
// text as one zero-padded word, ASCII case folding of eight bytes at once, and a 64-bit mixer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::compress::detail {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

template <typename T>
[[gnu::always_inline]] inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes p[0..n), n <= 8, as a word with byte i in bits 8i..8i+7 and zeros above. On
// little-endian hosts it comes from fixed-size loads whose overlap repeats equal bytes in equal
// places, so OR-ing them is exact.
[[gnu::always_inline]] inline uint64_t padded_word(const char* p, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n == 8) return load<uint64_t>(p);
    if (n >= 4) {
      return uint64_t{load<uint32_t>(p)} | uint64_t{load<uint32_t>(p + n - 4)} << (8 * (n - 4));
    }
    if (n == 0) return 0;
    const auto byte = [&](size_t i) {
      return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    };
    return byte(0) | byte(n / 2) | byte(n - 1);
  } else {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return w;
  }
}

// The eight bytes of w with A-Z lower-cased, all in parallel.
[[gnu::always_inline]] inline uint64_t fold_word(uint64_t w) {
  const uint64_t low7 = w & ~kHighs;
  const uint64_t at_least_a = low7 + kOnes * (0x80 - 'A');
  const uint64_t above_z = low7 + kOnes * (0x80 - 'Z' - 1);
  const uint64_t upper = at_least_a & ~above_z & ~w & kHighs;
  return w | (upper >> 2);
}

[[gnu::always_inline]] inline uint64_t mix(uint64_t h, uint64_t w) {
  const __uint128_t m = static_cast<__uint128_t>(h ^ w) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

// A hash of the exact bytes of a text: whole words, then a last word overlapping its
// predecessor (or one padded word for texts under 8 bytes).
inline uint64_t hash_bytes(const char* p, size_t n, uint64_t seed) {
  uint64_t h = seed ^ n;
  if (n < 8) return mix(h, padded_word(p, n));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h, load<uint64_t>(p + i));
  return i == n ? h : mix(h, load<uint64_t>(p + n - 8));
}

}  // namespace qv::compress::detail
