// SensorTextCache: remembers, per compressor, the middle of a sensor piece,
// status code "." unit text, per (status, unit) pair. Readings repeat their status words and
// units endlessly, so the text is built once and copied afterwards. The text is the same as
// built afresh, since a Compressor never changes. A cache is not shared between threads: keep
// one per thread or per call. Its memory is bounded: 256 entries of at most 64 key bytes and
// 128 text bytes; longer pairs are built afresh every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "compress/compressor.h"
#include "compress/line_writer.h"

namespace qv::compress {

// Appends map_code(status_codes, status) "." encode_unit(unit) for compressor c.
void append_sensor_text(const Compressor& c, std::string_view status, std::string_view unit,
                        LineWriter& out);

class SensorTextCache {
 public:
  // As append_sensor_text, from the cache when the pair was seen with the same compressor.
  // Compressors built by hand (serial 0) are never cached.
  void append(const Compressor& c, std::string_view status, std::string_view unit,
              LineWriter& out);

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMaxKeyBytes = 64;
  static constexpr size_t kMaxTextBytes = 128;

  struct Entry {
    uint64_t serial = 0;  // the compressor the entry belongs to; 0 for an unused entry
    uint64_t hash = 0;
    uint8_t status_len = 0;
    uint8_t unit_len = 0;
    uint8_t text_len = 0;
    char key[kMaxKeyBytes];  // status then unit
    char text[kMaxTextBytes];
  };

  std::vector<Entry> entries_;  // direct-mapped by the hash of (status, unit)
};

}  // namespace qv::compress
