// RecordBuilder: writes the binary records hosts hand in (CompressorConfig, Fact) for tests:
// unsigned big-endian integers, strings as a u32 length and the bytes, FF FF FF FF for absent.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

// Each writer appends to one buffer and returns the builder, so the order of a chain is the layout
// of the record. No tags or padding are written; a reader has to take the fields in the same
// order.
class RecordBuilder {
 public:
  RecordBuilder& u8(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  RecordBuilder& u32(uint32_t v) {
    // The cast keeps the low eight bits after each shift: 0x01020304 goes out as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  RecordBuilder& f64(double v) {
    uint64_t bits = 0;
    // Copies the double's bit pattern, so NaN and -0 keep their exact bits; 1.0 starts with 3F F0.
    std::memcpy(&bits, &v, sizeof v);
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(bits >> shift));
    return *this;
  }
  RecordBuilder& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  // An empty string is still present: it is written as length 00 00 00 00, while nullopt becomes
  // the FF FF FF FF marker with no bytes after it.
  RecordBuilder& opt(const std::optional<std::string>& s) {
    return s ? str(*s) : u32(0xFFFFFFFFu);
  }
  RecordBuilder& raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A CompressorConfig blob.
inline std::string config_blob(uint32_t precision, uint8_t seconds_to_ms, const Pairs& units,
                               const Pairs& statuses) {
  RecordBuilder b;
  // The pair count goes before the pairs. Pairs are written in the given order, with duplicates
  // kept.
  b.u32(precision).u8(seconds_to_ms).u32(static_cast<uint32_t>(units.size()));
  for (const auto& [name, code] : units) b.str(name).str(code);
  b.u32(static_cast<uint32_t>(statuses.size()));
  for (const auto& [word, code] : statuses) b.str(word).str(code);
  return b.bytes();
}

struct SensorSpec {
  std::string id, status;
  double value;
  std::string unit;
};

struct FactSpec {
  std::string device_id, status;
  double timestamp;
  std::vector<SensorSpec> sensors;
  // The defaults let a test's initializer stop after the sensors, which leaves all three absent.
  std::optional<std::string> geohash = std::nullopt, url = std::nullopt, msg = std::nullopt;
};

// A Fact record.
inline std::string fact_blob(const FactSpec& f) {
  RecordBuilder b;
  b.str(f.device_id).str(f.status).f64(f.timestamp).u32(static_cast<uint32_t>(f.sensors.size()));
  for (const auto& s : f.sensors) b.str(s.id).str(s.status).f64(s.value).str(s.unit);
  b.opt(f.geohash).opt(f.url).opt(f.msg);
  return b.bytes();
}

}  // namespace qv::testing
