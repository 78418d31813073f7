/*
 * Converts between JSON lines and Reading objects and refuses texts that would break a compact
 * line or a template. parse() walks the fields of the object once, hands each sensor to
 * parse_sensor(), then looks for missing fields and forbidden characters; the first problem ends
 * it with a message in error. identify() is the lenient counterpart that recovers only the device
 * and the agent id. Both overwrite the same buffer and parser, so a ReadingParser handles one line
 * at a time.
 */
#include "reading.h"

#include <cmath>
#include <cstring>

#include "text_format.h"

namespace vextil {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

const char* type_name(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "an array";
    case element_type::OBJECT: return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "a number";
    case element_type::STRING: return "a string";
    case element_type::BOOL: return "true or false";
    case element_type::NULL_VALUE: return "null";
  }
  return "something else";
}

// Field texts that a compact line carries as they are, unescaped: a separator inside one would
// change how the line is split on the receiving side.
bool check_text(std::string_view field, std::string_view value, std::string_view forbidden,
                std::string& error) {
  // forbidden is a set of single characters, not a substring: with |;@. the value a.b fails at
  // index 1.
  const size_t at = value.find_first_of(forbidden);
  if (at == std::string_view::npos) return true;
  error = field;
  error += " " + json_quoted(value) + " contains '";
  error.push_back(value[at]);
  error += "', which a compact line cannot carry (not allowed here: ";
  for (size_t i = 0; i < forbidden.size(); ++i) {
    if (i > 0) error += " ";
    error.push_back(forbidden[i]);
  }
  error += ")";
  return false;
}

// Texts that a template signature holds as they are (device, status, sensor ids, geohash): a
// 01 byte there would take a value's place when the receiver rebuilds a line, and "{TS}" in the
// header (device, status) the timestamp's.
bool check_signature_text(std::string_view field, std::string_view value, bool in_header,
                          std::string& error) {
  // Byte 01 is refused everywhere and is the one named when both marks occur; {TS} is ordinary
  // text outside the header.
  const char* mark = value.find('\x01') != std::string_view::npos ? "the byte 01"
                     : in_header && value.find("{TS}") != std::string_view::npos ? "\"{TS}\""
                                                                                 : nullptr;
  if (mark == nullptr) return true;
  error = std::string(field) + " " + json_quoted(value) + " contains " + mark +
          ", which a template uses as a placeholder";
  return false;
}

bool get_string(std::string_view field, element v, std::string& out, std::string& error) {
  std::string_view s;
  // simdjson returns an error code here, so a true condition is the failing branch. The view
  // points into the parser's storage, which the next parse reuses, hence the copy into out.
  if (v.get_string().get(s)) {
    error = field;
    error += std::string(" must be a string, got ") + type_name(v.type());
    return false;
  }
  out.assign(s);
  return true;
}

bool get_optional_string(std::string_view field, element v, std::optional<std::string>& out,
                         std::string& error) {
  // A null counts as absent, so "geohash":null and no geohash at all give the same Reading.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!get_string(field, v, s, error)) return false;
  out = std::move(s);
  return true;
}

bool get_number(std::string_view field, element v, double& out, std::string& error) {
  if (v.get_double().get(out) || !std::isfinite(out)) {
    error = field;
    error += std::string(" must be a number, got ") + type_name(v.type());
    return false;
  }
  return true;
}

bool parse_sensor(size_t index, element v, SensorReading& s, std::string& error) {
  const std::string where = "sensors[" + std::to_string(index) + "]";
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) {
    error = where + " must be an object {\"id\",\"status\",\"value\",\"unit\"}, got " +
            type_name(v.type());
    return false;
  }
  bool has_id = false, has_status = false, has_value = false, has_unit = false;
  for (const auto field : obj) {
    const std::string name = where + "." + std::string(field.key);
    bool* seen = nullptr;
    bool ok = true;
    if (field.key == "id") {
      seen = &has_id;
      ok = !*seen && get_string(name, field.value, s.id, error);
    } else if (field.key == "status") {
      seen = &has_status;
      ok = !*seen && get_string(name, field.value, s.status, error);
    } else if (field.key == "value") {
      seen = &has_value;
      ok = !*seen && get_number(name, field.value, s.value, error);
    } else if (field.key == "unit") {
      seen = &has_unit;
      ok = !*seen && get_string(name, field.value, s.unit, error);
    } else {
      error = where + " has the unknown key " + json_quoted(field.key) +
              " (a sensor has \"id\", \"status\", \"value\" and \"unit\")";
      return false;
    }
    // Tested before ok, because a repeated key makes ok false without putting a message in error.
    if (*seen) {
      error = where + " gives " + json_quoted(field.key) + " twice";
      return false;
    }
    if (!ok) return false;
    *seen = true;
  }
  const char* missing = !has_id       ? "id"
                        : !has_status ? "status"
                        : !has_value  ? "value"
                        : !has_unit   ? "unit"
                                      : nullptr;
  if (missing != nullptr) {
    error = where + " has no \"" + missing + "\"";
    return false;
  }
  // Only the id has to be non-empty; an empty status or unit is accepted. The test also ensures
  // that there is a first character to look at next.
  if (s.id.empty()) {
    error = where + ".id is empty";
    return false;
  }
  if (s.id[0] == '#' || s.id[0] == '&') {
    error = where + ".id " + json_quoted(s.id) + " starts with '" + s.id[0] +
            "', which marks a url or geohash piece in a compact line";
    return false;
  }
  // The chain stops at the first failure, so error describes just that one. The sets differ by
  // field: an id may hold a dot, as in temp.1, but not >, while a status may hold > but not a dot.
  return check_text(where + ".id", s.id, "|;@>", error) &&
         check_signature_text(where + ".id", s.id, false, error) &&
         check_text(where + ".status", s.status, "|;@.", error) &&
         check_text(where + ".unit", s.unit, "|;@", error);
}

}  // namespace

