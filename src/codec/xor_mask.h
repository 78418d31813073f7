// Payload masking with a repeating key: dst[i] = src[i] ^ key[(m + i) % key.size()] ^ m, where
// m = offset & 31. Self-inverse for the same key and offset; dst may be src itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::codec {

// Requires src, dst non-NULL and key non-empty (the C entry handles the other cases).
void xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len,
                 uint8_t offset, uint8_t* dst);

}  // namespace qv::codec
