// Exported entry points of the library frame, the codecs and the compact text decomposition.
// Each body: entry checks, wrap the raw pointers, one internal call, the output convention.
#include <cstring>
#include <string_view>

#include "codec/base62.h"
#include "codec/command_byte.h"
#include "codec/crc.h"
#include "codec/packet_frame.h"
#include "codec/session_key.h"
#include "codec/xor_mask.h"
#include "compress/line_decomposer.h"
#include "lib/boundary.h"
#include "lib/deliver.h"
#include "lib/fixed_texts.h"
#include "quorvantelix_vextil.h"

namespace {

std::string_view bytes(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Shared by the calls with a constant answer. Their input parameters are unnamed and unread, so a
// null input is fine, and the text still follows the size convention of deliver().
int32_t reply(std::string_view text, uint8_t* out, size_t cap) {
  return qv::boundary([&] { return qv::deliver(text, out, cap); });
}

}  // namespace

extern "C" {

QV_API int32_t qv_vextil_version(char* out, size_t cap) {
  const std::string_view v = qv::texts::kVersion;
  // This call does not use deliver(): it returns 1 or 0 rather than a length, writes a terminated
  // string, and leaves out untouched when the text and its terminator do not fit.
  if (out == nullptr || cap < v.size() + 1) return 0;
  std::memcpy(out, v.data(), v.size());
  out[v.size()] = '\0';
  return 1;
}

QV_API int32_t qv_standardize_json_v1(const uint8_t*, size_t, uint8_t* out, size_t cap) {
  // With room for two bytes this returns 2; with less, or a null out, it returns -2.
  return reply(qv::texts::kEmptyObject, out, cap);
}

QV_API int32_t qv_handshake_negotiate_v1(const uint8_t*, size_t, uint8_t* out, size_t cap) {
  return reply(qv::texts::kHandshakeNegotiate, out, cap);
}
QV_API int32_t qv_node_dispatch_json_v1(const uint8_t*, size_t, uint8_t* out, size_t cap) {
  return reply(qv::texts::kNodeDispatch, out, cap);
}
QV_API int32_t qv_node_ensure_id_json_v1(const uint8_t*, size_t, uint8_t* out, size_t cap) {
  return reply(qv::texts::kNodeEnsureId, out, cap);
}
QV_API int32_t qv_node_transmit_json_v1(const uint8_t*, size_t, uint8_t* out, size_t cap) {
  return reply(qv::texts::kNodeTransmit, out, cap);
}
QV_API int32_t qv_transporter_listen_v1(const uint8_t*, size_t, uint8_t* out, size_t cap) {
  return reply(qv::texts::kTransporterListen, out, cap);
}
QV_API int32_t qv_transporter_send_v1(const uint8_t*, size_t, uint8_t* out, size_t cap) {
  return reply(qv::texts::kTransporterSend, out, cap);
}

QV_API int32_t qv_b62_encode_i64(int64_t value, char* out, size_t cap) {
  // Less than one character and a terminator can be refused before encoding; the exact need is
  // checked once the size is known.
  if (out == nullptr || cap < 2) return 0;
  const qv::codec::Base62Text t = qv::codec::encode_base62(value);
  // The size is widened before the terminator is added: a text of 5 characters needs a cap of at
  // least 6.
  if (size_t{t.size} + 1 > cap) return 0;
  std::memcpy(out, t.chars, t.size);
  out[t.size] = '\0';
  return 1;
}

QV_API int64_t qv_b62_decode_i64(const char* text, int32_t* ok) {
  // Cleared first, so that every early return below reports failure. Since 0 is returned both for
  // a failure and for an encoded zero, only ok tells them apart; it may be null when the caller
  // does not care.
  if (ok != nullptr) *ok = 0;
  if (text == nullptr) return 0;
  const auto v = qv::codec::decode_base62(std::string_view(text));
  if (!v) return 0;
  if (ok != nullptr) *ok = 1;
  return *v;
}

QV_API uint8_t qv_crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) {
  // No data leaves the starting value unchanged, and null counts as no data whatever len says.
  if (data == nullptr || len == 0) return init;
  return qv::codec::crc8(bytes(data, len), poly, init);
}

// The alias below needs its target defined in this same translation unit under its plain C name,
// so this function must stay here and inside extern "C".
QV_API uint16_t qv_crc16_ccitt_pub(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) {
  if (data == nullptr || len == 0) return init;
  return qv::codec::crc16(bytes(data, len), poly, init);
}

// A second exported name for the same function.
QV_API uint16_t qv_crc16_ccitt(const uint8_t* data, size_t len, uint16_t poly, uint16_t init)
    __attribute__((alias("qv_crc16_ccitt_pub")));

QV_API int32_t qv_cmd_is_data(uint8_t cmd) { return qv::codec::cmd_is_data(cmd) ? 1 : 0; }
QV_API uint8_t qv_cmd_normalize_data(uint8_t cmd) { return qv::codec::cmd_normalize_data(cmd); }
QV_API uint8_t qv_cmd_secure_variant(uint8_t cmd) { return qv::codec::cmd_secure_variant(cmd); }

QV_API int32_t qv_parse_header_min(const uint8_t* frame, size_t len, uint64_t* out, size_t slots) {
  // All nine slots are required up front; there is no partial result.
  if (frame == nullptr || len == 0 || out == nullptr || slots < 9) return 0;
  const auto s = qv::codec::parse_header_min(bytes(frame, len));
  if (!s) return 0;
  // Hosts read these by position: command is slot 0, tid slot 6, crc16_ok slot 8. Reordering them
  // breaks callers, and adding one means raising the array size and the slots check together.
  const uint64_t v[9] = {s->command, s->plain_command, s->secure,    s->address_count, s->tid_offset,
                         s->last_address, s->tid,     s->timestamp, s->crc16_ok};
  // Copies 72 bytes; slots beyond the ninth are not touched, and on failure none are.
  std::memcpy(out, v, sizeof v);
  return 1;
}

QV_API void qv_xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len,
                           uint8_t offset, uint8_t* dst) {
  if (src == nullptr || dst == nullptr || len == 0) return;
  // Without a key the payload is passed through unchanged, so xor_payload is only called with at
  // least one key byte. memmove lets src and dst overlap or be the same buffer.
  if (key == nullptr || key_len == 0) {
    std::memmove(dst, src, len);
    return;
  }
  qv::codec::xor_payload(src, len, key, key_len, offset, dst);
}

QV_API void qv_derive_session_key(uint64_t a, uint64_t b, uint8_t* out) {
  // There is no cap argument: out must have room for the whole derived key.
  if (out == nullptr) return;
  qv::boundary([&] {
    const auto key = qv::codec::derive_session_key(a, b);
    std::memcpy(out, key.data(), key.size());
  });
}

QV_API int32_t qv_auto_decompose_input(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
  if (in == nullptr || len == 0) return 0;
  return qv::boundary([&]() -> int32_t {
    const auto record = qv::compress::decomposed_line_bytes(bytes(in, len));
    // A line that yields no record gives 0, while a record that does not fit gives minus its size,
    // so a host can call again with that much room.
    return record ? qv::deliver(*record, out, cap) : 0;
  });
}

}  // extern "C"
