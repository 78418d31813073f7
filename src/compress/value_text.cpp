#include "compress/value_text.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "codec/base62.h"
#include "codec/base64.h"

namespace qv::compress {
namespace {

constexpr double kTieLow = 0.499999999999;
constexpr double kTieHigh = 0.500000000001;
constexpr double kWholeTolerance = 1e-12;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A finite, already integral double to int64, saturating at the range ends.
int64_t saturate_i64(double n) {
  if (n >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (n < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

void append_base62(int64_t n, std::string& out) {
  const codec::Base62Text t = codec::encode_base62(n);
  out.append(t.chars, t.size);
}

}  // namespace

int64_t round_scaled(double x, uint64_t scale) {
  const double y = x * static_cast<double>(scale);
  if (!std::isfinite(y)) return 0;
  const double f = std::floor(y);
  const double fraction = y - f;
  double n = f;
  if (fraction > kTieHigh) {
    n = f + 1;
  } else if (fraction >= kTieLow && std::fmod(f, 2.0) != 0) {
    n = f + 1;  // tie band: half to even
  }
  return saturate_i64(n);
}

void encode_value(double x, uint64_t scale, std::string& out) {
  append_base62(round_scaled(x, scale), out);
}

void encode_number(double w, uint64_t scale, std::string& out) {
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

void encode_timestamp_token(double t, bool seconds_to_ms, std::string& out) {
  const uint64_t ms = timestamp_millis(t, seconds_to_ms);
  char bytes[6];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<char>(ms >> (8 * (5 - i)));
  codec::base64url_encode_append(std::string_view(bytes, 6), out);
}

}  // namespace qv::compress
