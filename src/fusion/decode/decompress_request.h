// FusionDecompressReq, the JSON request of the receiving call: an object with the members below,
// or an array of their values in the order ctx_id, packet_b64, registry_root (packet_b64
// required; at most three elements).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json_record.h"

namespace qv::fusion {

struct FusionDecompressReq {
  // Views into the request text or the reader's document: valid while both are.
  std::string_view packet_b64;
  std::optional<std::string_view> registry_root;  // absent or null: none
  uint64_t ctx_id = 0;

  bool operator==(const FusionDecompressReq&) const = default;
};

// Reads the request with a strict JSON parse, then the record's members.
std::optional<FusionDecompressReq> read_fusion_decompress_request(std::string_view json,
                                                                  codec::JsonReader& reader);

// The plain form of the request, read without a parser: an object of ctx_id (0, or 1 to 19
// digits without a leading zero), packet_b64 (required) and registry_root (a string or null),
// each at most once, with JSON white space between the tokens and around the object. The
// packet_b64 string must be valid standard Base64, which is decoded into `frame`; the
// registry_root string may hold bytes 0x20 to 0x7E other than '"' and '\'. nullopt when the
// text is not of this form, which does not make it invalid: read_fusion_decompress_request
// then decides. Whatever this reads, that reader reads the same.
std::optional<FusionDecompressReq> read_plain_decompress_request(std::string_view json,
                                                                 std::string& frame);

}  // namespace qv::fusion
