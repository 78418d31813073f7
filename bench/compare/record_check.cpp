/*
 * Compares a sent reading with the one rebuilt from its message and stops at the first mismatch,
 * which it describes in difference. Text must match exactly, timestamps are compared after
 * conversion by timestamp_ms, and sensor values within a tolerance. On a match, difference is left
 * untouched.
 */
#include "record_check.h"

#include <cmath>

#include "text_format.h"
#include "workload.h"

namespace compare {
namespace {

bool same_text(const char* what, const std::string& sent, const std::string& got,
               std::string& difference) {
  if (sent == got) return true;
  difference = std::string(what) + ": sent " + vextil::json_quoted(sent) + ", received " +
               vextil::json_quoted(got);
  return false;
}

bool same_optional(const char* what, const std::optional<std::string>& sent,
                   const std::optional<std::string>& got, std::string& difference) {
  if (sent.has_value() != got.has_value()) {
    difference =
        std::string(what) + (sent ? " was sent but not received" : " was received but not sent");
    return false;
  }
  // Here both are present or both absent, so the dereference happens only with two values.
  return !sent || same_text(what, *sent, *got, difference);
}

}  // namespace

bool same_reading(const vextil::Reading& sent, const vextil::Reading& got,
                  std::string& difference) {
  if (!same_text("device", sent.device, got.device, difference) ||
      !same_text("status", sent.status, got.status, difference)) {
    return false;
  }
  if (timestamp_ms(sent.timestamp) != timestamp_ms(got.timestamp)) {
    difference = "timestamp: sent " + std::to_string(timestamp_ms(sent.timestamp)) +
                 " ms, received " + std::to_string(timestamp_ms(got.timestamp)) + " ms";
    return false;
  }
  if (sent.sensors.size() != got.sensors.size()) {
    difference = std::to_string(sent.sensors.size()) + " sensors sent, " +
                 std::to_string(got.sensors.size()) + " received";
    return false;
  }
  // Sensors are matched by position, so another order counts as a difference; the size check above
  // keeps got.sensors[i] in range.
  for (size_t i = 0; i < sent.sensors.size(); ++i) {
    const vextil::SensorReading& s = sent.sensors[i];
    const vextil::SensorReading& g = got.sensors[i];
    if (!same_text("sensor id", s.id, g.id, difference) ||
        !same_text("sensor status", s.status, g.status, difference) ||
        !same_text("unit", s.unit, g.unit, difference)) {
      return false;
    }
    // Sent 21.12344 passes as 21.1234 but fails as 21.1236. The second term allows for rounding in
    // large values: at 1000000 the limit is 0.00105. Negating <= makes a NaN difference fail,
    // where a plain > would let it through.
    if (!(std::fabs(s.value - g.value) <= 0.5e-4 + 1e-9 * std::max(1.0, std::fabs(s.value)))) {
      std::string a, b;
      vextil::append_double(a, s.value);
      vextil::append_double(b, g.value);
      difference = "sensor " + vextil::json_quoted(s.id) + ": sent " + a + ", received " + b;
      return false;
    }
  }
  return same_optional("geohash", sent.geohash, got.geohash, difference) &&
         same_optional("url", sent.url, got.url, difference) &&
         same_optional("msg", sent.msg, got.msg, difference);
}

}  // namespace compare
