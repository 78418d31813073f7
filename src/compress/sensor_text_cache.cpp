/*
 * Each lookup hashes the pair to a single slot and either copies the stored text to the line or
 * builds it there. On a miss the text goes into the line first and is then read back from the
 * writer to fill the slot. Pairs that share a slot replace each other, which costs a rebuild but
 * never changes the line.
 */
#include "compress/sensor_text_cache.h"

#include <cstring>

#include "compress/unit_text.h"
#include "compress/word_ops.h"

namespace qv::compress {
namespace {

// True when a[0..n) equals b[0..n); word loads, the last one overlapping.
[[gnu::always_inline]] inline bool equal_bytes(const char* a, const char* b, size_t n) {
  // Both ranges must have the same length n; for n = 13 the loads start at 0 and 5.
  if (n < 8) return detail::padded_word(a, n) == detail::padded_word(b, n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    if (detail::load<uint64_t>(a + i) != detail::load<uint64_t>(b + i)) return false;
  }
  return detail::load<uint64_t>(a + n - 8) == detail::load<uint64_t>(b + n - 8);
}

}  // namespace

void append_sensor_text(const Compressor& c, std::string_view status, std::string_view unit,
                        LineWriter& out) {
  map_code(c.status_codes, status, out);
  out.put('.');
  encode_unit(c.unit_codes, c.scale, unit, out);
}

void SensorTextCache::append(const Compressor& c, std::string_view status, std::string_view unit,
                             LineWriter& out) {
  // The key bound also lets both lengths fit their uint8_t fields.
  if (c.serial == 0 || status.size() + unit.size() > kMaxKeyBytes) {
    append_sensor_text(c, status, unit, out);
    return;
  }
  if (entries_.empty()) entries_.resize(kSlots);
  const uint64_t status_hash =
      detail::hash_bytes(status.data(), status.size(), 0x5851F42D4C957F2Dull);
  const uint64_t hash = detail::hash_bytes(unit.data(), unit.size(), status_hash);
  Entry& e = entries_[hash % kSlots];
  // Unused entries fail on serial, so their uninitialised key is not read. Lengths are compared
  // separately because ("ab", "c") and ("a", "bc") store the same key bytes.
  if (e.serial == c.serial && e.hash == hash && e.status_len == status.size() &&
      e.unit_len == unit.size() && equal_bytes(e.key, status.data(), status.size()) &&
      equal_bytes(e.key + status.size(), unit.data(), unit.size())) {
    out.append(std::string_view(e.text, e.text_len));
    return;
  }
  const size_t start = out.size();
  append_sensor_text(c, status, unit, out);
  const std::string_view text = out.written_since(start);
  if (out.overflowed() || text.size() > kMaxTextBytes) return;  // keep only whole texts
  std::memcpy(e.key, status.data(), status.size());
  std::memcpy(e.key + status.size(), unit.data(), unit.size());
  std::memcpy(e.text, text.data(), text.size());
  e.hash = hash;
  e.status_len = static_cast<uint8_t>(status.size());
  e.unit_len = static_cast<uint8_t>(unit.size());
  e.text_len = static_cast<uint8_t>(text.size());
  e.serial = c.serial;
}

}  // namespace qv::compress
