#include "fusion/decode/line_to_json.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "absl/container/inlined_vector.h"
#include "codec/base64.h"
#include "codec/byte_search.h"
#include "codec/json_text.h"
#include "fusion/decode/reading_text.h"

namespace qv::fusion {
namespace {

using codec::json_string_bound;

struct Sensor {
  std::string_view id, status, unit;
  int64_t scaled_value;  // the value times 10000
};
using Sensors = absl::InlinedVector<Sensor, 16>;

// Position of the first c in text, or npos. For the short distances inside a segment a plain
// loop beats a library call.
size_t find_near(std::string_view text, char c) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return std::string_view::npos;
}

// Reads a sensor segment (no leading "#" or "&"); false when it has no ">" or no ":" after it.
bool read_sensor(std::string_view seg, Sensor& s) {
  const size_t gt = find_near(seg, '>');
  if (gt == std::string_view::npos) return false;
  const std::string_view rest = seg.substr(gt + 1);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view status_unit = rest.substr(0, colon);
  const size_t dot = find_near(status_unit, '.');
  s.id = seg.substr(0, gt);
  s.status = status_unit.substr(0, dot);
  s.unit = dot == std::string_view::npos ? std::string_view{} : status_unit.substr(dot + 1);
  s.scaled_value = read_scaled_value(rest.substr(colon + 1));
  return true;
}

// Everything the line yields, before it is written.
struct Readings {
  Readings(std::string& msg_text, std::string& url_text) : msg(msg_text), url(url_text) {}
  std::string_view id, status, geohash;
  bool has_id = false, has_geohash = false, has_msg = false, has_url = false, has_t_raw = false;
  uint64_t t_raw = 0;
  Sensors sensors;
  // Decoded texts, reused by the calls on one thread.
  std::string& msg;
  std::string& url;
};

// ',' '"' "s" N suffix '"' ':' needs at most 2 + 1 + 20 + 5 bytes; the key writer stores at most
// 24 bytes of key and then 8 of suffix after the key's length, so each key is given this room.
constexpr size_t kSensorKeyRoom = 32;

size_t text_bound(const Readings& r) {
  constexpr size_t kKey = 12;  // ',' '"' key '"' ':' for the named keys ("geohash" is longest)
  size_t n = 0;
  if (r.has_geohash) n += kKey + json_string_bound(r.geohash.size());
  if (r.has_id) n += 2 * kKey + json_string_bound(r.id.size()) + json_string_bound(r.status.size());
  if (r.has_msg) n += kKey + json_string_bound(r.msg.size());
  for (const Sensor& s : r.sensors) {
    n += 4 * kSensorKeyRoom + json_string_bound(s.id.size()) + json_string_bound(s.status.size()) +
         json_string_bound(s.unit.size()) + kScaledValueBound;
  }
  if (r.has_t_raw) n += kKey + codec::kJsonUintBound;
  if (r.has_url) n += kKey + json_string_bound(8 + r.url.size());
  return n;
}

template <size_t N>
char* put(char* dst, const char (&text)[N]) {
  std::memcpy(dst, text, N - 1);
  return dst + N - 1;
}

// Writes the four members of sensor n, whose key ',' '"' "s" n fills key_size bytes of key
// (the rest zero).
template <typename Key>
char* write_sensor_members(char* dst, const Sensor& s, const Key& key, size_t key_size) {
  const auto put_key = [&](const char (&suffix)[8], size_t suffix_size) {
    std::memcpy(dst, &key, sizeof key);
    std::memcpy(dst + key_size, suffix, sizeof suffix);
    dst += key_size + suffix_size;
  };
  put_key("_id\":\0\0", 5);
  dst = codec::write_json_string(dst, s.id);
  put_key("_s\":\0\0\0", 4);
  dst = codec::write_json_string(dst, s.status);
  put_key("_u\":\0\0\0", 4);
  dst = codec::write_json_string(dst, s.unit);
  put_key("_v\":\0\0\0", 4);
  return write_scaled_value(dst, s.scaled_value);
}

// Writes the four members of sensor n. Numbers below 100000 have keys of at most 8 bytes,
// assembled in one register: built byte by byte in memory and then copied whole, the key would
// be read back before the processor can forward the narrow stores.
char* write_sensor(char* dst, const Sensor& s, uint64_t n) {
  if (std::endian::native == std::endian::little && n < 100000) {
    uint64_t key = uint64_t{','} | uint64_t{'"'} << 8 | uint64_t{'s'} << 16;
    size_t digits = 1;
    for (uint64_t v = n / 10; v != 0; v /= 10) ++digits;
    uint64_t v = n;
    for (size_t i = digits; i-- > 0; v /= 10) key |= uint64_t('0' + v % 10) << (8 * (3 + i));
    return write_sensor_members(dst, s, key, 3 + digits);
  }
  char key[24] = {',', '"', 's'};
  const auto key_size = static_cast<size_t>(std::to_chars(key + 3, key + 23, n).ptr - key);
  return write_sensor_members(dst, s, key, key_size);
}

// Writes sensor n and every sensor whose number starts with n's digits, in the byte order of
// their keys: "s" n "_" sorts after "s" n d for every digit d, so longer numbers come first.
char* write_sensors_from(char* dst, const Sensors& sensors, uint64_t n) {
  for (uint64_t d = 0; d < 10; ++d) {
    const uint64_t child = n * 10 + d;
    if (child > sensors.size()) break;
    dst = write_sensors_from(dst, sensors, child);
  }
  return write_sensor(dst, sensors[n - 1], n);
}

char* write_sensors(char* dst, const Sensors& sensors) {
  if (sensors.size() < 10) {
    for (size_t i = 0; i < sensors.size(); ++i) dst = write_sensor(dst, sensors[i], i + 1);
    return dst;
  }
  for (uint64_t n = 1; n < 10; ++n) dst = write_sensors_from(dst, sensors, n);
  return dst;
}

// The members in key order: geohash, id, msg, s, the sensors, t_raw, url.
char* write_readings(char* dst, const Readings& r) {
  if (r.has_geohash) dst = codec::write_json_string(put(dst, ",\"geohash\":"), r.geohash);
  if (r.has_id) dst = codec::write_json_string(put(dst, ",\"id\":"), r.id);
  if (r.has_msg) dst = codec::write_json_string(put(dst, ",\"msg\":"), r.msg);
  if (r.has_id) dst = codec::write_json_string(put(dst, ",\"s\":"), r.status);
  dst = write_sensors(dst, r.sensors);
  if (r.has_t_raw) dst = codec::write_json_uint(put(dst, ",\"t_raw\":"), r.t_raw);
  if (r.has_url) {
    dst = put(dst, ",\"url\":\"");
    if (!url_has_scheme(r.url)) dst = put(dst, "https://");
    dst = codec::write_json_escaped(dst, r.url);
    *dst++ = '"';
  }
  return dst;
}

}  // namespace

