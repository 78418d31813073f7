// Writers for the pieces of JSON text the library produces: escaped strings, unsigned integers
// and doubles, with no white space. Each comes as a raw writer (writes at dst, returns the end;
// dst needs room for the stated bound) and as an appender to a std::string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::codec {

// Bytes as a quoted JSON string: '"' and '\' get a backslash; 0x08, 0x09, 0x0A, 0x0C and 0x0D
// are written \b \t \n \f \r; every other byte below 0x20 as \u00 and two lowercase hex digits;
// all other bytes (non-ASCII UTF-8 included) as they are. At most 6 * size + 2 characters.
constexpr size_t json_string_bound(size_t size) { return 6 * size + 2; }
inline char* write_json_string(char* dst, std::string_view bytes);
// The same without the quotation marks (at most 6 * size characters).
inline char* write_json_escaped(char* dst, std::string_view bytes);
void append_json_string(std::string& out, std::string_view bytes);

// Decimal digits, no sign, no leading zeros. At most 20 characters.
inline constexpr size_t kJsonUintBound = 20;
char* write_json_uint(char* dst, uint64_t value);
void append_json_uint(std::string& out, uint64_t value);

// The shortest digits that read back as the same double, in plain decimal notation (never an
// exponent) with at least one digit after the point: 23.5, 0.0, -0.0462, 5.0. value must be
// finite; at most json_double_bound(value) characters.
size_t json_double_bound(double value);
char* write_json_double(char* dst, double value);
void append_json_double(std::string& out, double value);

namespace detail {

// For each byte: 0 when it is written as it is, else the character after the backslash ('u'
// for the \u00xx form).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
inline constexpr std::array<char, 256> kEscape = make_escape_table();

// Writes the escape sequence of byte b (kEscape[b] != 0).
char* write_escape(char* dst, unsigned char b);

// "00" "01" ... "99": the two digits of n at 2 * n.
constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
inline constexpr std::array<char, 200> kDigitPairs = make_digit_pairs();

}  // namespace detail

// Inline: the strings the library writes are mostly a few bytes that need no escape, for which
// a call would cost more than the copy.
inline char* write_json_escaped(char* dst, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (detail::kEscape[b] == 0) {
      *dst++ = c;
    } else {
      dst = detail::write_escape(dst, b);
    }
  }
  return dst;
}

inline char* write_json_string(char* dst, std::string_view bytes) {
  *dst++ = '"';
  dst = write_json_escaped(dst, bytes);
  *dst++ = '"';
  return dst;
}

}  // namespace qv::codec
