/*
 * Turns a sender's settings into the binary blob from which the library makes a compressor.
 * Loading starts from the built-in defaults, lays the keys of a JSON file over them and checks
 * each table entry on the way in, so a bad entry stops the load with a message that names it. The
 * finished settings go two ways: serialised as a blob for the library, or written back as JSON
 * text under the same four keys that loading accepts.
 */
#include "compressor_config.h"

#include <simdjson.h>

#include <cctype>

#include "quorvantelix_vextil.h"
#include "text_format.h"

namespace vextil {
namespace {

// Most significant byte first, whatever the host's byte order: 260 becomes 00 00 01 04.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The length goes before the bytes, so a string may hold any byte and needs no terminator: "degC"
// becomes 00 00 00 04 64 65 67 43.
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// A code table member "name": "code". Codes travel unescaped in compact lines, so they must not
// hold a separator; names that the compressor can never look up are refused too.
bool check_entry(std::string_view table, std::string_view name, std::string_view code,
                 std::string& error) {
  const std::string where = std::string(table) + " entry " + json_quoted(name);
  // Status codes have one more forbidden character than unit codes, the dot.
  const std::string_view forbidden = table == "statuses" ? "|;@." : "|;@";
  if (const size_t at = code.find_first_of(forbidden); at != std::string_view::npos) {
    error = where + ": the code " + json_quoted(code) + " contains '" + code[at] +
            "', which a compact line cannot carry";
    return false;
  }
  // A status code may stand in a line's header, which a template signature holds as it is.
  if (table == "statuses" && (code.find('\x01') != std::string_view::npos ||
                              code.find("{TS}") != std::string_view::npos)) {
    error = where + ": the code " + json_quoted(code) +
            " holds the byte 01 or \"{TS}\", which a template uses as a placeholder";
    return false;
  }
  // "~" begins the escape of a text that would not come back as itself (reverse_codes.h).
  if (name.starts_with('~') || code.starts_with('~')) {
    error = where + ": names and codes must not begin with \"~\", which marks an escaped text";
    return false;
  }
  // A code of exactly 32 bytes still passes; the length counts bytes, not characters.
  if (code.size() > 32) {
    error = where + ": the code is longer than 32 bytes";
    return false;
  }
  // The test for an empty name comes first because back() and front() below need at least one
  // character.
  if (table == "units" && !name.empty()) {
    // For a unit such as "km/h" the table needs the entries "km" and "h".
    if (name.find('/') != std::string_view::npos) {
      error = where +
              ": units are looked up piece by piece between '/', so a name with '/' "
              "never matches (give each piece its own entry)";
      return false;
    }
    // "m3" would be looked up as "m", so an entry named "m3" could never be found. The cast keeps
    // bytes above 127 from reaching isdigit as negative values, which is undefined.
    if (std::isdigit(static_cast<unsigned char>(name.back()))) {
      error = where +
              ": trailing digits of a unit are an exponent and are looked up without "
              "them, so this name never matches";
      return false;
    }
    const char c = name.front();
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
        std::isspace(static_cast<unsigned char>(c)) ||
        std::isspace(static_cast<unsigned char>(name.back()))) {
      error = where +
              ": a unit name starting with a number or blank, or ending with a blank, "
              "never matches";
      return false;
    }
  }
  return true;
}

// Fills out from a JSON object, in the order of the file. On failure out may be left half filled,
// so the caller has to drop it, as load does.
bool read_table(std::string_view table, simdjson::dom::element v,
                std::vector<std::pair<std::string, std::string>>& out, std::string& error) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) {
    error = std::string(table) + " must be an object of \"name\": \"code\" members";
    return false;
  }
  // The file's table replaces the defaults instead of adding to them: a file that gives only
  // "degC" under "units" loses "percent" and the others.
  out.clear();
  for (const auto field : obj) {
    std::string_view code;
    if (field.value.get_string().get(code)) {
      error =
          std::string(table) + " entry " + json_quoted(field.key) + ": the code must be a string";
      return false;
    }
    if (!check_entry(table, field.key, code, error)) return false;
    // The views point into the parser's memory, which is gone once load returns, so the strings
    // are copied.
    out.emplace_back(std::string(field.key), std::string(code));
  }
  return true;
}

}  // namespace

// Sets only the two tables; precision and seconds_to_ms get their defaults from the member
// initialisers.
CompressorConfig CompressorConfig::defaults() {
  CompressorConfig c;
  c.units = {{"degC", "C"}, {"percent", "%"}, {"hPa", "P"}, {"kWh", "E"}, {"deg", "D"}};
  c.statuses = {{"online", "1"},   {"offline", "0"},     {"ok", "k"},
                {"degraded", "d"}, {"maintenance", "m"}, {"fault", "f"},
                {"stale", "s"},    {"moving", "v"},      {"parked", "p"}};
  return c;
}

