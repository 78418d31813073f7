#include "codec/json_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qv::codec {
namespace {

// Plain notation of a magnitude in [1e-6, 1e17) holds at most 17 digits before the point, and
// 6 zeros and 17 digits after it; with the sign that stays below 48. Anything else is bounded
// by the largest finite double (309 digits) and the smallest subnormal ("0." and 324 digits).
constexpr size_t kShortDoubleBound = 48;
constexpr size_t kLongDoubleBound = 400;

}  // namespace

namespace detail {

char* write_escape(char* dst, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e = kEscape[b];
  if (e == 'u') {
    const char seq[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0x0F]};
    std::memcpy(dst, seq, 6);
    return dst + 6;
  }
  dst[0] = '\\';
  dst[1] = e;
  return dst + 2;
}

}  // namespace detail

namespace {

using detail::kDigitPairs;

constexpr std::array<uint32_t, 10> kPowersOfTen = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// The number of decimal digits of value (1 for 0): from its bit width (log10(2) is about
// 1233 / 4096), one more when it reaches the power of ten that estimate names.
size_t decimal_digits(uint32_t value) {
  const uint32_t v = value | 1;  // the same count, and 0 has one digit
  const auto estimate = static_cast<size_t>(std::bit_width(v) * 1233 >> 12);
  return estimate + (v >= kPowersOfTen[estimate] ? 1 : 0);
}

// Writes the digits of value ending at end, two at a time from the right.
void write_digits_backwards(char* end, uint32_t value) {
  while (value >= 100) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(end - 2, &kDigitPairs[2 * value], 2);
  } else {
    end[-1] = static_cast<char>('0' + value);
  }
}

// Writes value < 10^8 as exactly eight digits, leading zeros included.
char* write_eight_digits(char* dst, uint32_t value) {
  const uint32_t high = value / 10000, low = value % 10000;
  std::memcpy(dst, &kDigitPairs[2 * (high / 100)], 2);
  std::memcpy(dst + 2, &kDigitPairs[2 * (high % 100)], 2);
  std::memcpy(dst + 4, &kDigitPairs[2 * (low / 100)], 2);
  std::memcpy(dst + 6, &kDigitPairs[2 * (low % 100)], 2);
  return dst + 8;
}

// Writes value < 10^8 without leading zeros.
char* write_below_10e8(char* dst, uint32_t value) {
  if (value < 1000) {  // command bytes, tids, small readings
    if (value < 10) {
      *dst = static_cast<char>('0' + value);
      return dst + 1;
    }
    if (value < 100) {
      std::memcpy(dst, &kDigitPairs[2 * value], 2);
      return dst + 2;
    }
    *dst = static_cast<char>('0' + value / 100);
    std::memcpy(dst + 1, &kDigitPairs[2 * (value % 100)], 2);
    return dst + 3;
  }
  char* const end = dst + decimal_digits(value);
  write_digits_backwards(end, value);
  return end;
}

}  // namespace

char* write_json_uint(char* dst, uint64_t value) {
  if (value < 100000000) return write_below_10e8(dst, static_cast<uint32_t>(value));
  // Eight digits at a time from the right, in 32-bit arithmetic (a millisecond timestamp has 13).
  const uint64_t high = value / 100000000;
  if (high < 100000000) {
    dst = write_below_10e8(dst, static_cast<uint32_t>(high));
  } else {
    dst = write_below_10e8(dst, static_cast<uint32_t>(high / 100000000));
    dst = write_eight_digits(dst, static_cast<uint32_t>(high % 100000000));
  }
  return write_eight_digits(dst, static_cast<uint32_t>(value % 100000000));
}

size_t json_double_bound(double value) {
  const double m = std::fabs(value);
  return (m == 0.0 || (m >= 1e-6 && m < 1e17)) ? kShortDoubleBound : kLongDoubleBound;
}

namespace {

// Magnitudes with at most four decimals and at most 15 significant digits (every reading
// scaled by 10000 that stays below 10^11): a decimal of at most 15 significant digits is the
// only one of its length that reads back as its double, so its own digits are the shortest
// ones, and integer arithmetic writes them. Returns nullptr for any other magnitude.
char* write_scaled_magnitude(char* dst, double magnitude) {
  const double scaled = magnitude * 10000.0;
  if (!(scaled < 1e15)) return nullptr;
  const auto k = static_cast<uint64_t>(scaled + 0.5);
  if (static_cast<double>(k) / 10000.0 != magnitude) return nullptr;
  dst = std::to_chars(dst, dst + kJsonUintBound, k / 10000).ptr;
  const auto frac = static_cast<unsigned>(k % 10000);
  const char digits[4] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                          static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
  size_t n = 4;
  while (n > 1 && digits[n - 1] == '0') --n;
  *dst++ = '.';
  std::memcpy(dst, digits, 4);  // within the bound; the zeros past n are not kept
  return dst + n;
}

}  // namespace

char* write_json_double(char* dst, double value) {
  char* const start = dst;
  if (std::signbit(value)) *dst++ = '-';
  if (char* const end = write_scaled_magnitude(dst, std::fabs(value))) return end;
  char* const end =
      std::to_chars(start, start + json_double_bound(value), value, std::chars_format::fixed).ptr;
  if (std::memchr(start, '.', static_cast<size_t>(end - start)) != nullptr) return end;
  end[0] = '.';
  end[1] = '0';
  return end + 2;
}

namespace {

template <typename Write, typename Value>
void append_with(std::string& out, size_t bound, Write write, Value value) {
  const size_t old = out.size();
  out.resize(old + bound);
  char* const end = write(out.data() + old, value);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  append_with(out, json_string_bound(bytes.size()), write_json_string, bytes);
}

void append_json_uint(std::string& out, uint64_t value) {
  append_with(out, kJsonUintBound, write_json_uint, value);
}

void append_json_double(std::string& out, double value) {
  append_with(out, json_double_bound(value), write_json_double, value);
}

}  // namespace qv::codec
