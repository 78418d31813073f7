/*
 * Checks the text forms of numbers in a line: plain Base62, scaled values, numbers that stay
 * unscaled when whole, and timestamp tokens. Each encoder runs through written(), so the expected
 * text is its entire output. Base62 is compared with the codec, the others with fixed texts.
 * Base62 digits run 0-9, a-z, A-Z, so 10 is "a", 36 is "A" and 62 is "10".
 */
#include "compress/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/base62.h"
#include "written.h"

namespace qv::compress {
namespace {

using qv::testing::written;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NumberCase {
  const char* name;
  double x;
  uint64_t scale;
  std::string_view want;
};

// The line's Base62 writers against the codec, across every digit count and both range ends.
TEST(AppendBase62, MatchesTheCodec) {
  // The int64 minimum is listed by hand because its negation doesn't fit in int64_t, so the loop
  // below could not produce it.
  std::vector<int64_t> values = {0, 1, -1, 61, 62, 3843, 3844, 238327, 238328,
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min()};
  // Powers of 62 are where the digit count changes: 61 is "Z", 62 is "10". The bound keeps both 61
  // * p and the final p *= 62 within int64_t.
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 62; p *= 62) {
    for (int64_t v : {p - 1, p, p + 1, 61 * p}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(written([&](LineWriter& w) { append_base62(v, w); }),
              codec::encode_base62(v).view());
    char room[kBase62Room];
    // put_base62 returns the end of what it wrote, which gives the length. The longest text here,
    // for the int64 minimum, takes 12 characters with its sign.
    EXPECT_EQ(std::string_view(room, static_cast<size_t>(put_base62(v, room) - room)),
              codec::encode_base62(v).view());
  }
}

TEST(EncodeValue, ScalesRoundsAndSaturates) {
  // A scaled fraction very close to one half counts as a tie and goes to the even neighbour: 1.015
  // * 100 is 101.49999999999999, yet gives 102, "1E". At 5e-13 from the half it is still a tie, at
  // 1e-10 no longer. A finite product beyond int64 saturates, but an infinite one gives "0".
  const NumberCase cases[] = {
      {"12.5 rounds to even 12", 0.125, 100, "c"},
      {"-12.5 rounds to even -12", -0.125, 100, "-c"},
      {"13.5 rounds to even 14", 0.135, 100, "e"},
      {"101.49999999999999 lies in the tie band", 1.015, 100, "1E"},
      {"below one unit", 0.001, 100, "0"},
      {"23.456 at scale 100", 23.456, 100, "BQ"},
      {"61.4 at scale 1", 61.4, 1, "Z"},
      {"61.6 at scale 1", 61.6, 1, "10"},
      {"-2.5 rounds to even -2", -2.5, 1, "-2"},
      {"-0.5 rounds to even 0", -0.5, 1, "0"},
      {"fraction just above the band's low end, odd floor", 3.4999999999995, 1, "4"},
      {"fraction just below the band's high end, even floor", 2.5000000000005, 1, "2"},
      {"fraction below the band", 3.4999999999, 1, "3"},
      {"fraction above the band", 2.5000000001, 1, "3"},
      {"NaN", kNaN, 100, "0"},
      {"infinity", kInf, 100, "0"},
      {"product overflows to infinity", 1e300, 1000000000000000000ull, "0"},
      {"saturates high", 1e19, 1, "aZl8N0y58M7"},
      {"saturates low", -1e19, 1, "-aZl8N0y58M8"},
      {"10 at scale 1e18 saturates", 10, 1000000000000000000ull, "aZl8N0y58M7"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written([&](LineWriter& w) { encode_value(c.x, c.scale, w); }), c.want);
  }
}

TEST(EncodeNumber, WholeNumbersUnscaledOthersAsValues) {
  // A whole number skips the scale: 1000 is "g8" (16 * 62 + 8), while 1.5 becomes 150, "2q". The
  // near-whole case would be 200, "3e", if it were scaled.
  const NumberCase cases[] = {
      {"5", 5, 100, "5"},
      {"1000", 1000, 100, "g8"},
      {"-3", -3, 100, "-3"},
      {"within 1e-12 of a whole number", 2.0000000000001, 100, "2"},
      {"0.5 is scaled", 0.5, 100, "O"},
      {"1.5 is scaled", 1.5, 100, "2q"},
      {"0.999 at scale 1 rounds", 0.999, 1, "1"},
      {"beyond int64 saturates", 1e30, 100, "aZl8N0y58M7"},
      {"infinity", kInf, 100, "0"},
      {"minus infinity", -kInf, 100, "0"},
      {"NaN", kNaN, 100, "0"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written([&](LineWriter& w) { encode_number(c.x, c.scale, w); }), c.want);
  }
}

TEST(TimestampToken, ConvertsTruncatesSaturatesAndKeepsLow48Bits) {
  struct Case {
    const char* name;
    double t;
    bool seconds_to_ms;
    std::string_view want;
  };
  // Eight characters of six bits hold 48 bits, so 2^48 + 1 leaves just 1, "AAAAAAAB". With the
  // flag set, values below 1e11 are multiplied by 1000, which is why 1700000000.5 and
  // 1700000000500 share a token. Infinity saturates to all ones here, unlike in encode_value,
  // where it gives "0"; NaN and negatives give zero.
  const Case cases[] = {
      {"seconds, converted", 1700000000.5, true, "AYvP5Wn0"},
      {"milliseconds, flag set", 1700000000500.0, true, "AYvP5Wn0"},
      {"milliseconds, flag clear", 1700000000500.0, false, "AYvP5Wn0"},
      {"seconds, flag clear: truncated", 1700000000.5, false, "AABlU_EA"},
      {"1e11 is already milliseconds", 1e11, true, "ABdIdugA"},
      {"just below 1e11 is seconds", 99999999999.0, true, "WvMQejwY"},
      {"negative", -5, true, "AAAAAAAA"},
      {"negative fraction", -0.5, false, "AAAAAAAA"},
      {"NaN", kNaN, true, "AAAAAAAA"},
      {"beyond uint64 saturates", 1e30, false, "________"},
      {"infinity saturates", kInf, true, "________"},
      {"only the low 48 bits", 281474976710657.0, false, "AAAAAAAB"},
      {"fraction truncated", 1.9, false, "AAAAAAAB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written([&](LineWriter& w) { encode_timestamp_token(c.t, c.seconds_to_ms, w); }),
              c.want);
  }
}

}  // namespace
}  // namespace qv::compress
