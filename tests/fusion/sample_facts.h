// The committed sample of generated readings (data/sample_small.jsonl) as the binary records the
// sending calls take: the compressor configuration the tool uses by default, and one Fact and
// agent id (FNV-1a of the device id, as the tool derives it) per reading, in file order.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/record_builder.h"

namespace qv::testing {

struct SampleFact {
  uint32_t aid;
  std::string fact;
};

inline std::string sample_config_blob() {
  return config_blob(4, 1,
                     {{"degC", "C"}, {"percent", "%"}, {"hPa", "P"}, {"kWh", "E"}, {"deg", "D"}},
                     {{"online", "1"}, {"offline", "0"}, {"ok", "k"}, {"degraded", "d"},
                      {"maintenance", "m"}, {"fault", "f"}, {"stale", "s"}, {"moving", "v"},
                      {"parked", "p"}});
}

inline uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (const char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

// The readings of the sample; empty when the file cannot be read.
inline std::vector<SampleFact> sample_facts() {
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  simdjson::padded_string text;
  std::vector<SampleFact> out;
  if (simdjson::padded_string::load(std::string(QV_SOURCE_DIR) + "/data/sample_small.jsonl")
          .get(text) ||
      parser.parse_many(text).get(stream)) {
    return out;
  }
  auto optional = [](simdjson::dom::element r, const char* key) -> std::optional<std::string> {
    simdjson::dom::element v;
    if (r[key].get(v) || v.is_null()) return std::nullopt;
    return std::string(std::string_view(v));
  };
  for (simdjson::dom::element r : stream) {
    FactSpec f;
    f.device_id = std::string(std::string_view(r["device"]));
    f.status = std::string(std::string_view(r["status"]));
    f.timestamp = double(r["timestamp"]);
    for (simdjson::dom::element s : r["sensors"].get_array()) {
      f.sensors.push_back({std::string(std::string_view(s["id"])),
                           std::string(std::string_view(s["status"])), double(s["value"]),
                           std::string(std::string_view(s["unit"]))});
    }
    f.geohash = optional(r, "geohash");
    f.url = optional(r, "url");
    f.msg = optional(r, "msg");
    out.push_back({fnv1a(f.device_id), fact_blob(f)});
  }
  return out;
}

}  // namespace qv::testing
