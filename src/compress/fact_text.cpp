#include "compress/fact_text.h"

#include <cstdint>

#include "codec/base64.h"
#include "codec/utf8.h"
#include "compress/line_writer.h"
#include "compress/record_reader.h"
#include "compress/value_text.h"
#include "compress/word_ops.h"

namespace qv::compress {
namespace {

// The fewest bytes one SensorEntry takes (four empty or fixed fields) and the fewest the three
// optional fields take (all absent).
constexpr size_t kMinSensorBytes = 4 + 4 + 8 + 4;
constexpr size_t kMinTrailerBytes = 3 * 4;
constexpr size_t kLineBytesPerSensor = 28;
constexpr size_t kLineBaseBytes = 256;
constexpr std::string_view kHttps = "https://";

using detail::load;

// True when no byte of s has its high bit set. Reads whole words, the short texts that ids and
// units are with two overlapping loads.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t bits = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) bits |= load<uint64_t>(p + i);
    bits |= load<uint64_t>(p + n - 8);
  } else if (n >= 4) {
    bits = load<uint32_t>(p) | load<uint32_t>(p + n - 4);
  } else if (n > 0) {
    bits = static_cast<unsigned char>(p[0] | p[n / 2] | p[n - 1]);
  }
  return (bits & 0x8080808080808080ull) == 0;
}

// UTF-8 check with a fast path for the all-ASCII texts that ids and units nearly always are.
bool is_text(std::string_view s) { return is_ascii(s) || codec::is_valid_utf8(s); }

// Appends the unpadded URL-safe Base64 of bytes, 48 bytes (64 characters) at a time through a
// buffer on the stack.
void put_base64url(std::string_view bytes, LineWriter& out) {
  char text[64];
  for (size_t at = 0; at < bytes.size(); at += 48) {
    out.append(std::string_view(text, codec::base64url_encode_to(bytes.substr(at, 48), text)));
  }
}

bool read_text(RecordReader& r, std::string_view& v) { return r.read_string(v) && is_text(v); }

bool read_optional_text(RecordReader& r, std::string_view& v, bool& present) {
  return r.read_optional_string(v, present) && (!present || is_text(v));
}

}  // namespace

bool compress_fact(const Compressor& c, std::string_view fact, std::string& line,
                   SensorTextCache* cache, LineMarks* marks) {
  RecordReader r(fact);
  std::string_view device_id, device_status;
  double timestamp = 0;
  uint32_t count = 0;
  if (!read_text(r, device_id) || !read_text(r, device_status)) return false;
  const size_t timestamp_at = r.position();
  if (!r.read_f64(timestamp) || !r.read_u32(count)) return false;
  // A count the remaining bytes cannot hold is a truncated record: fail before reserving.
  if (r.remaining() < kMinTrailerBytes ||
      count > (r.remaining() - kMinTrailerBytes) / kMinSensorBytes) {
    return false;
  }
  LineWriter out(line, kLineBytesPerSensor * size_t{count} + kLineBaseBytes);
  if (marks != nullptr) {
    marks->timestamp_at = timestamp_at;
    marks->values.clear();
  }

  out.append(device_id);
  out.put('.');
  map_code(c.status_codes, device_status, out);
  out.put('.');
  if (marks != nullptr) marks->token_at = out.size();
  encode_timestamp_token(timestamp, c.seconds_to_ms, out);
  out.put('|');

  for (uint32_t i = 0; i < count; ++i) {
    std::string_view sensor_id, status, unit;
    double value = 0;
    if (!read_text(r, sensor_id) || !read_text(r, status)) return false;
    const size_t value_at = r.position();
    if (!r.read_f64(value) || !read_text(r, unit)) return false;
    out.append(sensor_id);
    out.put('>');
    if (cache != nullptr) {
      cache->append(c, status, unit, out);
    } else {
      append_sensor_text(c, status, unit, out);
    }
    out.put(':');
    const size_t text_at = out.size();
    encode_value(value, c.scale, out);
    if (marks != nullptr) marks->values.push_back({value_at, text_at, out.size() - text_at});
    out.put('|');
  }

  std::string_view geohash, url, msg;
  bool has_geohash = false, has_url = false, has_msg = false;
  if (!read_optional_text(r, geohash, has_geohash) || !read_optional_text(r, url, has_url) ||
      !read_optional_text(r, msg, has_msg) || !r.at_end()) {
    return false;
  }
  if (has_geohash) {
    out.put('&');
    out.append(geohash);
    out.put('|');
  }
  if (has_url) {
    if (url.starts_with(kHttps)) url.remove_prefix(kHttps.size());
    out.put('#');
    put_base64url(url, out);
    out.put('|');
  }
  if (has_msg) {
    out.put('@');
    put_base64url(msg, out);
  }
  out.finish();
  return !out.overflowed();
}

std::optional<std::string> compress_fact(const Compressor& compressor, std::string_view fact) {
  std::string line;
  if (!compress_fact(compressor, fact, line, nullptr, nullptr)) return std::nullopt;
  return line;
}

}  // namespace qv::compress
