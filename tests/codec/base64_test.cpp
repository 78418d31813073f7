/*
 * Checks base64 in two alphabets: the standard one with padding and the URL one without. Decoding
 * is strict, so bytes have a single accepted text, and leftover bits, wrong padding or foreign
 * characters are refused. Random round trips cover both pairs of functions, and a fixed six-byte
 * encoder is held to the general one's output.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/base64.h"

namespace {

using qv::codec::base64_decode;
using qv::codec::base64_encode;
using qv::codec::base64url_decode;
using qv::codec::base64url_encode;

TEST(Base64, EncodesBothAlphabets) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The bits of FB FF split into 62, 63 and 60, which reaches the two characters where the
  // alphabets differ.
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(base64url_encode("\xFB\xFF"), "-_8");
  EXPECT_EQ(base64url_encode("hi"), "aGk");
}

TEST(Base64, StandardDecodingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;
  };
  // The byte of "f", 01100110, splits into 011001 and 10 plus four zero bits, giving "Zg". "Zh"
  // differs only in those four bits, so accepting it would give one byte two texts.
  const Case cases[] = {
      {"", true, ""},         {"Zg==", true, "f"},  {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zg", false, ""},      {"Zg=", false, ""},   {"Zh==", false, ""},  // leftover bits set
      {"Zm9=", false, ""},    {"Z===", false, ""},  {"====", false, ""},  {"Zg==Zg==", false, ""},
      {"Zm 9v", false, ""},   {"Zm9v\n", false, ""}, {"-_8=", false, ""}, {"Z=g=", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = base64_decode(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Base64, UrlDecodingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A single character carries 6 bits, too few for a byte. "aGl" sets one of the two spare bits
  // that "aGk" leaves zero.
  const Case cases[] = {{"", true},      {"aGk", true},  {"-_8", true},  {"aGk=", false},
                        {"a", false},    {"aGl", false}, {"+/8", false}, {"aG k", false},
                        {"AAAAAA", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_decode(c.text).has_value(), c.ok);
  }
}

TEST(Base64, ExactDecodeNeedsTheExactSize) {
  uint8_t out[6];
  EXPECT_TRUE(qv::codec::base64url_decode_exact("AAAAAABk", out, 6));
  // The last two digits, B = 1 and k = 36, make 1 * 64 + 36 = 100.
  EXPECT_EQ(out[5], 100);
  EXPECT_FALSE(qv::codec::base64url_decode_exact("AAAAAAB", out, 6));
  EXPECT_FALSE(qv::codec::base64url_decode_exact("AAAAAABkA", out, 6));
  EXPECT_TRUE(qv::codec::base64url_decode_exact("aGk", out, 2));
  EXPECT_FALSE(qv::codec::base64url_decode_exact("aGl", out, 2));
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(64);
  // Consecutive lengths cover all three remainders modulo 3, and so each amount of padding.
  for (size_t len = 0; len < 200; ++len) {
    std::string bytes(len, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    ASSERT_EQ(base64_decode(base64_encode(bytes)), bytes);
    ASSERT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
  for (int i = 0; i < 200; ++i) {  // the timestamp encoder gives the general encoder's text
    std::string six(6, '\0');
    for (auto& ch : six) ch = static_cast<char>(rng());
    char token[8];
    qv::codec::base64url_encode_six(reinterpret_cast<const uint8_t*>(six.data()), token);
    // The token has no terminating NUL, so its length is given explicitly.
    ASSERT_EQ(std::string(token, 8), base64url_encode(six));
  }
}

}  // namespace
