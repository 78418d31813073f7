/*
 * Computes CRC-8 and CRC-16 by three routes that agree bit for bit. The two default polynomials
 * use slicing tables built at compile time and take eight input bytes a round. Another polynomial
 * gets a 256-entry table built on the stack for longer input, and a bit loop for shorter. The
 * register goes into each helper and comes back as its result, so no mutable state is shared and a
 * result can serve as init for the bytes that follow.
 */
#include "codec/crc.h"

#include <array>
#include <cstring>

namespace qv::codec {
namespace {

constexpr uint8_t crc8_byte_step(uint8_t reg, uint8_t poly) {
  for (int i = 0; i < 8; ++i) {
    // The bit about to be shifted out decides whether poly is folded in, and the cast drops it.
    // With poly 0x07, reg 0x01 shifts up to 0x80 in seven rounds and the eighth gives 0x07.
    reg = (reg & 0x80) ? static_cast<uint8_t>((reg << 1) ^ poly) : static_cast<uint8_t>(reg << 1);
  }
  return reg;
}

constexpr uint16_t crc16_byte_step(uint16_t reg, uint16_t poly) {
  for (int i = 0; i < 8; ++i) {
    reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ poly)
                         : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}

using Crc16Table = std::array<uint16_t, 256>;

constexpr Crc16Table make_crc16_table(uint16_t poly) {
  Crc16Table t{};
  // The byte sits in the upper half because bits leave the register from the top. For 0x1021, t[1]
  // starts as 0x0100 and ends as 0x1021.
  for (unsigned b = 0; b < 256; ++b) t[b] = crc16_byte_step(static_cast<uint16_t>(b << 8), poly);
  return t;
}

// Slicing-by-8 tables for the frame polynomial: kSlices[k][b] is the CRC contribution of byte b
// followed by k zero bytes.
constexpr std::array<Crc16Table, 8> make_crc16_slices(uint16_t poly) {
  std::array<Crc16Table, 8> s{};
  s[0] = make_crc16_table(poly);
  for (size_t k = 1; k < 8; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const uint16_t prev = s[k - 1][b];
      // Feeds one more zero byte to prev, so slice k - 1 must be complete first. For b = 1, prev
      // is 0x1021, and 0x2100 ^ s[0][0x10] = 0x2100 ^ 0x1231 = 0x3331.
      s[k][b] = static_cast<uint16_t>((prev << 8) ^ s[0][prev >> 8]);
    }
  }
  return s;
}
constexpr auto kFrameSlices = make_crc16_slices(kFrameCrcPoly);

using Crc8Table = std::array<uint8_t, 256>;

constexpr Crc8Table make_crc8_table(uint8_t poly) {
  Crc8Table t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = crc8_byte_step(static_cast<uint8_t>(b), poly);
  return t;
}

// Slicing-by-8 for the body polynomial: kBodySlices[k][b] is the CRC of byte b followed by k
// zero bytes.
constexpr std::array<Crc8Table, 8> make_crc8_slices(uint8_t poly) {
  std::array<Crc8Table, 8> s{};
  s[0] = make_crc8_table(poly);
  for (size_t k = 1; k < 8; ++k) {
    // A zero byte pushes out the whole 8-bit register, so no shifted remainder is left to XOR in,
    // unlike the 16-bit case.
    for (unsigned b = 0; b < 256; ++b) s[k][b] = s[0][s[k - 1][b]];
  }
  return s;
}
constexpr auto kBodySlices = make_crc8_slices(kBodyCrcPoly);

uint8_t crc8_table_bytes(const Crc8Table& t, const unsigned char* p, size_t n, uint8_t reg) {
  for (size_t i = 0; i < n; ++i) reg = t[reg ^ p[i]];
  return reg;
}

uint8_t crc8_body_poly(const unsigned char* p, size_t n, uint8_t reg) {
  const auto& s = kBodySlices;
  while (n >= 8) {
    // CRCs are linear over XOR, so each byte's contribution is looked up separately. p[0] has
    // seven bytes after it and uses s[7]; the one-byte register affects only p[0].
    reg = static_cast<uint8_t>(s[7][p[0] ^ reg] ^ s[6][p[1]] ^ s[5][p[2]] ^ s[4][p[3]] ^
                               s[3][p[4]] ^ s[2][p[5]] ^ s[1][p[6]] ^ s[0][p[7]]);
    p += 8;
    n -= 8;
  }
  return crc8_table_bytes(s[0], p, n, reg);
}

uint16_t crc16_table_bytes(const Crc16Table& t, const unsigned char* p, size_t n, uint16_t reg) {
  for (size_t i = 0; i < n; ++i) {
    reg = static_cast<uint16_t>((reg << 8) ^ t[static_cast<uint8_t>((reg >> 8) ^ p[i])]);
  }
  return reg;
}

uint16_t crc16_frame_poly(const unsigned char* p, size_t n, uint16_t reg) {
  const auto& s = kFrameSlices;
  while (n >= 8) {
    // The 16-bit register overlaps the first two bytes, high half first. Starting from 0xFFFF,
    // both are inverted before their lookups.
    const uint8_t b0 = static_cast<uint8_t>(p[0] ^ (reg >> 8));
    const uint8_t b1 = static_cast<uint8_t>(p[1] ^ (reg & 0xFF));
    reg = static_cast<uint16_t>(s[7][b0] ^ s[6][b1] ^ s[5][p[2]] ^ s[4][p[3]] ^ s[3][p[4]] ^
                                s[2][p[5]] ^ s[1][p[6]] ^ s[0][p[7]]);
    p += 8;
    n -= 8;
  }
  // The zero to seven bytes left over continue from the same register through the plain table.
  return crc16_table_bytes(s[0], p, n, reg);
}

// Beyond this many bytes a generic polynomial is faster through a table built for the call.
constexpr size_t kTableThreshold = 64;

}  // namespace

uint8_t crc8(std::string_view data, uint8_t poly, uint8_t init) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (poly == kBodyCrcPoly) return crc8_body_poly(p, data.size(), init);
  if (data.size() > kTableThreshold) {
    const Crc8Table table = make_crc8_table(poly);
    return crc8_table_bytes(table, p, data.size(), init);
  }
  uint8_t reg = init;
  // Empty input skips the loop and returns init, without reading p.
  for (size_t i = 0; i < data.size(); ++i) reg = crc8_byte_step(static_cast<uint8_t>(reg ^ p[i]), poly);
  return reg;
}

uint16_t crc16(std::string_view data, uint16_t poly, uint16_t init) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (poly == kFrameCrcPoly) return crc16_frame_poly(p, data.size(), init);
  if (data.size() > kTableThreshold) {
    const Crc16Table table = make_crc16_table(poly);
    return crc16_table_bytes(table, p, data.size(), init);
  }
  uint16_t reg = init;
  for (size_t i = 0; i < data.size(); ++i) {
    reg = crc16_byte_step(static_cast<uint16_t>(reg ^ (p[i] << 8)), poly);
  }
  return reg;
}

}  // namespace qv::codec
