// Test helpers that write the fusion-state request records (big-endian u32 integers, byte
// strings as a u32 length and the bytes) and call the exported fusion-state functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantelix_vextil.h"

namespace qv::testing {

// Builds request records in memory and passes them to the exported fusion-state calls under a
// caller-supplied handle. The put helpers append to one string, so the order of calls is the wire
// layout; the record builders stack them, and the call wrappers turn the finished bytes into a
// status or a result string.
inline void put_u32(std::string& out, uint32_t v) {
  // Each cast keeps the low eight bits, so 0x01020304 is appended as 01 02 03 04 on any host byte
  // order.
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void put_bytes(std::string& out, std::string_view b) {
  put_u32(out, static_cast<uint32_t>(b.size()));
  out.append(b);
}

// Takes any sized range whose elements convert to a string view; an empty one still writes its
// count, four zero bytes.
template <typename Values>
void put_values(std::string& out, const Values& values) {
  put_u32(out, static_cast<uint32_t>(values.size()));
  for (const auto& v : values) put_bytes(out, v);
}

struct SeedRecord {
  uint32_t tid;
  std::string signature;
  std::vector<std::string> values;
};

// Agent 7 with one record {24, "A", {"x"}} gives 4 + 4 + 4 + 5 + 4 + 5 = 26 bytes.
inline std::string seed_blob(uint32_t aid, const std::vector<SeedRecord>& records) {
  std::string out;
  put_u32(out, aid);
  put_u32(out, static_cast<uint32_t>(records.size()));
  for (const SeedRecord& r : records) {
    put_u32(out, r.tid);
    put_bytes(out, r.signature);
    put_values(out, r.values);
  }
  return out;
}

template <typename Values>
std::string apply_request(uint32_t aid, uint8_t force, std::string_view signature,
                          const Values& values) {
  std::string out;
  put_u32(out, aid);
  // A single byte, not a u32, so the signature's length starts at offset 5.
  out.push_back(static_cast<char>(force));
  put_bytes(out, signature);
  put_values(out, values);
  return out;
}

inline std::string receive_request(uint32_t aid, uint8_t command, uint32_t tid,
                                   std::string_view token, std::string_view body) {
  std::string out;
  put_u32(out, aid);
  out.push_back(static_cast<char>(command));
  put_u32(out, tid);
  put_bytes(out, token);
  put_bytes(out, body);
  return out;
}

// Borrows the view's bytes without a terminator, so callers pass the size alongside.
inline const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline int32_t seed(uint64_t h, std::string_view blob) {
  return qv_fusion_state_seed_v1(h, u8(blob), blob.size());
}

// The result bytes of apply / receive, or "fail" for result 0. A short buffer is not expected.
inline std::string apply_state(uint64_t h, std::string_view request) {
  uint8_t out[4096];
  const int32_t n = qv_fusion_state_apply_v1(h, u8(request), request.size(), out, sizeof out);
  // Testing the sign first keeps a negative result from becoming a huge length in the cast.
  return n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : "fail";
}

inline std::string receive_state(uint64_t h, std::string_view request) {
  std::vector<uint8_t> out(1 << 16);
  const int32_t n =
      qv_fusion_state_receive_apply_v1(h, u8(request), request.size(), out.data(), out.size());
  return n > 0 ? std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n))
               : "fail";
}

}  // namespace qv::testing
