// FusionDecompressReq, the JSON request of the receiving call: an object with the members below,
// or an array of their values in the order ctx_id, packet_b64, registry_root (packet_b64
// required; at most three elements).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codec/json_record.h"

namespace qv::fusion {

struct FusionDecompressReq {
  // Views into the reader's document: valid until its next parse.
  std::string_view packet_b64;
  std::optional<std::string_view> registry_root;  // absent or null: none
  uint64_t ctx_id = 0;
};

std::optional<FusionDecompressReq> read_fusion_decompress_request(std::string_view json,
                                                                  codec::JsonReader& reader);

}  // namespace qv::fusion
