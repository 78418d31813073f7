/*
 * Checks that the session key is the SHA-256 digest of the product of two 64-bit numbers, written
 * as decimal text. The expected digests come from OpenSSL through the sha256 helper, and one case
 * is also pinned to fixed bytes.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "quorvantelix_vextil.h"

namespace {

std::array<uint8_t, 32> sha256(const std::string& s) {
  std::array<uint8_t, 32> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

TEST(SessionKey, DigestOfTheDecimalProduct) {
  struct Case {
    uint64_t a, b;
    const char* digits;
  };
  // The product wraps modulo 2^64: 2^32 * 2^32 gives 0, and UINT64_MAX squared gives 1 because it
  // acts as -1.
  const Case cases[] = {{3, 5, "15"},
                        {4294967296ull, 4294967296ull, "0"},
                        {UINT64_MAX, UINT64_MAX, "1"},
                        {0, 7, "0"},
                        {UINT64_MAX, 1, "18446744073709551615"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    std::array<uint8_t, 32> out{};
    qv_derive_session_key(c.a, c.b, out.data());
    EXPECT_EQ(out, sha256(c.digits));
  }
  // SHA-256("15") as published by any digest tool.
  std::array<uint8_t, 32> out{};
  qv_derive_session_key(3, 5, out.data());
  const uint8_t want_prefix[] = {0xE6, 0x29, 0xFA, 0x65, 0x98, 0xD7, 0x32, 0x76};
  EXPECT_TRUE(std::equal(std::begin(want_prefix), std::end(want_prefix), out.begin()));
  qv_derive_session_key(3, 5, nullptr);  // no effect, no crash
}

}  // namespace
