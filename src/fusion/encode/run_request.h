// FusionRunReq, the JSON request of the single-line sending call: an object with the members
// below, or an array of their values in the order ctx_id, raw_input, strategy, src_aid,
// registry_root (raw_input required; at most five elements).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codec/json_record.h"

namespace qv::fusion {

struct FusionRunReq {
  // Views into the reader's document: valid until its next parse.
  std::string_view raw_input;
  std::string_view strategy;                   // "" when absent
  std::optional<std::string_view> registry_root;  // absent or null: none
  std::optional<uint32_t> src_aid;             // absent or null: taken from raw_input
  uint64_t ctx_id = 0;

  bool operator==(const FusionRunReq&) const = default;
};

// Reads the request with a strict JSON parse, then the record's members.
std::optional<FusionRunReq> read_fusion_run_request(std::string_view json,
                                                    codec::JsonReader& reader);

// The plain form of the request, read without a parser: an object of ctx_id (0, or 1 to 19
// digits without a leading zero), raw_input (required), strategy, src_aid (null, or such a
// number up to 4294967295) and registry_root (null or a string), each at most once, with JSON
// white space between the tokens and around the object; the strings hold bytes 0x20 to 0x7E
// other than '"' and '\'. nullopt when the text is not of this form, which does not make it
// invalid: read_fusion_run_request then decides. Whatever this reads, that reader reads the
// same.
std::optional<FusionRunReq> read_plain_run_request(std::string_view json);

// The agent id named by the text before the first ";" of a line (all of it when there is none):
// trimmed of Unicode white space, an optional "+", then decimal digits up to 4294967295.
// Anything else gives 0.
uint32_t aid_from_line_prefix(std::string_view line);

// "full" or "full_packet", ASCII case-insensitive, force a FULL body.
bool strategy_forces_full(std::string_view strategy);

}  // namespace qv::fusion
