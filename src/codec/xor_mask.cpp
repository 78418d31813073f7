/*
 * Masks the bytes in one forward pass, wrapping the key index by comparison instead of dividing
 * for each byte.
 */
#include "codec/xor_mask.h"

namespace qv::codec {

void xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len,
                 uint8_t offset, uint8_t* dst) {
  const uint8_t m = offset & 31;
  size_t k = m % key_len;
  for (size_t i = 0; i < len; ++i) {
    dst[i] = static_cast<uint8_t>(src[i] ^ key[k] ^ m);
    if (++k == key_len) k = 0;
  }
}

}  // namespace qv::codec
