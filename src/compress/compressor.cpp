/*
 * Reads the blob in field order into a local Compressor, which is returned only once the end check
 * has passed, so a failure part-way exposes no half-filled table. Both tables are filled by the
 * same helper, which validates name and code before inserting them.
 */
#include "compress/compressor.h"

#include <atomic>

#include "codec/utf8.h"
#include "compress/record_reader.h"

namespace qv::compress {
namespace {

// Reads count (name, code) entries into table; false on the first bad string.
bool read_entries(RecordReader& r, uint32_t count, CodeTable& table) {
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name, code;
    if (!r.read_string(name) || !r.read_string(code)) return false;
    if (!codec::is_valid_utf8(name) || !codec::is_valid_utf8(code)) return false;
    table.insert(name, code);
  }
  return true;
}

std::atomic<uint64_t> next_serial{1};

}  // namespace

std::optional<Compressor> parse_compressor_config(std::string_view blob) {
  RecordReader r(blob);
  uint32_t precision = 0;
  uint8_t seconds_flag = 0;
  uint32_t unit_count = 0, status_count = 0;
  if (!r.read_u32(precision) || precision > kMaxPrecision) return std::nullopt;
  if (!r.read_u8(seconds_flag) || !r.read_u32(unit_count)) return std::nullopt;

  Compressor c;
  if (!read_entries(r, unit_count, c.unit_codes)) return std::nullopt;
  if (!r.read_u32(status_count)) return std::nullopt;
  if (!read_entries(r, status_count, c.status_codes)) return std::nullopt;
  if (!r.at_end()) return std::nullopt;

  // Precision 3 gives 1000; the limit checked above keeps the product within 64 bits.
  for (uint32_t i = 0; i < precision; ++i) c.scale *= 10;
  c.seconds_to_ms = seconds_flag != 0;
  // Relaxed order is enough, since only the number's uniqueness matters and the atomic increment
  // provides that.
  c.serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  return c;
}

}  // namespace qv::compress