void line_to_json(std::string_view line, codec::CompactJsonObject& out) {
  thread_local LineToJsonScratch scratch;
  out.clear();
  add_line_readings(line, out, scratch);
}

void add_line_readings(std::string_view line, codec::CompactJsonObject& out,
                       LineToJsonScratch& scratch) {
  std::string& url_candidate = scratch.url_candidate;
  Readings r(scratch.msg, scratch.url);

  if (const size_t semi = line.find(';'); semi != std::string_view::npos) {
    line.remove_prefix(semi + 1);
  }
  std::string_view main = line;
  std::string_view message;
  bool has_message = false;
  if (const size_t at = line.find('@'); at != std::string_view::npos) {
    main = line.substr(0, at);
    message = line.substr(at + 1);
    size_t end = 0;
    while (end < message.size() && message[end] != '@' && message[end] != '|') ++end;
    message = message.substr(0, end);
    has_message = true;
  }

  std::string_view header;
  bool has_header = false;
  while (!main.empty()) {
    const size_t bar = codec::find_byte(main, '|');
    const std::string_view seg = main.substr(0, bar);
    main.remove_prefix(bar == std::string_view::npos ? main.size() : bar + 1);
    if (seg.empty()) continue;
    if (!has_header) {
      header = seg;
      has_header = true;
    } else if (seg.front() == '#') {
      // The last "#" segment that decodes gives the URL.
      if (decode_text_piece(seg.substr(1), url_candidate)) {
        std::swap(r.url, url_candidate);
        r.has_url = true;
      }
    } else if (seg.front() == '&') {
      r.geohash = seg.substr(1);
      r.has_geohash = true;
    } else if (!read_sensor(seg, r.sensors.emplace_back())) {
      // Read in place (a copy of a record just written would stall the store forwarding).
      r.sensors.pop_back();
    }
  }
  if (!has_header) return;

  // Header: id "." status ["." token ["." ...]]; fewer than two pieces give nothing.
  if (const size_t dot1 = header.find('.'); dot1 != std::string_view::npos) {
    r.id = header.substr(0, dot1);
    r.has_id = true;
    const std::string_view rest = header.substr(dot1 + 1);
    const size_t dot2 = rest.find('.');
    r.status = rest.substr(0, dot2);
    if (dot2 != std::string_view::npos) {
      const std::string_view after = rest.substr(dot2 + 1);
      uint8_t ts[6];
      if (codec::base64url_decode_exact(after.substr(0, after.find('.')), ts, 6)) {
        for (uint8_t b : ts) r.t_raw = (r.t_raw << 8) | b;
        r.has_t_raw = true;
      }
    }
  }
  r.has_msg = has_message && decode_text_piece(message, r.msg);

  char* const start = out.reserve_run(text_bound(r));
  char* const end = write_readings(start, r);
  // The run is ordered by its first key, which needs no escaping: it ends at the next quote.
  if (end != start) {
    const char* key = start + 2;
    const auto* close = static_cast<const char*>(std::memchr(key, '"', static_cast<size_t>(end - key)));
    out.add_run(std::string_view(key, static_cast<size_t>(close - key)), end);
  }
}

}  // namespace qv::fusion