std::optional<CompressorConfig> CompressorConfig::load(const std::string& path,
                                                       std::string& error) {
  simdjson::padded_string text;
  if (simdjson::padded_string::load(path).get(text)) {
    error = "cannot read the configuration file " + path;
    return std::nullopt;
  }
  // The parser owns the memory behind doc, obj and every key view, so it must live until the last
  // field is read.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (const auto e = parser.parse(text).get(doc); e) {
    error = path + ": not valid JSON: " + simdjson::error_message(e);
    return std::nullopt;
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) {
    error = path + ": the configuration must be a JSON object";
    return std::nullopt;
  }
  CompressorConfig c = defaults();
  // The parser hands over repeated keys one by one, and without this list the last would silently
  // win. It holds four keys at most, since an unknown or repeated key ends the load, so a linear
  // search is enough.
  std::vector<std::string> seen;
  for (const auto field : obj) {
    const std::string key(field.key);
    for (const auto& s : seen) {
      if (s == key) {
        error = path + ": " + json_quoted(key) + " is given twice";
        return std::nullopt;
      }
    }
    seen.push_back(key);
    if (key == "precision") {
      uint64_t p = 0;
      // get_uint64 fails for negative numbers, fractions and strings; p is compared only after it
      // has succeeded.
      if (field.value.get_uint64().get(p) || p > 18) {
        error = path + ": precision must be an integer from 0 to 18";
        return std::nullopt;
      }
      c.precision = static_cast<uint32_t>(p);
    } else if (key == "seconds_to_ms") {
      if (field.value.get_bool().get(c.seconds_to_ms)) {
        error = path + ": seconds_to_ms must be true or false";
        return std::nullopt;
      }
    } else if (key == "units" || key == "statuses") {
      // read_table writes straight into the chosen member of c. Its message lacks the file name,
      // which is put in front below.
      if (!read_table(key, field.value, key == "units" ? c.units : c.statuses, error)) {
        error = path + ": " + error;
        return std::nullopt;
      }
    } else {
      error = path + ": unknown key " + json_quoted(key) +
              " (known: precision, seconds_to_ms, units, statuses)";
      return std::nullopt;
    }
  }
  return c;
}

// The blob is kept in a local so that its bytes outlive the call. The handle is passed on as it
// is; the struct keeps no copy of it.
uint64_t CompressorConfig::create_compressor(std::string& error) const {
  const std::string b = blob();
  const uint64_t handle =
      qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  if (handle == 0) error = "the library refused the compressor configuration";
  return handle;
}

// The order is fixed: precision, one flag byte, then units and statuses, each as a count followed
// by name and code pairs. The defaults begin 00 00 00 04, 01, 00 00 00 05.
std::string CompressorConfig::blob() const {
  std::string b;
  put_u32(b, precision);
  b.push_back(seconds_to_ms ? 1 : 0);
  put_u32(b, static_cast<uint32_t>(units.size()));
  for (const auto& [name, code] : units) {
    put_string(b, name);
    put_string(b, code);
  }
  put_u32(b, static_cast<uint32_t>(statuses.size()));
  for (const auto& [word, code] : statuses) {
    put_string(b, word);
    put_string(b, code);
  }
  return b;
}

std::string CompressorConfig::to_json() const {
  std::string out = "{\n  \"precision\": " + std::to_string(precision) +
                    ",\n  \"seconds_to_ms\": " + (seconds_to_ms ? "true" : "false");
  // Each table starts with a comma because two members always stand before it. An empty table
  // closes on the same line as {}.
  const auto table = [&out](const char* name, const auto& entries) {
    out += ",\n  \"";
    out += name;
    out += "\": {";
    for (size_t i = 0; i < entries.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      append_json_string(out, entries[i].first);
      out += ": ";
      append_json_string(out, entries[i].second);
    }
    out += entries.empty() ? "}" : "\n  }";
  };
  table("units", units);
  table("statuses", statuses);
  out += "\n}\n";
  return out;
}

std::string CompressorConfig::precision_warning() const {
  if (precision == 4) return {};
  // The subtraction is ordered by size because both numbers are unsigned. With precision 6, 1.5
  // travels as 1500000 and is read as 150, so the factor is "1" plus two zeros, too large; with
  // precision 2 it is 100 times too small.
  const uint32_t diff = precision > 4 ? precision - 4 : 4 - precision;
  std::string factor = "1";
  factor.append(diff, '0');
  return "precision " + std::to_string(precision) +
         ": the library's receiving call always divides values by 10000, so the result objects "
         "of `vextil receive` hold values " +
         factor + " times too " + (precision > 4 ? "large" : "small") +
         "; `vextil receive --readings` with this configuration file reads them right";
}

}  // namespace vextil
