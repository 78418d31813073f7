// Session key derivation: the SHA-256 digest (FIPS 180-4, standard byte order) of the decimal
// digits of a * b, the product taken modulo 2^64.
#pragma once

#include <array>
#include <cstdint>

namespace qv::codec {

std::array<uint8_t, 32> derive_session_key(uint64_t a, uint64_t b);

}  // namespace qv::codec
