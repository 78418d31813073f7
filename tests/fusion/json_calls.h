// Helpers for tests that drive the JSON calls through the exported C interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "quorvantelix_vextil.h"

namespace qv::test {

using JsonCall = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

// Calls with a buffer large enough for any result of these tests; the result's bytes, or
// "<rc=N>" for a result without bytes.
inline std::string call(JsonCall fn, std::string_view request) {
  std::vector<uint8_t> out(1 << 16);
  const int32_t rc = fn(reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                        out.data(), out.size());
  if (rc <= 0) return "<rc=" + std::to_string(rc) + ">";
  return std::string(out.begin(), out.begin() + rc);
}

// An id (context or agent) that no earlier call of this process used. Tests that take their
// contexts and agents from here do not depend on each other's state, so they pass in any order
// and when repeated in one process.
inline uint64_t fresh_id() {
  static std::atomic<uint64_t> next{1'000'000};
  return next.fetch_add(1, std::memory_order_relaxed);
}

inline std::string run(std::string_view request) { return call(qv_fusion_run_json_v1, request); }
inline std::string decompress(std::string_view request) {
  return call(qv_fusion_decompress_json_v1, request);
}

// A JSON string literal for test text that holds no character needing an escape but '"'.
inline std::string json_quoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  return q + "\"";
}

// The decompress request for a frame.
inline std::string decompress_request(uint64_t ctx, std::string_view frame,
                                      std::string_view root = {}) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) +
                  ",\"packet_b64\":\"" + codec::base64_encode(frame) + "\"";
  if (!root.empty()) r += ",\"registry_root\":" + json_quoted(root);
  return r + "}";
}

}  // namespace qv::test
