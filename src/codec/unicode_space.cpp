#include "codec/unicode_space.h"

#include <cstddef>
#include <cstdint>

namespace qv::codec {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts at text[0] when it is white space, else 0. Only the
// one- to three-byte forms can be white space; anything else, malformed bytes included, is not.
size_t leading_space_length(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n == 0) return 0;
  if (p[0] < 0x80) return is_white_space(p[0]) ? 1 : 0;
  if ((p[0] & 0xE0) == 0xC0 && n >= 2 && is_continuation(text[1])) {
    return is_white_space((uint32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F)) ? 2 : 0;
  }
  if ((p[0] & 0xF0) == 0xE0 && n >= 3 && is_continuation(text[1]) && is_continuation(text[2])) {
    const uint32_t cp =
        (uint32_t{p[0]} & 0x0F) << 12 | (uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the last UTF-8 sequence of text when it is white space, else 0.
size_t trailing_space_length(std::string_view text) {
  size_t start = text.size();
  while (start > 0 && text.size() - start < 4) {
    --start;
    if (!is_continuation(text[start])) break;
  }
  const size_t len = leading_space_length(text.substr(start));
  return start + len == text.size() ? len : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (const size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (const size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qv::codec
