// The fixed error objects the JSON calls answer with, byte for byte.
#pragma once

#include <string_view>

namespace qv::fusion::texts {

// These replies go out byte for byte, so the spelling and case of each value, snake case here but
// capitalised words in kPacketTooShort, cannot be evened out without changing what hosts receive.
inline constexpr std::string_view kInvalidJson = R"({"error":"invalid_json"})";
inline constexpr std::string_view kAutoDecomposeFailed = R"({"error":"auto_decompose_failed"})";
inline constexpr std::string_view kInvalidPacketB64 = R"({"error":"invalid_packet_b64"})";
inline constexpr std::string_view kPacketTooShort = R"({"error":"Packet too short"})";
inline constexpr std::string_view kIncompleteHeader = R"({"error":"Incomplete Binary Header"})";
inline constexpr std::string_view kUnknownCommand = R"({"error":"unknown_command"})";
inline constexpr std::string_view kReceiveApplyFailed =
    R"({"error":"fusion_receive_apply_failed"})";
// Bare text, unlike the objects above, so it is not a JSON reply by itself.
inline constexpr std::string_view kCrcMismatch = "CRC16 mismatch";

}  // namespace qv::fusion::texts
