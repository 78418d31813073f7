#include "compress/fact_text.h"

#include <cstdint>

#include "codec/base64.h"
#include "codec/utf8.h"
#include "compress/record_reader.h"
#include "compress/unit_text.h"
#include "compress/value_text.h"

namespace qv::compress {
namespace {

// The fewest bytes one SensorEntry takes (four empty or fixed fields) and the fewest the three
// optional fields take (all absent).
constexpr size_t kMinSensorBytes = 4 + 4 + 8 + 4;
constexpr size_t kMinTrailerBytes = 3 * 4;
constexpr size_t kLineBytesPerSensor = 28;
constexpr size_t kLineBaseBytes = 256;
constexpr std::string_view kHttps = "https://";

// UTF-8 check with a fast path for the all-ASCII texts that ids and units nearly always are.
bool is_text(std::string_view s) {
  unsigned char high = 0;
  for (const char c : s) high |= static_cast<unsigned char>(c);
  return high < 0x80 || codec::is_valid_utf8(s);
}

bool read_text(RecordReader& r, std::string_view& v) { return r.read_string(v) && is_text(v); }

bool read_optional_text(RecordReader& r, std::string_view& v, bool& present) {
  return r.read_optional_string(v, present) && (!present || is_text(v));
}

}  // namespace

bool compress_fact(const Compressor& c, std::string_view fact, std::string& out) {
  out.clear();
  RecordReader r(fact);
  std::string_view device_id, device_status;
  double timestamp = 0;
  uint32_t count = 0;
  if (!read_text(r, device_id) || !read_text(r, device_status) || !r.read_f64(timestamp) ||
      !r.read_u32(count)) {
    return false;
  }
  // A count the remaining bytes cannot hold is a truncated record: fail before reserving.
  if (r.remaining() < kMinTrailerBytes ||
      count > (r.remaining() - kMinTrailerBytes) / kMinSensorBytes) {
    return false;
  }
  out.reserve(kLineBytesPerSensor * size_t{count} + kLineBaseBytes);

  out.append(device_id);
  out.push_back('.');
  map_code(c.status_codes, device_status, out);
  out.push_back('.');
  encode_timestamp_token(timestamp, c.seconds_to_ms, out);
  out.push_back('|');

  for (uint32_t i = 0; i < count; ++i) {
    std::string_view sensor_id, status, unit;
    double value = 0;
    if (!read_text(r, sensor_id) || !read_text(r, status) || !r.read_f64(value) ||
        !read_text(r, unit)) {
      return false;
    }
    out.append(sensor_id);
    out.push_back('>');
    map_code(c.status_codes, status, out);
    out.push_back('.');
    encode_unit(c.unit_codes, c.scale, unit, out);
    out.push_back(':');
    encode_value(value, c.scale, out);
    out.push_back('|');
  }

  std::string_view geohash, url, msg;
  bool has_geohash = false, has_url = false, has_msg = false;
  if (!read_optional_text(r, geohash, has_geohash) || !read_optional_text(r, url, has_url) ||
      !read_optional_text(r, msg, has_msg) || !r.at_end()) {
    return false;
  }
  if (has_geohash) {
    out.push_back('&');
    out.append(geohash);
    out.push_back('|');
  }
  if (has_url) {
    if (url.starts_with(kHttps)) url.remove_prefix(kHttps.size());
    out.push_back('#');
    codec::base64url_encode_append(url, out);
    out.push_back('|');
  }
  if (has_msg) {
    out.push_back('@');
    codec::base64url_encode_append(msg, out);
  }
  return true;
}

std::optional<std::string> compress_fact(const Compressor& compressor, std::string_view fact) {
  std::string line;
  if (!compress_fact(compressor, fact, line)) return std::nullopt;
  return line;
}

}  // namespace qv::compress
