// The JSON receiving call: one FusionDecompressReq in (a Base64 PacketFrame), the readings of the
// decoded line plus "__packet_meta__" (or a fixed error object) out, against the receiver's
// registry context of the request's ctx_id and, with a registry root, the agents' files.
#pragma once

#include <string>
#include <string_view>

namespace qv::fusion {

// Writes the call's result object into out (replacing its content). Every outcome has a text,
// so it always returns true; the bool keeps the shape of the other JSON calls.
bool fusion_decompress_json(std::string_view request, std::string& out);

}  // namespace qv::fusion