// On false, r is either untouched or partly filled, so it is to be used only after true.
bool ReadingParser::parse(std::string_view line, Reading& r, std::string& error) {
  buffer_.assign(line);
  // simdjson may read beyond the end of its input, so the buffer carries the padding it requires
  // while the length passed stays line.size(). The false argument tells it that the padding is
  // already there and no copy is needed.
  buffer_.append(simdjson::SIMDJSON_PADDING, '\0');
  element doc;
  if (const auto e = parser_.parse(buffer_.data(), line.size(), false).get(doc); e) {
    error = std::string("not valid JSON: ") + simdjson::error_message(e);
    return false;
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) {
    error = std::string("a reading must be a JSON object, got ") + type_name(doc.type());
    return false;
  }
  // Clears what an earlier line left in r, so that optional fields absent from this line stay
  // unset.
  r = Reading{};
  uint32_t seen = 0;
  // One bit for each key, collected in seen: the four required keys together make 1+2+4+8 = 15.
  // The optional keys have bits only so that a repetition is noticed.
  enum : uint32_t {
    kDevice = 1,
    kStatus = 2,
    kTime = 4,
    kSensors = 8,
    kGeo = 16,
    kUrl = 32,
    kMsg = 64,
    kAid = 128
  };
  for (const auto field : obj) {
    const std::string_view key = field.key;
    const element v = field.value;
    uint32_t bit = 0;
    bool ok = true;
    if (key == "device") {
      bit = kDevice;
      ok = get_string("device", v, r.device, error);
    } else if (key == "status") {
      bit = kStatus;
      ok = get_string("status", v, r.status, error);
    } else if (key == "timestamp") {
      bit = kTime;
      ok = get_number("timestamp", v, r.timestamp, error);
      if (ok && r.timestamp < 0) {
        error = "timestamp must not be negative (seconds or milliseconds since 1970)";
        ok = false;
      }
    } else if (key == "sensors") {
      bit = kSensors;
      simdjson::dom::array arr;
      if (v.get_array().get(arr)) {
        error = std::string("sensors must be an array, got ") + type_name(v.type());
        ok = false;
      } else if (arr.size() > kMaxSensors) {
        error = "sensors holds " + std::to_string(arr.size()) + " entries; at most " +
                std::to_string(kMaxSensors) + " fit in one reading";
        ok = false;
      } else {
        r.sensors.resize(arr.size());
        size_t i = 0;
        for (const element s : arr) {
          // The assignment is intended: ok carries the failure out of the loop to the shared check
          // below, which returns with the message from parse_sensor().
          if (!(ok = parse_sensor(i, s, r.sensors[i], error))) break;
          ++i;
        }
      }
    } else if (key == "geohash") {
      bit = kGeo;
      ok = get_optional_string("geohash", v, r.geohash, error);
    } else if (key == "url") {
      bit = kUrl;
      ok = get_optional_string("url", v, r.url, error);
    } else if (key == "msg") {
      bit = kMsg;
      ok = get_optional_string("msg", v, r.msg, error);
    } else if (key == "aid") {
      bit = kAid;
      // Read as 64 bits first, so that 4294967296 is refused instead of being cut down to 0 by the
      // 32-bit cast.
      uint64_t aid = 0;
      if (v.is_null()) {
        r.aid.reset();
      } else if (v.get_uint64().get(aid) || aid > 0xFFFFFFFFu) {
        error = "aid must be an integer from 0 to 4294967295";
        ok = false;
      } else {
        r.aid = static_cast<uint32_t>(aid);
      }
    } else {
      error = "unknown key " + json_quoted(key) +
              " (a reading has \"device\", \"status\", \"timestamp\", \"sensors\" and optionally "
              "\"geohash\", \"url\", \"msg\", \"aid\")";
      return false;
    }
    // Comes before the test of ok, so a repeated key is reported as such even when its second
    // value is bad too.
    if (seen & bit) {
      error = "the key " + json_quoted(key) + " is given twice";
      return false;
    }
    if (!ok) return false;
    seen |= bit;
  }
  const char* missing = !(seen & kDevice)    ? "device"
                        : !(seen & kStatus)  ? "status"
                        : !(seen & kTime)    ? "timestamp"
                        : !(seen & kSensors) ? "sensors"
                                             : nullptr;
  if (missing != nullptr) {
    error = std::string("missing \"") + missing + "\"";
    return false;
  }
  if (r.device.empty()) {
    error = "device is empty";
    return false;
  }
  // The argument true marks device and status as header texts, where {TS} is refused as well as
  // byte 01.
  return check_text("device", r.device, "|;@.", error) &&
         check_text("status", r.status, "|;@.", error) &&
         check_signature_text("device", r.device, true, error) &&
         check_signature_text("status", r.status, true, error) &&
         (!r.geohash || (check_text("geohash", *r.geohash, "|;@>", error) &&
                         check_signature_text("geohash", *r.geohash, false, error)));
}

