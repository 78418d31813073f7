#include "fusion/decode/reading_text.h"

#include <charconv>

#include "codec/base62.h"
#include "codec/base64.h"
#include "codec/utf8.h"

namespace qv::fusion {
namespace detail {

static_assert(codec::kBase62Alphabet ==
              "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");

int64_t read_long_scaled_value(std::string_view digits, bool negative) {
  int64_t acc = 0;
  for (const char c : digits) {
    const int8_t d = kBase62Digit[static_cast<unsigned char>(c)];
    if (d < 0) return 0;
    if (__builtin_mul_overflow(acc, int64_t{62}, &acc) || __builtin_add_overflow(acc, d, &acc)) {
      return 0;
    }
  }
  return negative ? -acc : acc;
}

char* write_large_scaled_value(char* dst, int64_t scaled) {
  // Below 10^15 a scaled value has at most 15 significant digits, so the decimal scaled / 10^4
  // is the shortest text that reads back as the double scaled / 10000.0 (no other decimal of at
  // most 15 digits maps to that double): its digits are written from the integer.
  constexpr uint64_t kExactLimit = 1'000'000'000'000'000;
  const uint64_t m = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  if (m >= kExactLimit) return codec::write_json_double(dst, static_cast<double>(scaled) / 10000.0);
  if (scaled < 0) *dst++ = '-';
  dst = codec::write_json_uint(dst, m / 10000);
  const auto frac = static_cast<uint32_t>(m % 10000);
  const uint32_t high = frac / 100, low = frac % 100;
  dst[0] = '.';
  std::memcpy(dst + 1, &codec::detail::kDigitPairs[2 * high], 2);
  std::memcpy(dst + 3, &codec::detail::kDigitPairs[2 * low], 2);
  const size_t n = low != 0 ? (low % 10 != 0 ? 4 : 3) : (high % 10 != 0 ? 2 : 1);
  return dst + 1 + n;
}

}  // namespace detail

bool url_has_scheme(std::string_view url) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url.front())) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return url.substr(i).starts_with("://");
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool decode_text_piece(std::string_view b64, std::string& bytes) {
  return codec::base64url_decode_into(b64, bytes) && codec::is_valid_utf8(bytes);
}

}  // namespace qv::fusion
