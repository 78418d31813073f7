// MSB-first CRC-8 and CRC-16 with caller-chosen polynomial and initial value, no reflection,
// no final XOR. The frame parameters (CRC-8 0x07/0x00 over the body, CRC-16 0x1021/0xFFFF over
// everything before the trailer) have table-driven fast paths; results equal the bit-serial loop.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::codec {

inline constexpr uint8_t kBodyCrcPoly = 0x07;
inline constexpr uint8_t kBodyCrcInit = 0x00;
inline constexpr uint16_t kFrameCrcPoly = 0x1021;
inline constexpr uint16_t kFrameCrcInit = 0xFFFF;

uint8_t crc8(std::string_view data, uint8_t poly, uint8_t init);
uint16_t crc16(std::string_view data, uint16_t poly, uint16_t init);

// The frame checksums.
inline uint8_t body_crc8(std::string_view body) { return crc8(body, kBodyCrcPoly, kBodyCrcInit); }
inline uint16_t frame_crc16(std::string_view bytes) {
  return crc16(bytes, kFrameCrcPoly, kFrameCrcInit);
}

}  // namespace qv::codec
