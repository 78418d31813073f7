// The JSON sending call: one FusionRunReq in, one PacketFrame (or a fixed error object) out,
// against the sender's registry context of the request's ctx_id and, with a registry root, the
// agents' registry files.
#pragma once

#include <string>
#include <string_view>

namespace qv::fusion {

// Writes the call's result into out (replacing its content): the frame, or the invalid_json or
// auto_decompose_failed object. Returns false for the failures that have no text (an encoder or
// framing failure); out is then unspecified.
bool fusion_run_json(std::string_view request, std::string& out);

}  // namespace qv::fusion