// Both outputs stay empty for a line that is not a JSON object, and no error is reported. Missing,
// unknown or repeated keys do not stop it, so it can name the device of a line that parse()
// refuses.
void ReadingParser::identify(std::string_view line, std::optional<std::string>& device,
                             std::optional<uint32_t>& aid) {
  device.reset();
  aid.reset();
  buffer_.assign(line);
  buffer_.append(simdjson::SIMDJSON_PADDING, '\0');
  element doc;
  simdjson::dom::object obj;
  if (parser_.parse(buffer_.data(), line.size(), false).get(doc) || doc.get_object().get(obj)) {
    return;
  }
  std::string_view d;
  if (!obj["device"].get_string().get(d)) device = std::string(d);
  uint64_t a = 0;
  if (!obj["aid"].get_uint64().get(a) && a <= 0xFFFFFFFFu) {
    aid = static_cast<uint32_t>(a);
  } else if (device && obj["aid"].error() == simdjson::NO_SUCH_FIELD) {
    // Reached only when the line has no aid key; one that is out of range, such as 4294967296,
    // leaves aid empty instead. Setting just the device is enough, as agent_id() uses nothing else
    // once aid is unset.
    Reading r;
    r.device = *device;
    aid = agent_id(r);
  }
}

// Recognises input that is not one object per line from its first characters, without parsing it.
// An empty result means that nothing was recognised, not that the line is valid; a blank line
// gives it too.
std::string json_lines_problem(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) return "starts with a byte-order mark";
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = line.find_last_not_of(" \t\r");
  // For two spaces, { and a carriage return, first and last are both 2, so t is the lone { that
  // opens pretty-printed JSON.
  const std::string_view t = line.substr(first, last - first + 1);
  if (t[0] == '[') return "holds a JSON array";
  if (t == "{" || t[0] == '"' || t[0] == '}' || t[0] == ']') {
    return "holds part of a reading spread over several lines (pretty-printed JSON)";
  }
  return {};
}

// Uses the key names that parse() expects, in a fixed order, and writes the optional ones only
// when set. No line break is appended.
void append_reading_json(std::string& out, const Reading& r) {
  out += "{\"device\":";
  append_json_string(out, r.device);
  out += ",\"status\":";
  append_json_string(out, r.status);
  out += ",\"timestamp\":";
  append_json_number(out, r.timestamp);
  out += ",\"sensors\":[";
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    const SensorReading& s = r.sensors[i];
    if (i > 0) out.push_back(',');
    out += "{\"id\":";
    append_json_string(out, s.id);
    out += ",\"status\":";
    append_json_string(out, s.status);
    out += ",\"value\":";
    append_json_number(out, s.value);
    out += ",\"unit\":";
    append_json_string(out, s.unit);
    out.push_back('}');
  }
  out.push_back(']');
  if (r.geohash) {
    out += ",\"geohash\":";
    append_json_string(out, *r.geohash);
  }
  if (r.url) {
    out += ",\"url\":";
    append_json_string(out, *r.url);
  }
  if (r.msg) {
    out += ",\"msg\":";
    append_json_string(out, *r.msg);
  }
  if (r.aid) out += ",\"aid\":" + std::to_string(*r.aid);
  out.push_back('}');
}

// An aid in the reading wins. Otherwise the id is the 32-bit FNV-1a hash of the device name, so
// equal names give equal ids on every run, though two names can collide. The device a gives
// 3826002220.
uint32_t agent_id(const Reading& r) {
  if (r.aid) return *r.aid;
  uint32_t h = 2166136261u;
  for (const char c : r.device) {
    // The cast keeps bytes above 127 in the range 128 to 255; a signed char would be sign-extended
    // and flip the upper 24 bits of h as well.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace vextil
