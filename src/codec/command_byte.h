// Command bytes: the first byte of every frame. Six values are data commands (three kinds, each
// plain and secure = plain + 1); every other value passes through unchanged and is not secure.
#pragma once

#include <cstdint>

namespace qv::codec {

inline constexpr uint8_t CMD_DATA_FULL = 63;
inline constexpr uint8_t CMD_DATA_FULL_SEC = 64;
inline constexpr uint8_t CMD_DATA_HEART = 127;
inline constexpr uint8_t CMD_DATA_HEART_SEC = 128;
inline constexpr uint8_t CMD_DATA_DIFF = 170;
inline constexpr uint8_t CMD_DATA_DIFF_SEC = 171;

constexpr bool cmd_is_data(uint8_t c) {
  return c == CMD_DATA_FULL || c == CMD_DATA_FULL_SEC || c == CMD_DATA_HEART ||
         c == CMD_DATA_HEART_SEC || c == CMD_DATA_DIFF || c == CMD_DATA_DIFF_SEC;
}

constexpr bool cmd_is_secure(uint8_t c) {
  return c == CMD_DATA_FULL_SEC || c == CMD_DATA_HEART_SEC || c == CMD_DATA_DIFF_SEC;
}

constexpr uint8_t cmd_normalize_data(uint8_t c) {
  return cmd_is_secure(c) ? static_cast<uint8_t>(c - 1) : c;
}

constexpr uint8_t cmd_secure_variant(uint8_t c) {
  return (c == CMD_DATA_FULL || c == CMD_DATA_HEART || c == CMD_DATA_DIFF)
             ? static_cast<uint8_t>(c + 1)
             : c;
}

}  // namespace qv::codec
