// The JSON receiving call: one FusionDecompressReq in (a Base64 PacketFrame), the readings of the
// decoded line plus "__packet_meta__" (or a fixed error object) out, against the receiver's
// registry context of the request's ctx_id and, with a registry root, the agents' files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::fusion {

// How a call gets to its answer; both roads give the same bytes and the same effects.
enum class ReceiveRoad : uint8_t {
  // Plain requests read without a parser, and the readings of HEART and DIFF frames written by
  // their Template's plan, worked out once and kept beside the Template; anything the fast
  // steps do not provide for goes the straightforward way.
  kPlanned,
  // Every request through the JSON parser, every line rebuilt and read by line_to_json. The
  // reference of the planned road in tests.
  kStraightforward,
};

// Writes the call's result object into out (replacing its content). Every outcome has a text,
// so it always returns true; the bool keeps the shape of the other JSON calls.
bool fusion_decompress_json(std::string_view request, std::string& out,
                            ReceiveRoad road = ReceiveRoad::kPlanned);

}  // namespace qv::fusion
