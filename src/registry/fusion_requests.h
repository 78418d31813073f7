// The three binary records of the fusion-state calls, read strictly. Integers are unsigned 32-bit
// big-endian; a byte string is a 4-byte length and that many bytes. A record must end exactly at
// the end of its buffer, and a declared count is checked against the bytes that remain before
// any memory is set aside for it.
//   FusionSeedBlob       aid, N, N x (tid, signature, M, M x value)
//   FusionApplyRequest   aid, force_full (1 byte, non-zero = true), signature, M, M x value
//   FusionReceiveRequest aid, command (1 byte), tid, token, body
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/template_registry.h"

namespace qv::registry {

// A seed blob as one agent's complete set: each record is recorded in both directions and its
// values become the tid's last values (a later record replaces what an earlier one put under the
// same signature or tid). The set's next tid is 1 when the blob holds no record, otherwise the
// largest tid + 1 (kLastTid when the largest is kLastTid).
struct FusionSeed {
  uint32_t aid = 0;
  AgentTemplates templates;
};
std::optional<FusionSeed> parse_fusion_seed_blob(std::string_view blob);

// An apply request; the signature and values are owned copies.
struct FusionApplyRequest {
  uint32_t aid = 0;
  bool force_full = false;
  std::string signature;
  ValueList values;
};
std::optional<FusionApplyRequest> parse_fusion_apply_request(std::string_view request);

// A receive request; token and body are views into the request bytes.
struct FusionReceiveRequest {
  uint32_t aid = 0;
  uint8_t command = 0;
  uint32_t tid = 0;
  std::string_view token;
  std::string_view body;
};
std::optional<FusionReceiveRequest> parse_fusion_receive_request(std::string_view request);

}  // namespace qv::registry
