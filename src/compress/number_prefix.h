// The decimal numbers that may open a unit text ("1000W", "0.5m", "2e3Hz"), by exactly this
// grammar and nothing wider (no blanks, no hexadecimal, no digit separators):
//   number := [sign] mantissa [("e" | "E") [sign] digit+]  |  [sign] ("inf" | "infinity" | "nan")
//   mantissa := digits with at most one "." and at least one digit;  sign := "+" | "-"
// where the words are matched in any letter case.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::compress {

// The length of the longest prefix of text that is a number by the grammar; 0 when none is.
size_t number_prefix_length(std::string_view text);

// The value of a text that is wholly a number by the grammar, correctly rounded. A magnitude
// beyond the double range gives plus or minus infinity, one below the smallest subnormal gives
// plus or minus zero, as the C library's strtod does.
double number_value(std::string_view number);

}  // namespace qv::compress
