// Compressor: the immutable settings with which facts become compact text (decimal places kept,
// seconds-to-milliseconds conversion, unit and status code tables), and the reader of the
// CompressorConfig blob that describes one. A Compressor is never changed after it is built, so
// any number of threads may use one at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "compress/code_table.h"

namespace qv::compress {

inline constexpr uint32_t kMaxPrecision = 18;

struct Compressor {
  CodeTable unit_codes;
  CodeTable status_codes;
  uint64_t scale = 1;  // 10^precision, 1 to 10^18
  bool seconds_to_ms = false;
  // Distinct for every Compressor parsed in this process (never 0), so that texts remembered
  // for one compressor are never taken for another's; 0 in one built by hand.
  uint64_t serial = 0;
};

// Reads a CompressorConfig blob (all integers unsigned big-endian):
//   u32 precision (0..18) | u8 seconds_to_ms (non-zero = set) | u32 U | U x (name, code)
//   | u32 S | S x (word, code)
// where each string is a u32 length and that many bytes of valid UTF-8. The blob must end
// exactly after the last status entry (13 bytes at least). Names are lower-cased (A-Z only);
// a later entry replaces an earlier one with the same lower-cased name.
// Fails for a short blob, precision above 18, a truncated or non-UTF-8 string, a missing status
// count or trailing bytes.
std::optional<Compressor> parse_compressor_config(std::string_view blob);

}  // namespace qv::compress
