// Shared by the fusion-state fuzz targets: the input is a 2-byte big-endian length, a seed blob
// of that length for a fresh state, and the request bytes that follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvantelix_vextil.h"

struct SeededStateInput {
  uint64_t handle = 0;
  std::string_view request;

  SeededStateInput(const uint8_t* data, size_t size) {
    handle = qv_fusion_state_create_v1();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t seed_len = 0;
    if (in.size() >= 2) {
      seed_len = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
      in.remove_prefix(2);
    }
    if (seed_len > in.size()) seed_len = in.size();
    if (seed_len > 0) {
      qv_fusion_state_seed_v1(handle, reinterpret_cast<const uint8_t*>(in.data()), seed_len);
    }
    request = in.substr(seed_len);
  }
  ~SeededStateInput() { qv_fusion_state_free_v1(handle); }
  SeededStateInput(const SeededStateInput&) = delete;
  SeededStateInput& operator=(const SeededStateInput&) = delete;

  const uint8_t* request_data() const {
    return reinterpret_cast<const uint8_t*>(request.data());
  }
};
