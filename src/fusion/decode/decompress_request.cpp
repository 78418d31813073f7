/*
 * Turns the JSON text of a receiving request into a FusionDecompressReq, by either of two readers
 * that share one table of member names. The plain reader scans the text itself and decodes the
 * packet into frame on the way. When it gives nullopt, the caller can run the parser-based reader,
 * which leaves packet_b64 encoded.
 */
#include "fusion/decode/decompress_request.h"

#include <array>

#include "codec/base64.h"
#include "codec/json_record.h"
#include "codec/plain_json_text.h"

namespace qv::fusion {
namespace {

// The values index kNames, given and f, so the enumerators and the names must keep the same order.
enum Field { kCtxId, kPacketB64, kRegistryRoot, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kNames = {"ctx_id", "packet_b64",
                                                               "registry_root"};

}  // namespace

std::optional<FusionDecompressReq> read_plain_decompress_request(std::string_view json,
                                                                 std::string& frame) {
  codec::PlainJsonText t(json);
  FusionDecompressReq req;
  std::array<bool, kFieldCount> given{};
  // Any other member name, escaped forms of these included, is left to the JSON reader.
  const bool read = t.read_object(kNames, given, [&](size_t field) {
    if (field == kCtxId) {
      const auto v = t.plain_uint();
      if (!v) return false;
      req.ctx_id = *v;
    } else if (field == kPacketB64) {
      // Valid Base64 holds only plain characters, so JSON reads the same string.
      const auto s = t.raw_string();
      // A later member can still fail, so frame may hold decoded bytes even when the result is
      // nullopt.
      if (!s || !codec::base64_decode_into(*s, frame)) return false;
      req.packet_b64 = *s;
    } else if (t.take("null")) {
      req.registry_root.reset();
    } else {
      const auto s = t.plain_string();
      if (!s) return false;
      req.registry_root = *s;
    }
    return true;
  });
  if (!read || !given[kPacketB64]) return std::nullopt;
  return req;
}

std::optional<FusionDecompressReq> read_fusion_decompress_request(std::string_view json,
                                                                  codec::JsonReader& reader) {
  const auto root = codec::parse_json(json, reader);
  if (!root) return std::nullopt;
  std::array<simdjson::dom::element, kFieldCount> f;
  std::array<bool, kFieldCount> given{};
  if (!codec::read_record(*root, kNames, f, given)) return std::nullopt;

  FusionDecompressReq req;
  // get returns an error code that converts to true on failure, so a packet_b64 that is not a
  // string rejects the request.
  if (!given[kPacketB64] || f[kPacketB64].get_string().get(req.packet_b64)) return std::nullopt;
  if (given[kCtxId]) {
    const auto v = codec::json_uint(f[kCtxId]);
    if (!v) return std::nullopt;
    req.ctx_id = *v;
  }
  // Null counts as absent, while a number or an object here rejects the whole request.
  if (given[kRegistryRoot] && !f[kRegistryRoot].is_null()) {
    std::string_view root_text;
    if (f[kRegistryRoot].get_string().get(root_text)) return std::nullopt;
    req.registry_root = root_text;
  }
  return req;
}

}  // namespace qv::fusion
