#include "compress/value_text.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "codec/base62.h"

namespace qv::compress {
namespace {

constexpr double kTieLow = 0.499999999999;
constexpr double kTieHigh = 0.500000000001;
constexpr double kWholeTolerance = 1e-12;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// floor(y) for a finite y without a library call; doubles of magnitude 2^52 and beyond are
// already integral.
double floor_of(double y) {
  constexpr double kTwoTo52 = 4503599627370496.0;
  if (!(std::fabs(y) < kTwoTo52)) return y;
  const double t = static_cast<double>(static_cast<int64_t>(y));
  return t > y ? t - 1 : t;
}

// A finite, already integral double to int64, saturating at the range ends.
int64_t saturate_i64(double n) {
  if (n >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (n < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

// Pairs of Base62 digits for 0 .. 62*62-1: two digits per division on the hot path.
constexpr auto kDigitPairs = [] {
  std::array<char, 2 * 62 * 62> t{};
  for (size_t i = 0; i < 62 * 62; ++i) {
    t[2 * i] = codec::kBase62Alphabet[i / 62];
    t[2 * i + 1] = codec::kBase62Alphabet[i % 62];
  }
  return t;
}();

// Parity of an integral double; those of 2^53 and beyond are all even.
bool is_odd(double f) {
  constexpr double kTwoTo53 = 9007199254740992.0;
  return std::fabs(f) < kTwoTo53 && (static_cast<int64_t>(f) & 1) != 0;
}

// Writes the text of n so that it ends at `end`; returns its first byte. Two digits per
// division.
char* put_base62_backwards(int64_t n, char* end) {
  char* p = end;
  uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  while (m >= 62 * 62) {
    const uint64_t pair = m % (62 * 62);
    m /= 62 * 62;
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * pair], 2);
  }
  if (m >= 62) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * m], 2);
  } else {
    *--p = codec::kBase62Alphabet[m];
  }
  if (n < 0) *--p = '-';
  return p;
}

}  // namespace

void append_base62(int64_t n, LineWriter& out) {
  char buf[kMaxBase62Text];
  const char* p = put_base62_backwards(n, buf + sizeof buf);
  out.append(std::string_view(p, static_cast<size_t>(buf + sizeof buf - p)));
}

char* put_base62(int64_t n, char* at) {
  // Written right-aligned into a buffer, then moved with one fixed-size copy of 16 bytes (the
  // caller's room), whatever the text's length.
  char buf[32];
  char* const end = buf + 16;
  const char* const begin = put_base62_backwards(n, end);
  const auto size = static_cast<size_t>(end - begin);
  std::memcpy(at, begin, 16);
  return at + size;
}

int64_t round_scaled(double x, uint64_t scale) {
  const double y = x * static_cast<double>(scale);
  if (!std::isfinite(y)) return 0;
  const double f = floor_of(y);
  const double fraction = y - f;
  double n = f;
  if (fraction > kTieHigh) {
    n = f + 1;
  } else if (fraction >= kTieLow && is_odd(f)) {
    n = f + 1;  // tie band: half to even
  }
  return saturate_i64(n);
}

char* put_value_text(double x, uint64_t scale, char* at) {
  return put_base62(round_scaled(x, scale), at);
}

void encode_value(double x, uint64_t scale, LineWriter& out) {
  append_base62(round_scaled(x, scale), out);
}

void encode_number(double w, uint64_t scale, LineWriter& out) {
  const double t = std::trunc(w);
  if (std::fabs(w) >= 1 && std::fabs(w - t) <= kWholeTolerance) {
    append_base62(saturate_i64(t), out);
  } else {
    encode_value(w, scale, out);
  }
}

uint64_t timestamp_millis(double t, bool seconds_to_ms) {
  if (seconds_to_ms && t < 1e11) t *= 1000;
  if (!(t > 0)) return 0;  // negative, zero or NaN
  if (t >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

void put_timestamp_token(uint64_t millis, char* out) {
  // 48 bits are exactly eight 6-bit groups of URL-safe Base64, most significant first.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 8; ++i) out[i] = kAlphabet[(millis >> (42 - 6 * i)) & 63];
}

void encode_timestamp_token(double t, bool seconds_to_ms, LineWriter& out) {
  char token[8];
  put_timestamp_token(timestamp_millis(t, seconds_to_ms), token);
  out.append(std::string_view(token, 8));
}

}  // namespace qv::compress
