// The PacketFrame layout (all integers big-endian, r addresses, n body bytes):
//   command(1) | r(1) | r x address(4) | tid(1) | timestamp(6) | body(n) | crc8(body)(1) | crc16(2)
// The CRC-16 (0x1021, 0xFFFF) covers every byte before the trailer. The builder always writes
// one address (the agent id), so its frames are 16 + n bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::codec {

inline constexpr size_t kFrameOverhead = 16;  // frame length minus body length, for r = 1

// Decodes an 8-character unpadded URL-safe Base64 timestamp token into its 6 bytes.
std::optional<std::array<uint8_t, 6>> decode_timestamp_token(std::string_view token);

// Appends the frame to out (the caller may reuse one buffer). Fails, leaving out as it was,
// when tid > 255 or the token is not exactly 6 bytes of unpadded URL-safe Base64.
bool build_packet_frame_into(uint8_t command, uint32_t aid, uint32_t tid, std::string_view token,
                             std::string_view body, std::string& out);

// As build_packet_frame_into, with the timestamp given as a number whose low 48 bits are the
// frame's timestamp (the 6 bytes its token stands for). Fails only when tid > 255.
bool build_packet_frame_at(uint8_t command, uint32_t aid, uint32_t tid, uint64_t timestamp,
                           std::string_view body, std::string& out);

// Writes the frame of build_packet_frame_at to `at`, which has room for kFrameOverhead plus the
// body's size; tid must be at most 255.
void write_packet_frame(uint8_t command, uint32_t aid, uint8_t tid, uint64_t timestamp,
                        std::string_view body, char* at);

std::optional<std::string> build_packet_frame(uint8_t command, uint32_t aid, uint32_t tid,
                                              std::string_view token, std::string_view body);

// The nine-slot header summary of a received frame.
struct HeaderSummary {
  uint64_t command;
  uint64_t plain_command;
  uint64_t secure;
  uint64_t address_count;
  uint64_t tid_offset;
  uint64_t last_address;
  uint64_t tid;
  uint64_t timestamp;
  uint64_t crc16_ok;
};

// Fails when the frame has fewer than 5 bytes or fewer than 12 + 4r. A bad trailer is reported
// in crc16_ok, not as a failure; the body check byte is not verified.
std::optional<HeaderSummary> parse_header_min(std::string_view frame);

}  // namespace qv::codec
