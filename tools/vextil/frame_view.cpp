/*
 * Takes frames and compact lines apart for display, without any receiver state. A frame is split
 * into header fields, body and checks; a DIFF body is split further into the slots it changes. The
 * functions for compact lines ask the library to decompose the text and then read the result,
 * which starts with three big-endian numbers.
 */
#include "frame_view.h"

#include "quorvantelix_vextil.h"

namespace vextil {
namespace {

// Each byte is widened to unsigned before the shift; a plain int would overflow for a first byte
// of 80 or more.
uint32_t get_u32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::optional<std::string> decompose(std::string_view line) {
  const auto* in = reinterpret_cast<const uint8_t*>(line.data());
  // The first call has no buffer and returns minus the size needed; zero or more means there is
  // nothing to decompose. The second call fills a string of exactly that size.
  const int32_t need = qv_auto_decompose_input(in, line.size(), nullptr, 0);
  if (need >= 0) return std::nullopt;
  std::string out(static_cast<size_t>(-static_cast<int64_t>(need)), '\0');
  qv_auto_decompose_input(in, line.size(), reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

}  // namespace

std::optional<FrameView> view_frame(std::string_view frame, std::string& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  uint64_t h[9];
  if (qv_parse_header_min(p, frame.size(), h, 9) != 1) {
    // One address needs 16 bytes: 2 for command and count, 4 for the address, 7 for template id
    // and timestamp, 3 for the checks.
    const size_t r = frame.size() >= 2 ? p[1] : 1;
    error = std::to_string(frame.size()) + " bytes are too short for a frame" +
            (frame.size() >= 2 ? " with " + std::to_string(r) + " address" + (r == 1 ? "" : "es") +
                                     " (needs " + std::to_string(12 + 4 * r) + ")"
                               : std::string());
    return std::nullopt;
  }
  FrameView v;
  v.command = static_cast<uint8_t>(h[0]);
  v.plain_command = static_cast<uint8_t>(h[1]);
  v.secure = h[2] == 1;
  const size_t r = static_cast<size_t>(h[3]);
  for (size_t i = 0; i < r; ++i) v.addresses.push_back(get_u32(p + 2 + 4 * i));
  v.tid = static_cast<uint8_t>(h[6]);
  v.timestamp = h[7];
  // With one address the body starts at byte 13, so a frame of 20 bytes has a body of 4.
  const size_t body_at = 9 + 4 * r;
  v.body = frame.substr(body_at, frame.size() - 3 - body_at);
  v.body_check = p[frame.size() - 3];
  // A mismatch is not an error here: the stored and the computed checks are both returned for the
  // caller to compare. This one covers the body alone, the trailer everything before itself.
  v.body_check_computed =
      qv_crc8(reinterpret_cast<const uint8_t*>(v.body.data()), v.body.size(), 0x07, 0x00);
  v.trailer = static_cast<uint16_t>((p[frame.size() - 2] << 8) | p[frame.size() - 1]);
  v.trailer_computed = qv_crc16_ccitt(p, frame.size() - 2, 0x1021, 0xFFFF);
  return v;
}

std::optional<std::vector<SlotChange>> read_diff_body(std::string_view body, size_t mask_bytes) {
  if (mask_bytes == 0 || mask_bytes > 16 || body.size() < mask_bytes) return std::nullopt;
  std::vector<SlotChange> changes;
  size_t pos = mask_bytes;
  for (size_t bit = 0; bit < mask_bytes * 8; ++bit) {
    // The mask is big-endian, so slot 0 is the lowest bit of its last byte. With a two-byte mask,
    // 00 05 01 41 02 42 43 changes slot 0 to "A" and slot 2 to "BC".
    const auto byte = static_cast<unsigned char>(body[mask_bytes - 1 - bit / 8]);
    if (((byte >> (bit % 8)) & 1) == 0) continue;
    if (pos >= body.size()) return std::nullopt;
    const size_t len = static_cast<unsigned char>(body[pos++]);
    if (body.size() - pos < len) return std::nullopt;
    changes.push_back({static_cast<uint32_t>(bit), body.substr(pos, len)});
    pos += len;
  }
  // Bytes left over mean that mask and values do not belong together, so the whole body is
  // refused.
  if (pos != body.size()) return std::nullopt;
  return changes;
}

std::optional<uint32_t> value_slot_count(std::string_view line) {
  const auto d = decompose(line);
  if (!d) return std::nullopt;
  // The slot count is the third number, after the lengths of the template and the signature.
  return get_u32(reinterpret_cast<const unsigned char*>(d->data()) + 8);
}

std::string readable_signature(std::string_view line) {
  const auto d = decompose(line);
  if (!d) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(d->data());
  const uint32_t t = get_u32(p), s = get_u32(p + 4);
  std::string out;
  // The signature follows the 12 header bytes and t bytes of template. Its byte 01 marks a value,
  // so a, 01, b is shown as "a{}b".
  for (const char c : std::string_view(*d).substr(12 + t, s)) {
    if (c == 1) {
      out += "{}";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vextil
