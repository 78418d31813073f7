// RoundTripCheck: does the object the receiving road returned hold the reading that was sent?
// Device and sensor ids, geohash, url and msg must come back exactly; statuses and units as the
// sender's code tables wrote them (asked of the library once per distinct text); the timestamp
// as the compressor recorded it (milliseconds when seconds were converted, low 48 bits); each
// value within half a unit of the configured precision.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compressor_config.h"
#include "reading.h"

namespace vextil {

class RoundTripCheck {
 public:
  // compressor: a library compressor handle made from config.
  RoundTripCheck(const CompressorConfig& config, uint64_t compressor);

  // received must be followed by at least 64 readable bytes (simdjson parses in place).
  // false with the first difference in *difference.
  bool matches(const Reading& sent, std::string_view received, std::string& difference);

 private:
  const std::string& compressed_status(const std::string& word);
  const std::string& compressed_unit(const std::string& unit);
  std::string compress(const Reading& r);

  bool seconds_to_ms_;
  double tolerance_;
  uint64_t compressor_;
  simdjson::dom::parser parser_;
  std::unordered_map<std::string, std::string> statuses_, units_;
  std::string fact_;
};

// The 48-bit timestamp a compressor records for t (seconds below 1e11 become milliseconds when
// seconds_to_ms is set; truncated; negative and NaN give 0).
uint64_t recorded_timestamp(double t, bool seconds_to_ms);

}  // namespace vextil
