// RoundTripCheck: does the object the receiving road returned hold the reading that was sent?
// Device and sensor ids, geohash, url and msg must come back exactly; statuses and units by name,
// mapped back as `vextil receive --readings` does (ReverseCodes), or, for a name that cannot
// come back (a code several names share, "unknown" written as "Z"), as the code it is written
// as; the timestamp as the compressor recorded it (milliseconds when seconds were converted,
// low 48 bits); each value within half a unit of the configured precision.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "compressed_texts.h"
#include "compressor_config.h"
#include "reading.h"
#include "reverse_codes.h"

namespace vextil {

class RoundTripCheck {
 public:
  // compressor: a library compressor handle made from config.
  RoundTripCheck(const CompressorConfig& config, uint64_t compressor);

  // received must be followed by at least 64 readable bytes (simdjson parses in place).
  // false with the first difference in *difference.
  bool matches(const Reading& sent, std::string_view received, std::string& difference);

 private:
  bool seconds_to_ms_;
  double tolerance_;
  CompressedTexts texts_;
  ReverseCodes names_;
  simdjson::dom::parser parser_;
};

// The 48-bit timestamp a compressor records for t (seconds below 1e11 become milliseconds when
// seconds_to_ms is set; truncated; negative and NaN give 0).
uint64_t recorded_timestamp(double t, bool seconds_to_ms);

}  // namespace vextil
