// Reading: one device's readings at one moment, as the tool reads them from JSON Lines and
// writes them back (the sample generator, the byte count of the demo). One line holds:
//   {"device":"ws-0001","status":"online","timestamp":1709251200,
//    "sensors":[{"id":"t","status":"ok","value":7.3,"unit":"degC"}, ...],
//    "geohash":"u33dc0c","url":"https://...","msg":"door opened","aid":17}
// geohash, url, msg and aid are optional (absent or null); every other key is required and
// no other key is accepted. The parser also checks that each text can travel in a compact line.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextil {

struct SensorReading {
  std::string id;
  std::string status;
  double value = 0;
  std::string unit;
};

struct Reading {
  std::string device;
  std::string status;
  double timestamp = 0;  // seconds or milliseconds since 1970
  std::vector<SensorReading> sensors;
  std::optional<std::string> geohash, url, msg;
  std::optional<uint32_t> aid;  // the agent id the reading is sent under; see agent_id()
};

// A reading may carry at most this many sensors: a DIFF frame names value slots 0 to 127,
// two per sensor.
inline constexpr size_t kMaxSensors = 64;

// Parses one JSON Lines line. Reuses its buffers from call to call.
class ReadingParser {
 public:
  // false with a message saying what is wrong (without the line number) in *error.
  bool parse(std::string_view line, Reading& out, std::string& error);

  // For the report on a line parse() refused: its device id and agent id, as far as the line
  // tells them (the aid falls back to the device id's hash, as agent_id() does).
  void identify(std::string_view line, std::optional<std::string>& device,
                std::optional<uint32_t>& aid);

 private:
  simdjson::dom::parser parser_;
  std::string buffer_;
};

// Why a line that is not valid JSON looks like input that is not JSON Lines at all ("starts
// with a byte-order mark", "holds a JSON array", "holds part of a reading spread over several
// lines (pretty-printed JSON)"), or empty when it does not.
std::string json_lines_problem(std::string_view line);

// Appends the reading as one compact JSON object (keys in the order shown above, no spaces;
// numbers in plain decimal notation, never with an exponent: see append_json_number).
void append_reading_json(std::string& out, const Reading& r);

// The agent id of a reading: its "aid" when given, otherwise the 32-bit FNV-1a hash of the
// device id, so that every device has its own template ids and restarts find the same agent.
uint32_t agent_id(const Reading& r);

}  // namespace vextil
