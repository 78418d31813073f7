// Strict reading of the library's JSON records (requests and registry files) with simdjson's DOM.
// A record is a JSON object whose members are matched by exact name (a name given twice rejects
// the record; unknown names are skipped whatever their value), or a JSON array holding the
// values by position. Text after the top-level value other than JSON white space is rejected,
// and so is nesting deeper than the parser's limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace qv::codec {

// A parser with the padded copy of its input, reused from parse to parse (its memory then stays
// allocated). Values read through it stay valid until its next parse.
struct JsonReader {
  simdjson::dom::parser parser;
  std::string padded;  // the input followed by the padding simdjson reads past its end
};

// Parses text (any bytes; invalid UTF-8 is rejected) with the given reader.
std::optional<simdjson::dom::element> parse_json(std::string_view text, JsonReader& reader);

// Each thread keeps one reader per purpose, reused from call to call. Values read through it
// stay valid until the next parse with the same purpose on the same thread.
enum class JsonPurpose { kRequest, kRegistryFile };

// Parses text with the thread's reader for the purpose.
std::optional<simdjson::dom::element> parse_json(std::string_view text, JsonPurpose purpose);

// Maps the record's members onto fields[i] named names[i]: found[i] tells whether it was given.
// Fails for a value that is neither object nor array, a duplicate name, or an array longer than
// names.size(). Array positions fill fields in order.
bool read_record(simdjson::dom::element root, std::span<const std::string_view> names,
                 std::span<simdjson::dom::element> fields, std::span<bool> found);

// A plain non-negative JSON integer (no fraction, no exponent, no sign) that fits in 64 bits.
std::optional<uint64_t> json_uint(simdjson::dom::element e);

}  // namespace qv::codec
