// Small text helpers shared by the commands: JSON string and number writing, and the figures
// the tool prints for people (counts with thousands separators, byte sizes, rates).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vextil {

// Appends s as a JSON string literal: quotes and backslashes escaped, control bytes as \uXXXX
// (or their short forms), every other byte (UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view s);

// s as a JSON string literal (for messages that quote a text).
std::string json_quoted(std::string_view s);

// Appends the shortest decimal text that reads back as the same double (std::to_chars).
void append_double(std::string& out, double v);

// Appends v as a JSON number without exponent: the fewest digits in plain decimal notation that
// read back as the same double ("1709258000000", "0.0002", "-3.5"). Readings are written so.
void append_json_number(std::string& out, double v);

// "100,000"
std::string format_count(uint64_t n);

// "812 B", "2.9 MB" (decimal units: 1 kB = 1000 B).
std::string format_bytes(uint64_t n);

// "1.23 s", "456 ms"
std::string format_seconds(double s);

// s for a terminal: printable ASCII and well-formed UTF-8 as they are, a backslash doubled,
// every other byte (control bytes, NUL, stray bytes of broken UTF-8) as \xNN.
std::string escaped_text(std::string_view s);

// Hexadecimal bytes separated by spaces: "3F 01 00".
std::string hex_bytes(std::string_view bytes);

}  // namespace vextil
