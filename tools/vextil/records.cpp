/*
 * Packs readings into one big-endian byte buffer for a batch call, and splits the batch's answer
 * back into frames. BatchInput writes a fixed head once, then appends one length-prefixed record
 * per reading. The record count is filled in when bytes() is called, so the buffer must be fetched
 * through it after the last add(). A separate bound estimates from a reading's text how large its
 * frame can get.
 */
#include "records.h"

#include <cstring>

namespace vextil {
namespace {

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}

// Sends the bit pattern, so NaN and negative zero arrive unchanged.
void put_f64(std::string& out, double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof v);
  put_u64(out, bits);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    // Marks an absent value; an empty string writes length 0 instead, so the two stay distinct.
    put_u32(out, 0xFFFFFFFFu);
  }
}

// The caller must have checked that 4 bytes exist at this offset. Reading them as unsigned keeps
// bytes above 127 from being sign-extended.
uint32_t get_u32(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

size_t base64_size(size_t n) {
  return (n + 2) / 3 * 4;
}

}  // namespace

void append_fact(std::string& out, const Reading& r) {
  put_string(out, r.device);
  put_string(out, r.status);
  put_f64(out, r.timestamp);
  put_u32(out, static_cast<uint32_t>(r.sensors.size()));
  for (const SensorReading& s : r.sensors) {
    put_string(out, s.id);
    put_string(out, s.status);
    put_f64(out, s.value);
    put_string(out, s.unit);
  }
  put_optional(out, r.geohash);
  put_optional(out, r.url);
  put_optional(out, r.msg);
}

size_t frame_size_bound(const Reading& r, size_t longest_unit_code, size_t longest_status_code) {
  // Header: device "." status "." token "|".
  size_t line = r.device.size() + std::max(r.status.size(), longest_status_code) + 11;
  for (const SensorReading& s : r.sensors) {
    // Each "/"-piece of a unit becomes at most: its number (13 characters with sign), ",", a
    // two-letter prefix, its symbol or that symbol's code, and its exponent digits.
    size_t pieces = 1;
    for (const char c : s.unit) pieces += c == '/';
    // For "m/s" with a longest code of 4: 2 * 3 + 2 * 21 + 1 = 49 bytes.
    const size_t unit = 2 * s.unit.size() + pieces * (longest_unit_code + 17) + 1;
    // id ">" status "." unit ":" value(at most 12) "|"
    line += s.id.size() + std::max(s.status.size(), longest_status_code) + unit + 16;
  }
  if (r.geohash) line += r.geohash->size() + 2;
  if (r.url) line += base64_size(r.url->size()) + 2;
  if (r.msg) line += base64_size(r.msg->size()) + 1;
  // FULL: 16 bytes of framing, up to 10 digits of aid and ";". DIFF: a mask of up to 16 bytes
  // and a length byte per changed value, which never exceeds the line's separators.
  return line + 16 + 16 + 11;
}

BatchInput::BatchInput(uint64_t compressor, uint64_t context, std::string_view registry_root) {
  put_u64(bytes_, compressor);
  put_u64(bytes_, context);
  put_u32(bytes_, 0);
  put_string(bytes_, registry_root);
  head_size_ = bytes_.size();
}

void BatchInput::clear() {
  // Keeps the head, so the next batch reuses the ids and root.
  bytes_.resize(head_size_);
  count_ = 0;
}

void BatchInput::add(uint32_t aid, bool force_full, const Reading& r) {
  put_u32(bytes_, aid);
  bytes_.push_back(force_full ? 1 : 0);
  const size_t length_at = bytes_.size();
  // Holds the place of the length, which is known only once the fact is written; the length leaves
  // out its own 4 bytes.
  put_u32(bytes_, 0);
  append_fact(bytes_, r);
  const auto length = static_cast<uint32_t>(bytes_.size() - length_at - 4);
  for (int i = 0; i < 4; ++i) bytes_[length_at + i] = static_cast<char>(length >> (24 - 8 * i));
  ++count_;
}

const std::string& BatchInput::bytes() {
  // The count sits at offset 16, behind the two 8-byte ids.
  for (int i = 0; i < 4; ++i) bytes_[16 + i] = static_cast<char>(count_ >> (24 - 8 * i));
  return bytes_;
}

// The frames are views into out, which must outlive them. On false, the frames split before the
// damage stay in the vector.
bool read_batch_output(std::string_view out, std::vector<std::string_view>& frames) {
  frames.clear();
  if (out.size() < 4) return false;
  for (size_t pos = 4; pos < out.size();) {
    if (out.size() - pos < 4) return false;
    const uint32_t length = get_u32(out, pos);
    // substr would silently shorten a truncated frame, so the length is checked first.
    if (out.size() - pos - 4 < length) return false;
    frames.push_back(out.substr(pos + 4, length));
    pos += 4 + length;
  }
  // Fewer frames than the leading count pass; more fail.
  return frames.size() <= get_u32(out, 0);
}

}  // namespace vextil
