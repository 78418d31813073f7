// line_to_json on arbitrary bytes: never crashes; for UTF-8 input its text is compact JSON, an
// object whose keys are unique and in ascending byte order, drawn from the member table with
// complete sensor groups numbered 1..N; a reused object gives the same text as a fresh one.
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/compact_json_object.h"
#include "codec/utf8.h"
#include "fuzz_helpers.h"
#include "fusion/decode/line_to_json.h"

namespace {

// Matches "s", a decimal number and one of four suffixes: "s12_id" gives n = 12 and kind 'i'. Use
// n and kind only after a true result, since a rejected key may already have changed n.
bool is_sensor_key(std::string_view key, uint64_t& n, char& kind) {
  if (key.size() < 4 || key[0] != 's') return false;
  const size_t bar = key.find('_');
  // The shortest match is "s1_v". "s_id" fails for want of a digit, and "s0_v" or "s01_v" for the
  // leading zero, so a number has one spelling.
  if (bar == std::string_view::npos || bar < 2 || key[1] == '0') return false;
  n = 0;
  for (size_t i = 1; i < bar; ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(key[i] - '0');
  }
  const std::string_view suffix = key.substr(bar);
  if (suffix == "_id") kind = 'i';
  else if (suffix == "_s") kind = 's';
  else if (suffix == "_u") kind = 'u';
  else if (suffix == "_v") kind = 'v';
  else return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // Static, so it still holds the previous input's members here; anything line_to_json leaves
  // behind shows up against the fresh object below.
  static qv::codec::CompactJsonObject reused;
  qv::fusion::line_to_json(line, reused);
  std::string text;
  reused.append_to(text);
  if (!qv::codec::is_valid_utf8(line)) return 0;

  qv::codec::CompactJsonObject fresh;
  qv::fusion::line_to_json(line, fresh);
  std::string fresh_text;
  fresh.append_to(fresh_text);
  QV_FUZZ_CHECK(fresh_text == text);

  // Minifying drops whitespace outside strings and never lengthens the text, so this buffer
  // suffices and equality means the text was already compact.
  std::string minified(text.size(), '\0');
  size_t minified_size = 0;
  QV_FUZZ_CHECK(simdjson::minify(text.data(), text.size(), minified.data(), minified_size) ==
                simdjson::SUCCESS);
  QV_FUZZ_CHECK(std::string_view(minified.data(), minified_size) == text);

  static simdjson::dom::parser parser;
  simdjson::dom::object obj;
  QV_FUZZ_CHECK(parser.parse(text).get(obj) == simdjson::SUCCESS);

  std::string_view prev;
  bool first = true;
  uint64_t sensors = 0, sensor_members = 0;
  for (auto field : obj) {
    const std::string_view key = field.key;
    // Strict order rejects a repeated key as well as a misplaced one.
    QV_FUZZ_CHECK(first || prev < key);
    first = false;
    prev = key;
    uint64_t n = 0;
    char kind = 0;
    if (key == "t_raw") {
      uint64_t raw = 0;
      QV_FUZZ_CHECK(field.value.get_uint64().get(raw) == simdjson::SUCCESS);
      QV_FUZZ_CHECK(raw < (uint64_t{1} << 48));
    } else if (is_sensor_key(key, n, kind)) {
      ++sensor_members;
      if (n > sensors) sensors = n;
      QV_FUZZ_CHECK(kind == 'v' ? field.value.is_double() : field.value.is_string());
    } else {
      QV_FUZZ_CHECK(key == "geohash" || key == "id" || key == "msg" || key == "s" || key == "url");
      QV_FUZZ_CHECK(field.value.is_string());
    }
  }
  // Unique keys allow four members per number, so a gap lowers the count: complete groups 1 and 3
  // give 8 members, not 12.
  QV_FUZZ_CHECK(sensor_members == 4 * sensors);
  return 0;
}
