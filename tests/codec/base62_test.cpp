/*
 * Checks the base62 conversion of signed 64-bit integers, through the C interface for chosen cases
 * and through the C++ functions for random round trips. The cases pin the digit order 0-9, a-z,
 * A-Z, the buffer size the encoder demands, the texts the decoder refuses and its wrap-around on
 * long input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "codec/base62.h"
#include "quorvantelix_vextil.h"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Base62Encode, KnownValues) {
  struct Case {
    int64_t value;
    const char* want;
  };
  // 3843 is 61 * 62 + 61, two digits of value 61, hence "ZZ". The magnitude of kMin is one more
  // than kMax, so only the last digit differs, 8 for 7.
  const Case cases[] = {{0, "0"},      {61, "Z"},  {62, "10"}, {-1, "-1"}, {3843, "ZZ"},
                        {10, "a"},     {36, "A"},  {kMax, "aZl8N0y58M7"},
                        {kMin, "-aZl8N0y58M8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    char buf[16];
    ASSERT_EQ(qv_b62_encode_i64(c.value, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(Base62Encode, CapacityMustHoldTextAndNul) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qv_b62_encode_i64(0, buf, 1), 0);
  EXPECT_EQ(qv_b62_encode_i64(0, nullptr, 16), 0);
  // The text of kMin has 12 characters, so 12 bytes leave no room for the NUL and 13 suffice.
  EXPECT_EQ(qv_b62_encode_i64(kMin, buf, 12), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(qv_b62_encode_i64(0, buf, 2), 1);
  EXPECT_STREQ(buf, "0");
  EXPECT_EQ(qv_b62_encode_i64(kMin, buf, 13), 1);
  EXPECT_EQ(qv_b62_encode_i64(62, buf, 2), 0);  // "10" needs 3
}

TEST(Base62Decode, AcceptsAndRejects) {
  struct Case {
    const char* text;
    int32_t ok;
    int64_t value;
  };
  const Case cases[] = {
      {"-aZl8N0y58M8", 1, kMin}, {"aZl8N0y58M7", 1, kMax}, {"-0", 1, 0}, {"A", 1, 36},
      {"a", 1, 10},              {"-", 0, 0},              {"+5", 0, 0}, {"5 ", 0, 0},
      {"", 0, 0},                {"1-2", 0, 0},            {"--1", 0, 0}, {"\xC3\xA9", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at 7, neither 0 nor 1, proves that the decoder writes ok in both outcomes.
    int32_t ok = 7;
    EXPECT_EQ(qv_b62_decode_i64(c.text, &ok), c.value);
    EXPECT_EQ(ok, c.ok);
  }
  int32_t ok = 7;
  EXPECT_EQ(qv_b62_decode_i64(nullptr, &ok), 0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(qv_b62_decode_i64("Z", nullptr), 61);
}

TEST(Base62Decode, LongTextsWrapModulo2To64) {
  // 12 digits of value 35: the sum of 35 * 62^i for i < 12, taken modulo 2^64.
  uint64_t want = 0;
  // Unsigned overflow wraps by definition, so this loop yields the remainder modulo 2^64 directly.
  for (int i = 0; i < 12; ++i) want = want * 62 + 35;
  int32_t ok = 0;
  EXPECT_EQ(static_cast<uint64_t>(qv_b62_decode_i64("zzzzzzzzzzzz", &ok)), want);
  EXPECT_EQ(ok, 1);
}

TEST(Base62, RoundTripsRandomValues) {
  std::mt19937_64 rng(62);
  for (int i = 0; i < 20000; ++i) {
    // The random shift spreads the values over all magnitudes, and so over short and long texts.
    const int64_t v = static_cast<int64_t>(rng() >> (rng() % 64));
    for (int64_t x : {v, -v}) {
      const auto text = qv::codec::encode_base62(x);
      const auto back = qv::codec::decode_base62(text.view());
      ASSERT_TRUE(back.has_value()) << x;
      ASSERT_EQ(*back, x);
    }
  }
}

}  // namespace
