/*
 * Builds frames with one address and summarises the header of frames with any address count. The
 * token route decodes the timestamp, then joins the numeric route, which sizes the output and
 * calls the raw writer. Range and token checks come before the output grows. Parsing derives the
 * later field positions from the address count byte.
 */
#include "codec/packet_frame.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/command_byte.h"
#include "codec/crc.h"

namespace qv::codec {
namespace {

uint64_t read_be(std::string_view bytes, size_t offset, size_t count) {
  uint64_t v = 0;
  // The cast to uint8_t keeps a byte such as 0x80 from being sign-extended over the bits already
  // gathered. Bytes 0x12 0x34 give 0x1234; count may be at most 8.
  for (size_t i = 0; i < count; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

}  // namespace

std::optional<std::array<uint8_t, 6>> decode_timestamp_token(std::string_view token) {
  std::array<uint8_t, 6> out{};
  if (!base64url_decode_exact(token, out.data(), out.size())) return std::nullopt;
  return out;
}

bool build_packet_frame_into(uint8_t command, uint32_t aid, uint32_t tid, std::string_view token,
                             std::string_view body, std::string& out) {
  if (tid > 255) return false;
  const auto ts = decode_timestamp_token(token);
  if (!ts) return false;
  uint64_t timestamp = 0;
  // The first decoded byte becomes the most significant, so the writer emits the six bytes in
  // token order.
  for (const uint8_t b : *ts) timestamp = (timestamp << 8) | b;
  return build_packet_frame_at(command, aid, tid, timestamp, body, out);
}

bool build_packet_frame_at(uint8_t command, uint32_t aid, uint32_t tid, uint64_t timestamp,
                           std::string_view body, std::string& out) {
  if (tid > 255) return false;
  const size_t start = out.size();
  // Growing out may move its storage, so body must not point into it. A 3-byte body adds 19 bytes.
  out.resize(start + kFrameOverhead + body.size());
  write_packet_frame(command, aid, static_cast<uint8_t>(tid), timestamp, body, out.data() + start);
  return true;
}

void write_packet_frame(uint8_t command, uint32_t aid, uint8_t tid, uint64_t timestamp,
                        std::string_view body, char* at) {
  char* p = at;
  *p++ = static_cast<char>(command);
  *p++ = 1;
  for (int s = 24; s >= 0; s -= 8) *p++ = static_cast<char>(aid >> s);
  *p++ = static_cast<char>(tid);
  for (int s = 40; s >= 0; s -= 8) *p++ = static_cast<char>(timestamp >> s);
  // An empty view may hold a null pointer, which memcpy does not allow even for zero bytes.
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  p += body.size();
  *p++ = static_cast<char>(body_crc8(body));
  // p now stands after the body check byte, so the CRC covers 14 + n bytes, that byte included.
  const uint16_t crc = frame_crc16(std::string_view(at, static_cast<size_t>(p - at)));
  *p++ = static_cast<char>(crc >> 8);
  *p = static_cast<char>(crc & 0xFF);
}

std::optional<std::string> build_packet_frame(uint8_t command, uint32_t aid, uint32_t tid,
                                              std::string_view token, std::string_view body) {
  std::string out;
  if (!build_packet_frame_into(command, aid, tid, token, body, out)) return std::nullopt;
  return out;
}

std::optional<HeaderSummary> parse_header_min(std::string_view frame) {
  if (frame.size() < 5) return std::nullopt;
  const size_t r = static_cast<uint8_t>(frame[1]);
  // With r = 0 the fixed fields take 2 + 1 + 6 + 1 + 2 = 12 bytes; anything beyond 12 + 4r is
  // body. This bound covers the reads below.
  if (frame.size() < 12 + 4 * r) return std::nullopt;
  const uint8_t cmd = static_cast<uint8_t>(frame[0]);
  HeaderSummary s{};
  s.command = cmd;
  s.plain_command = cmd_normalize_data(cmd);
  s.secure = cmd_is_secure(cmd) ? 1 : 0;
  s.address_count = r;
  s.tid_offset = 2 + 4 * r;
  // The last address starts at 2 + 4(r - 1), which is 2 for r = 1 and 6 for r = 2. Without
  // addresses the offset would wrap around, so 0 is reported.
  s.last_address = r >= 1 ? read_be(frame, 4 * r - 2, 4) : 0;
  s.tid = static_cast<uint8_t>(frame[2 + 4 * r]);
  s.timestamp = read_be(frame, 3 + 4 * r, 6);
  // The trailer is located from the end, so the body length is not needed.
  const uint16_t stored = static_cast<uint16_t>(read_be(frame, frame.size() - 2, 2));
  s.crc16_ok = frame_crc16(frame.substr(0, frame.size() - 2)) == stored ? 1 : 0;
  return s;
}

}  // namespace qv::codec
