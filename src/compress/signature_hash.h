// The hash of a template signature, by which registries find a line's Template. Kept beside
// the decomposition that makes signatures, so that a caller that keeps a signature (a Fact's
// shape) can keep its hash with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv::compress {

namespace detail {
// Its address varies from process to process (as Abseil's own hash seed does), so the bucket
// layout of a map cannot be predicted from outside.
inline const char kSignatureHashSeed = 0;
}  // namespace detail

// Inline, word at a time: signatures are hashed on every line sent.
inline size_t signature_hash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;
  uint64_t a = (s.size() ^ reinterpret_cast<uintptr_t>(&detail::kSignatureHashSeed)) * kMul;
  uint64_t b = a ^ kMul2;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 16; p += 16, n -= 16) {  // two independent lanes
    uint64_t w[2];
    std::memcpy(w, p, 16);
    a = (a ^ w[0]) * kMul;
    b = (b ^ w[1]) * kMul2;
    a ^= a >> 31;
    b ^= b >> 29;
  }
  uint64_t tail[2] = {0, 0};
  if (n != 0) std::memcpy(tail, p, n);
  a = (a ^ tail[0]) * kMul;
  b = (b ^ tail[1]) * kMul2;
  uint64_t h = (a ^ (b >> 32) ^ (b << 32)) * kMul2;
  return static_cast<size_t>(h ^ (h >> 31));
}

// A signature with its signature_hash, computed once for a caller that looks the same signature
// up line after line.
struct HashedSignature {
  std::string_view bytes;
  size_t hash;
};

}  // namespace qv::compress
