/*
 * Parses JSON text into simdjson DOM elements and sorts a record's values into slots supplied by
 * the caller. The usual order is parse_json, then read_record on the root, then json_uint on a
 * slot that was found. Failures come back as an empty optional or false, without a reason.
 */
#include "codec/json_record.h"

#include <cstring>
#include <string>

namespace qv::codec {
namespace {

// Separate readers let request values stay readable while the same thread parses a registry file.
JsonReader& thread_reader(JsonPurpose purpose) {
  thread_local JsonReader request;
  thread_local JsonReader file;
  return purpose == JsonPurpose::kRequest ? request : file;
}

}  // namespace

std::optional<simdjson::dom::element> parse_json(std::string_view text, JsonReader& reader) {
  const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (reader.padded.size() < need) reader.padded.resize(need);
  if (!text.empty()) std::memcpy(reader.padded.data(), text.data(), text.size());
  // The buffer never shrinks, so bytes of an earlier, longer input may follow the text; the
  // padding is cleared on each parse.
  std::memset(reader.padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  // The false argument tells simdjson not to make its own padded copy, which relies on the padding
  // prepared above.
  if (reader.parser.parse(reinterpret_cast<const uint8_t*>(reader.padded.data()), text.size(), false)
          .get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return root;
}

std::optional<simdjson::dom::element> parse_json(std::string_view text, JsonPurpose purpose) {
  return parse_json(text, thread_reader(purpose));
}

bool read_record(simdjson::dom::element root, std::span<const std::string_view> names,
                 std::span<simdjson::dom::element> fields, std::span<bool> found) {
  // Only found is reset; a slot not found keeps the caller's old element. Both spans need at least
  // names.size() entries.
  for (bool& f : found) f = false;
  if (root.is_array()) {
    size_t i = 0;
    for (simdjson::dom::element v : simdjson::dom::array(root)) {
      // Checked before the write, so an extra value cannot land past the last slot. A shorter
      // array is accepted and leaves the later entries false.
      if (i >= names.size()) return false;
      fields[i] = v;
      found[i] = true;
      ++i;
    }
    return true;
  }
  if (!root.is_object()) return false;
  for (simdjson::dom::key_value_pair kv : simdjson::dom::object(root)) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (kv.key != names[i]) continue;
      if (found[i]) return false;  // a name given twice
      fields[i] = kv.value;
      found[i] = true;
      break;
    }
  }
  return true;
}

std::optional<uint64_t> json_uint(simdjson::dom::element e) {
  // The DOM keeps integers that fit 64 bits as integers and everything else (fractions,
  // exponents, larger values) as doubles, so the type alone decides.
  switch (e.type()) {
    case simdjson::dom::element_type::UINT64:
      return uint64_t(e.get_uint64().value_unsafe());
    // simdjson reports integers as INT64 when they fit, so 5 arrives here and 2^63 arrives as
    // UINT64.
    case simdjson::dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace qv::codec
