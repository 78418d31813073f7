// Standard Base64 (RFC 4648, "+" and "/", padded with "="), as frames travel in text form:
// one frame per line for `send --base64`, and inside the receiving call's JSON request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vextil {

void append_base64(std::string& out, std::string_view bytes);

// Strict: only the alphabet, correct padding, zero leftover bits. nullopt otherwise.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vextil
