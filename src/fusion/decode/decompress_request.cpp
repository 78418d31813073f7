#include "fusion/decode/decompress_request.h"

#include <array>

#include "codec/json_record.h"

namespace qv::fusion {
namespace {

enum Field { kCtxId, kPacketB64, kRegistryRoot, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kNames = {"ctx_id", "packet_b64",
                                                               "registry_root"};

}  // namespace

std::optional<FusionDecompressReq> read_fusion_decompress_request(std::string_view json,
                                                                  codec::JsonReader& reader) {
  const auto root = codec::parse_json(json, reader);
  if (!root) return std::nullopt;
  std::array<simdjson::dom::element, kFieldCount> f;
  std::array<bool, kFieldCount> given{};
  if (!codec::read_record(*root, kNames, f, given)) return std::nullopt;

  FusionDecompressReq req;
  if (!given[kPacketB64] || f[kPacketB64].get_string().get(req.packet_b64)) return std::nullopt;
  if (given[kCtxId]) {
    const auto v = codec::json_uint(f[kCtxId]);
    if (!v) return std::nullopt;
    req.ctx_id = *v;
  }
  if (given[kRegistryRoot] && !f[kRegistryRoot].is_null()) {
    std::string_view root_text;
    if (f[kRegistryRoot].get_string().get(root_text)) return std::nullopt;
    req.registry_root = root_text;
  }
  return req;
}

}  // namespace qv::fusion
