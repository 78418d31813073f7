// encode_unit: the unit text of a reading in compact text. "unknown" (exactly) and "" become
// "Z". Otherwise the unit is cut at every "/" and each piece, trimmed of Unicode white space, is
// written as [number ","] symbol exponent: a leading decimal number is written unscaled when
// whole (with the largest of the prefixes G, M, k, da that leaves a whole number), the symbol
// through the unit code table and cut to 68 bytes, and trailing ASCII digits kept as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compress/code_table.h"
#include "compress/line_writer.h"

namespace qv::compress {

// The longest symbol written after a leading number, in bytes, SI prefix included.
inline constexpr size_t kMaxSymbolBytes = 68;

// Appends the unit text of unit (valid UTF-8) to out. scale is the compressor's 10^precision,
// used for numbers that are not whole.
void encode_unit(const CodeTable& unit_codes, uint64_t scale, std::string_view unit,
                 LineWriter& out);

}  // namespace qv::compress
