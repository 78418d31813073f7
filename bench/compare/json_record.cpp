/*
 * Parses one JSON object into a caller-owned reading whose buffers are reused from call to call.
 * Each key selects a conversion that checks the value's type, and strings are copied out of the
 * parser's memory. The first unknown key or wrong type ends the parse with false, which can leave
 * r partly overwritten.
 */
#include "json_record.h"

namespace compare {
namespace {

using simdjson::dom::element;

bool text(element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool optional_text(element v, std::optional<std::string>& out, bool& seen) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  // An optional that already holds a string keeps it, so assign can reuse its capacity.
  if (!out) out.emplace();
  out->assign(s);
  seen = true;
  return true;
}

bool sensor(element v, vextil::SensorReading& s) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj) || obj.size() != 4) return false;
  for (const auto field : obj) {
    const std::string_view key = field.key;
    const bool ok = key == "id"       ? text(field.value, s.id)
                    : key == "status" ? text(field.value, s.status)
                    : key == "value"  ? !field.value.get_double().get(s.value)
                    : key == "unit"   ? text(field.value, s.unit)
                                      : false;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool parse_reading_json(simdjson::dom::parser& parser, std::string_view text_in,
                        vextil::Reading& r) {
  element doc;
  simdjson::dom::object obj;
  // Passing false stops simdjson from making its own padded copy, which is why the caller must
  // supply the padding.
  if (parser.parse(text_in.data(), text_in.size(), false).get(doc) || doc.get_object().get(obj)) {
    return false;
  }
  bool geohash = false, url = false, msg = false;
  int required = 0;
  for (const auto field : obj) {
    const std::string_view key = field.key;
    bool ok = false;
    if (key == "device") {
      // ++required yields at least 1, so it never turns ok false, and it runs only after a
      // successful conversion.
      ok = text(field.value, r.device) && ++required;
    } else if (key == "status") {
      ok = text(field.value, r.status) && ++required;
    } else if (key == "timestamp") {
      ok = !field.value.get_double().get(r.timestamp) && ++required;
    } else if (key == "sensors") {
      simdjson::dom::array arr;
      if (!field.value.get_array().get(arr) && ++required) {
        // Sized before the loop so that i++ stays in range; after a reading with 5 sensors, an
        // array of 3 leaves 3.
        r.sensors.resize(arr.size());
        size_t i = 0;
        ok = true;
        for (const element s : arr) {
          if (!(ok = sensor(s, r.sensors[i++]))) break;
        }
      }
    } else if (key == "geohash") {
      ok = optional_text(field.value, r.geohash, geohash);
    } else if (key == "url") {
      ok = optional_text(field.value, r.url, url);
    } else if (key == "msg") {
      ok = optional_text(field.value, r.msg, msg);
    } else if (key == "aid") {
      ok = true;
    }
    if (!ok) return false;
  }
  if (required != 4) return false;
  // Without these resets, a field absent from this text would keep the previous reading's value.
  if (!geohash) r.geohash.reset();
  if (!url) r.url.reset();
  if (!msg) r.msg.reset();
  return true;
}

}  // namespace compare
