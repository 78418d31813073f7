// compress_fact: one Fact record (a device's readings) to one CompactText line. The record,
// integers unsigned big-endian, strings as a u32 length and that many bytes of valid UTF-8,
// optional strings as such a string or FF FF FF FF when absent:
//   device id | device status | f64 timestamp | u32 N | N x (sensor id | sensor status |
//   f64 value | unit) | optional geohash | optional url | optional msg          (nothing after)
// The line: id "." status-code "." token "|", then per sensor id ">" status-code "." unit-text
// ":" value-text "|", then "&" geohash "|", "#" Base64url(url without "https://") "|" and
// "@" Base64url(msg) for the optional fields present. Texts are copied, never escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compress/compressor.h"
#include "compress/sensor_text_cache.h"

namespace qv::compress {

// Writes the line of fact into out, replacing its content; reusing one out across calls keeps
// its capacity. Returns false for a malformed record (a length past the end, a string that is
// not UTF-8, a sensor count the record cannot hold, a missing optional field, trailing bytes)
// and for a line that would pass kMaxLineBytes, which stops growing there;
// out's content is then unspecified. With a cache, the status-and-unit texts of the sensors are
// taken from it when it has them; the line is the same either way.
bool compress_fact(const Compressor& compressor, std::string_view fact, std::string& out,
                   SensorTextCache* cache = nullptr);

std::optional<std::string> compress_fact(const Compressor& compressor, std::string_view fact);

}  // namespace qv::compress
