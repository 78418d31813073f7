/*
 * Writes the product as decimal text in a stack buffer, then hashes just those characters with one
 * OpenSSL call.
 */
#include "codec/session_key.h"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

namespace qv::codec {

std::array<uint8_t, 32> derive_session_key(uint64_t a, uint64_t b) {
  const uint64_t product = a * b;  // wraps modulo 2^64 by definition
  // The largest product, 2^64 - 1, has 20 digits, so the conversion cannot run out of room.
  char digits[20];
  const auto res = std::to_chars(digits, digits + sizeof digits, product);
  std::array<uint8_t, 32> key{};
  unsigned int key_len = 0;
  if (EVP_Digest(digits, static_cast<size_t>(res.ptr - digits), key.data(), &key_len,
                 EVP_sha256(), nullptr) != 1 ||
      key_len != key.size()) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return key;
}

}  // namespace qv::codec
