// FrameView: a frame taken apart for people to read (vextil inspect). The header comes from the
// library's header parser; the body, its CRC-8 and the CRC-16 trailer are checked here.
//   command | r | r addresses (4 bytes each) | tid | 48-bit timestamp | body | CRC-8 | CRC-16
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextil {

struct FrameView {
  uint8_t command = 0, plain_command = 0;
  bool secure = false;
  std::vector<uint32_t> addresses;
  uint8_t tid = 0;
  uint64_t timestamp = 0;
  std::string_view body;
  uint8_t body_check = 0, body_check_computed = 0;
  uint16_t trailer = 0, trailer_computed = 0;
};

// nullopt with a message when the bytes are too short for the header they announce.
std::optional<FrameView> view_frame(std::string_view frame, std::string& error);

// One changed value of a DIFF body.
struct SlotChange {
  uint32_t slot;
  std::string_view value;
};

// Reads a DIFF body whose change mask is mask_bytes long (1 to 16: one bit per value slot of the
// template, slot 0 the lowest bit of the last byte). nullopt when the body does not read exactly.
std::optional<std::vector<SlotChange>> read_diff_body(std::string_view body, size_t mask_bytes);

// The number of value slots of a compact line (asked of the library), or nullopt when it does
// not decompose.
std::optional<uint32_t> value_slot_count(std::string_view line);

// The template signature of a compact line with "{}" shown for each value slot.
std::string readable_signature(std::string_view line);

}  // namespace vextil
