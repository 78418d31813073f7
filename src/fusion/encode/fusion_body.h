// FusionBody: what the template encoder returns for one line, and the constants both halves of
// template fusion share. Layout (integers big-endian):
//   command(1: 63 FULL, 127 HEART, 170 DIFF) | tid(4) | flags(1) | payload length(4) | payload
// Only a DIFF body has a payload: the ChangeMask (the last change_mask_size(count) bytes of a
// 128-bit big-endian number whose bit i marks slot i as changed) and then, per changed slot in
// ascending order, one length byte and that many value bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::fusion {

// Flag bits of a body.
inline constexpr uint8_t kFlagNewTemplate = 1;    // this call created the Template
inline constexpr uint8_t kFlagValuesUpdated = 2;  // this call changed the stored last values
inline constexpr uint8_t kFlagFull = 4;           // the body is a FULL body

inline constexpr size_t kBodyHeadSize = 10;
// A DIFF names slots 0 to kDiffSlotLimit - 1 only, each with a value of at most
// kMaxDiffValueSize bytes.
inline constexpr size_t kDiffSlotLimit = 128;
inline constexpr size_t kMaxDiffValueSize = 255;
inline constexpr size_t kMaxMaskBytes = kDiffSlotLimit / 8;

// Bytes of the ChangeMask for a Template of `count` slots: min(16, ceil(count / 8)).
constexpr size_t change_mask_size(size_t count) {
  return std::min(kMaxMaskBytes, count / 8 + (count % 8 != 0 ? 1 : 0));
}

// An encoded body. `bytes` always holds at least the 10-byte head.
struct FusionBody {
  std::string bytes;

  uint8_t command() const { return static_cast<uint8_t>(bytes[0]); }
  uint32_t tid() const { return read_u32(1); }
  uint8_t flags() const { return static_cast<uint8_t>(bytes[5]); }
  // The DIFF payload (mask and changed values); empty for FULL and HEART.
  std::string_view payload() const { return std::string_view(bytes).substr(kBodyHeadSize); }

 private:
  uint32_t read_u32(size_t at) const {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
  }
};

}  // namespace qv::fusion
