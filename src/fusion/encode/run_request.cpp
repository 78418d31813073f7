/*
 * Turns the JSON text of a run request into a FusionRunReq and interprets two of its fields. A
 * caller tries the plain reader first, which scans the text in place, and falls back to the
 * general reader, which parses a whole document, when the first gives nullopt. Both demand
 * raw_input and treat the other fields as optional. The remaining functions work on the filled
 * request: one takes an agent id from the line when src_aid is unset, the other decides whether
 * the strategy forces a FULL frame.
 */
#include "fusion/encode/run_request.h"

#include <array>

#include "codec/json_record.h"
#include "codec/plain_json_text.h"
#include "codec/unicode_space.h"

namespace qv::fusion {
namespace {

// The enumerators index kNames, given and f, so their order must match the names below.
enum Field { kCtxId, kRawInput, kStrategy, kSrcAid, kRegistryRoot, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kNames = {"ctx_id", "raw_input", "strategy",
                                                               "src_aid", "registry_root"};

}  // namespace

// A nullopt here does not prove the request invalid, only that this reader could not take it.
std::optional<FusionRunReq> read_plain_run_request(std::string_view json) {
  codec::PlainJsonText t(json);
  FusionRunReq req;
  std::array<bool, kFieldCount> given{};
  const bool read = t.read_object(kNames, given, [&](size_t field) {
    if ((field == kSrcAid || field == kRegistryRoot) && t.take("null")) return true;  // none
    if (field == kCtxId || field == kSrcAid) {
      const auto v = t.plain_uint();
      // Checked before the narrowing cast, which would turn 4294967296 into agent 0.
      if (!v || (field == kSrcAid && *v > UINT32_MAX)) return false;
      if (field == kCtxId) {
        req.ctx_id = *v;
      } else {
        req.src_aid = static_cast<uint32_t>(*v);
      }
      return true;
    }
    const auto s = t.plain_string();
    if (!s) return false;
    if (field == kRawInput) {
      req.raw_input = *s;
    } else if (field == kStrategy) {
      req.strategy = *s;
    } else {
      req.registry_root = *s;
    }
    return true;
  });
  if (!read || !given[kRawInput]) return std::nullopt;
  return req;
}

std::optional<FusionRunReq> read_fusion_run_request(std::string_view json,
                                                    codec::JsonReader& reader) {
  const auto root = codec::parse_json(json, reader);
  if (!root) return std::nullopt;
  std::array<simdjson::dom::element, kFieldCount> f;
  std::array<bool, kFieldCount> given{};
  if (!codec::read_record(*root, kNames, f, given)) return std::nullopt;

  FusionRunReq req;
  // get() yields an error code, so true means failure. given is tested first because an absent
  // field has no usable element.
  if (!given[kRawInput] || f[kRawInput].get_string().get(req.raw_input)) return std::nullopt;
  if (given[kStrategy] && f[kStrategy].get_string().get(req.strategy)) return std::nullopt;
  if (given[kCtxId]) {
    const auto v = codec::json_uint(f[kCtxId]);
    if (!v) return std::nullopt;
    req.ctx_id = *v;
  }
  if (given[kSrcAid] && !f[kSrcAid].is_null()) {
    const auto v = codec::json_uint(f[kSrcAid]);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    req.src_aid = static_cast<uint32_t>(*v);
  }
  if (given[kRegistryRoot] && !f[kRegistryRoot].is_null()) {
    std::string_view root_text;
    if (f[kRegistryRoot].get_string().get(root_text)) return std::nullopt;
    req.registry_root = root_text;
  }
  return req;
}

uint32_t aid_from_line_prefix(std::string_view line) {
  // The usual prefix, up to ten digits and the ";", needs neither the search nor the trim.
  uint64_t digits_value = 0;
  // Ten digits cannot overflow 64 bits, so one range check afterwards is enough: "4294967296;"
  // gives 0.
  size_t n = 0;
  for (; n < line.size() && n < 10 && line[n] >= '0' && line[n] <= '9'; ++n) {
    digits_value = digits_value * 10 + static_cast<uint64_t>(line[n] - '0');
  }
  if (n > 0 && n < line.size() && line[n] == ';') {
    return digits_value > UINT32_MAX ? 0 : static_cast<uint32_t>(digits_value);
  }
  // Without a ";" the whole line is taken, so "42" gives 42. Longer zero-padded prefixes such as
  // "00000000007;" also end up here and give 7.
  std::string_view text = line.substr(0, line.find(';'));
  text = codec::trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit keeps v within 32 bits before the next multiplication, so no
    // length of input overflows it.
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

bool strategy_forces_full(std::string_view strategy) {
  // Folds ASCII letters of a only; lower must already be lower case.
  auto equals_ci = [](std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  return equals_ci(strategy, "full") || equals_ci(strategy, "full_packet");
}

}  // namespace qv::fusion
