// The fixed texts the C interface answers with: the version and the reserved calls' replies.
#pragma once

#include <string_view>

namespace qv::texts {

// These 25 characters are copied out with a terminator by qv_vextil_version, so its caller needs
// 26 bytes of room; a longer version raises that.
inline constexpr std::string_view kVersion = "quorvantelix_vextil/1.2.0";

// Each reserved reply spells out the name of its exported function before "_not_implemented", so
// renaming a function means changing its text too.
inline constexpr std::string_view kHandshakeNegotiate =
    R"({"ok":false,"error":"qv_handshake_negotiate_v1_not_implemented"})";
inline constexpr std::string_view kNodeDispatch =
    R"({"ok":false,"error":"qv_node_dispatch_json_v1_not_implemented"})";
inline constexpr std::string_view kNodeEnsureId =
    R"({"ok":false,"error":"qv_node_ensure_id_json_v1_not_implemented"})";
inline constexpr std::string_view kNodeTransmit =
    R"({"ok":false,"error":"qv_node_transmit_json_v1_not_implemented"})";
inline constexpr std::string_view kTransporterListen =
    R"({"ok":false,"error":"qv_transporter_listen_v1_not_implemented"})";
inline constexpr std::string_view kTransporterSend =
    R"({"ok":false,"error":"qv_transporter_send_v1_not_implemented"})";

// The answer of qv_standardize_json_v1, whatever its input.
inline constexpr std::string_view kEmptyObject = "{}";

}  // namespace qv::texts
