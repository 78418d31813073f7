/*
 * Compares the JSON text a receiver returned with the reading that was sent and stops at the first
 * difference, which it puts into words. matches() parses the text once, then goes through the
 * fields in a fixed order: an error answer, id, status, timestamp, the sensors by position, one
 * look past the last sensor, and the optional texts. Its lambdas share the parsed object and the
 * difference string. What to expect is derived first, because several fields change on the way:
 * codes come from texts_, names from names_, the time from recorded_timestamp() and the url from
 * received_url().
 */
#include "round_trip_check.h"

#include <cctype>
#include <cmath>
#include <vector>

#include "quorvantelix_vextil.h"
#include "records.h"
#include "text_format.h"

namespace vextil {
namespace {

// What a receiver answers for a url that was sent: "https://" travels cut off and comes back;
// a url that names another scheme ("letters://") travels and comes back whole; anything else
// gets "https://" in front.
std::string received_url(std::string_view sent) {
  std::string_view travelled = sent;
  if (travelled.starts_with("https://")) travelled.remove_prefix(8);
  const size_t colon = travelled.find("://");
  bool scheme = colon != std::string_view::npos && colon > 0 &&
                std::isalpha(static_cast<unsigned char>(travelled[0]));
  for (size_t i = 1; scheme && i < colon; ++i) {
    const auto c = static_cast<unsigned char>(travelled[i]);
    scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  return scheme ? std::string(travelled) : "https://" + std::string(travelled);
}

std::string number(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

}  // namespace

uint64_t recorded_timestamp(double t, bool seconds_to_ms) {
  // 1709251200 is below 1e11 and becomes 1709251200000; a value already in milliseconds stays as
  // it is.
  if (seconds_to_ms && t < 1e11) t *= 1000;
  uint64_t ms = 0;
  // Written as a negation so that NaN lands here too. Converting NaN or a value of 2^64 and above
  // to uint64_t is undefined, so both are handled before the cast.
  if (!(t > 0)) {
    ms = 0;
  } else if (t >= 18446744073709551616.0) {
    ms = UINT64_MAX;
  } else {
    ms = static_cast<uint64_t>(t);
  }
  return ms & 0xFFFFFFFFFFFFull;
}

// A precision of 4 gives a tolerance of 0.00005. names_ is built from texts_, so texts_ must stay
// declared before it in the class.
RoundTripCheck::RoundTripCheck(const CompressorConfig& config, uint64_t compressor)
    : seconds_to_ms_(config.seconds_to_ms),
      tolerance_(0.5 * std::pow(10.0, -static_cast<double>(config.precision))),
      texts_(compressor),
      names_(config, texts_) {}

bool RoundTripCheck::matches(const Reading& sent, std::string_view received,
                             std::string& difference) {
  simdjson::dom::element doc;
  simdjson::dom::object obj;
  if (parser_.parse(received.data(), received.size(), false).get(doc) ||
      doc.get_object().get(obj)) {
    difference = "the received text is not a JSON object";
    return false;
  }
  // simdjson returns an error code that is zero on success, hence the negation. A missing key and
  // a value that is not a string look the same here.
  const auto text = [&](const std::string& key, std::string_view& out) {
    return !obj.at_key(key).get_string().get(out);
  };
  const auto expect_text = [&](const std::string& key, std::string_view want) {
    std::string_view got;
    if (!text(key, got)) {
      difference = "\"" + key + "\" is missing (sent " + json_quoted(want) + ")";
      return false;
    }
    if (got != want) {
      difference = "\"" + key + "\": sent " + json_quoted(want) + ", received " + json_quoted(got);
      return false;
    }
    return true;
  };
  const auto expect_optional = [&](const std::string& key, const std::optional<std::string>& want) {
    if (want) return expect_text(key, *want);
    std::string_view got;
    if (text(key, got)) {
      difference = "\"" + key + "\" received as " + json_quoted(got) + " but not sent";
      return false;
    }
    return true;
  };

  std::string_view error;
  // Tested before the fields, so that an error answer is reported as such and not as a missing
  // "id".
  if (text("error", error)) {
    difference = "the receiver answered the error " + json_quoted(error);
    return false;
  }
  // A status or unit by name when its name comes back, else as the code it is written as.
  const auto expect_named = [&](const std::string& key, const std::string& name,
                                const std::string& code, const ReverseCodes::Result& back) {
    // When the code maps back to a different name, the name cannot be recovered, and the code
    // itself is what must arrive.
    if (back.text != name) return expect_text(key, code);
    std::string_view got;
    if (!text(key, got)) return expect_text(key, name);
    // Unit keys end in "u" ("s1_u") and status keys in "s" ("s", "s1_s"), so the last letter picks
    // the map.
    const bool unit = key.back() == 'u';
    const std::string& got_name = (unit ? names_.unit(got) : names_.status(got)).text;
    if (got_name != name) {
      difference = "\"" + key + "\": sent " + json_quoted(name) + ", received " +
                   json_quoted(got_name) + " (written " + json_quoted(got) + ")";
      return false;
    }
    return true;
  };
  const auto expect_status = [&](const std::string& key, const std::string& word) {
    const std::string& code = texts_.status(word);
    return expect_named(key, word, code, names_.status(code));
  };
  const auto expect_unit = [&](const std::string& key, const std::string& unit) {
    const std::string& written = texts_.unit(unit);
    return expect_named(key, unit, written, names_.unit(written));
  };

  if (!expect_text("id", sent.device) || !expect_status("s", sent.status)) return false;
  uint64_t t_raw = 0;
  const uint64_t want_t = recorded_timestamp(sent.timestamp, seconds_to_ms_);
  if (obj.at_key("t_raw").get_uint64().get(t_raw) || t_raw != want_t) {
    difference = "\"t_raw\": expected " + std::to_string(want_t) + ", received " +
                 (obj.at_key("t_raw").error() ? "nothing" : std::to_string(t_raw));
    return false;
  }
  for (size_t i = 0; i < sent.sensors.size(); ++i) {
    const SensorReading& s = sent.sensors[i];
    // Keys count from 1: sensors[0] is compared with "s1_id", "s1_s", "s1_u" and "s1_v".
    const std::string k = "s" + std::to_string(i + 1);
    if (!expect_text(k + "_id", s.id) || !expect_status(k + "_s", s.status) ||
        !expect_unit(k + "_u", s.unit)) {
      return false;
    }
    double v = 0;
    if (obj.at_key(k + "_v").get_double().get(v)) {
      difference = "\"" + k + "_v\" is missing";
      return false;
    }
    // The relative term leaves room for floating-point error: at precision 4 a value of 1000 may
    // differ by 0.000051. The negated comparison makes a NaN difference fail.
    if (!(std::fabs(v - s.value) <= tolerance_ + 1e-9 * std::max(1.0, std::fabs(s.value)))) {
      difference = "\"" + k + "_v\" (sensor " + json_quoted(s.id) + "): sent " + number(s.value) +
                   ", received " + number(v);
      return false;
    }
  }
  // With 2 sensors sent, the presence of "s3_id" is the sign of an extra one.
  const std::string extra = "s" + std::to_string(sent.sensors.size() + 1) + "_id";
  if (!obj.at_key(extra).error()) {
    difference = "received more sensors than the " + std::to_string(sent.sensors.size()) + " sent";
    return false;
  }
  std::optional<std::string> url = sent.url;
  if (url) url = received_url(*url);
  return expect_optional("geohash", sent.geohash) && expect_optional("url", url) &&
         expect_optional("msg", sent.msg);
}

}  // namespace vextil
