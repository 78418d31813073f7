// compress_fact: one Fact record (a device's readings) to one CompactText line. The record,
// integers unsigned big-endian, strings as a u32 length and that many bytes of valid UTF-8,
// optional strings as such a string or FF FF FF FF when absent:
//   device id | device status | f64 timestamp | u32 N | N x (sensor id | sensor status |
//   f64 value | unit) | optional geohash | optional url | optional msg          (nothing after)
// The line: id "." status-code "." token "|", then per sensor id ">" status-code "." unit-text
// ":" value-text "|", then "&" geohash "|", "#" Base64url(url without "https://") "|" and
// "@" Base64url(msg) for the optional fields present. Texts are copied, never escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compressor.h"
#include "compress/sensor_text_cache.h"

namespace qv::compress {

// Where compress_fact wrote what a Fact's numbers give the line, and where the Fact holds those
// numbers: the 8-character timestamp token, and per sensor its value text. Everything else in
// the line comes from the Fact's texts alone.
struct LineMarks {
  struct Value {
    size_t fact_at;  // the 8-byte value in the Fact
    size_t line_at;  // its value text in the line
    size_t line_size;
  };
  size_t timestamp_at = 0;  // the 8-byte timestamp in the Fact
  size_t token_at = 0;      // the token in the line
  std::vector<Value> values;
};

// Writes the line of fact into out, replacing its content; reusing one out across calls keeps
// its capacity. Returns false for a malformed record (a length past the end, a string that is
// not UTF-8, a sensor count the record cannot hold, a missing optional field, trailing bytes)
// and for a line that would pass kMaxLineBytes, which stops growing there;
// out's content is then unspecified. With a cache, the status-and-unit texts of the sensors are
// taken from it when it has them; the line is the same either way. With marks, they are
// filled in for a line that was written (unspecified on failure).
bool compress_fact(const Compressor& compressor, std::string_view fact, std::string& out,
                   SensorTextCache* cache = nullptr, LineMarks* marks = nullptr);

std::optional<std::string> compress_fact(const Compressor& compressor, std::string_view fact);

}  // namespace qv::compress
