/*
 * Finds the text behind a received code by listing candidates and keeping those that the
 * compressor, asked through texts_, writes as exactly what arrived. status() and unit() resolve a
 * text when it is not in their cache and remember the answer. sendable_status() and
 * sendable_unit() send a text through the compressor and back along the same path, and choose an
 * escape when it would not survive. A unit is split at "/", its pieces are resolved one by one,
 * and the rejoined whole is checked again. Texts without a single answer leave notes for
 * take_notes().
 */
#include "reverse_codes.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base64.h"
#include "text_format.h"

namespace vextil {
namespace {

// Only A to Z change, whatever the locale, so the bytes of UTF-8 names pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The entries a compressor keeps: names are compared ASCII-case-insensitively and a later
// entry replaces an earlier one of the same name.
std::vector<std::pair<std::string, std::string>> effective(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_map<std::string, size_t> at;
  for (const auto& e : entries) {
    // `at` maps the lowered name to its index in out. A repeated name keeps the first one's place
    // but takes the later spelling and code: "kw" -> "a" then "KW" -> "b" leaves the one entry
    // "KW" -> "b".
    const auto [it, fresh] = at.emplace(lower(e.first), out.size());
    if (fresh) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

void add_unique(std::vector<std::string>& v, std::string s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digit order is 0-9, a-z, A-Z, so "a" is 10, "z" 35, "A" 36 and "Z" 61. Case matters.
int base62_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return -1;
}

// A Base62 integer text ("-" and at least one digit), as the compressor writes numbers; false
// for anything else or a magnitude beyond the signed 64-bit range.
bool read_base62(std::string_view s, bool& negative, uint64_t& magnitude) {
  negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return false;
  magnitude = 0;
  for (const char c : s) {
    const int d = base62_digit(c);
    // The limit is tested before multiplying, so magnitude * 62 + d can neither wrap nor pass
    // INT64_MAX. "g8" gives 16 * 62 + 8 = 1000.
    if (d < 0 || magnitude > (uint64_t{INT64_MAX} - static_cast<uint64_t>(d)) / 62) return false;
    magnitude = magnitude * 62 + static_cast<uint64_t>(d);
  }
  return true;
}

// The numbers a Base62 text stands for in a unit: the whole number itself (never 0, which is
// written scaled), and the number divided by 10^precision, both in plain decimal.
std::vector<std::string> unit_numbers(bool negative, uint64_t magnitude, uint32_t precision) {
  std::vector<std::string> out;
  const std::string sign = negative && magnitude != 0 ? "-" : "";
  const std::string digits = std::to_string(magnitude);
  // With magnitude 1500 and precision 2 the result is "1500" and "15"; with precision 0 both forms
  // are the same and add_unique keeps one.
  if (magnitude != 0) out.push_back(sign + digits);
  std::string scaled = digits;
  if (precision > 0) {
    // Zeros in front make sure a digit stands before the point: 5 with precision 4 becomes
    // "00005", then "0.0005".
    if (scaled.size() <= precision) scaled.insert(0, precision + 1 - scaled.size(), '0');
    scaled.insert(scaled.size() - precision, ".");
    while (scaled.back() == '0') scaled.pop_back();
    // A point left bare by the stripped zeros goes too. It also stops the stripping, so the zeros
    // of the whole part survive: "10.00" ends as "10".
    if (scaled.back() == '.') scaled.pop_back();
  }
  add_unique(out, scaled == "0" ? scaled : sign + scaled);
  return out;
}

// A prefix and the count of zeros it stands for, which resolve_piece() puts back behind the number
// when it undoes the prefix.
struct SiPrefix {
  std::string_view name;
  size_t zeros;
};
constexpr SiPrefix kPrefixes[] = {{"G", 9}, {"M", 6}, {"k", 3}, {"da", 1}};

// ASCII case is ignored so that no spelling of a prefix is missed. A match that goes too far costs
// nothing, since each candidate is compressed again before it counts.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// "a" and "b", "a", "b" and "c", ... (at most four named).
std::string listed(const std::vector<std::string>& choices) {
  std::string out;
  const size_t n = std::min<size_t>(choices.size(), 4);
  for (size_t i = 0; i < n; ++i) {
    // " and " comes before the last choice only when all are named. Six choices give four joined
    // by ", " and then " and 2 more".
    if (i > 0) out += i + 1 == n && n == choices.size() ? " and " : ", ";
    out += json_quoted(choices[i]);
  }
  if (n < choices.size()) out += " and " + std::to_string(choices.size() - n) + " more";
  return out;
}

constexpr char kEscape = '~';

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      // C0 and C1 are left out because they could only begin overlong two-byte forms, so the range
      // check after the loop needs no case for n == 1.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and n more must remain. This also keeps s[i + k] below within the text.
    if (s.size() - i <= n) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// "~" and the unpadded URL-safe Base64 of text.
std::string escaped(std::string_view text) {
  std::string b64;
  append_base64(b64, text);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // The URL-safe alphabet keeps "/" out of the escape, the character that separates the pieces of
  // a unit. "%" encodes as "JQ==" and leaves here as "~JQ".
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return kEscape + b64;
}

// The bytes an escape holds, or nullopt for a text that is no escape (no "~" first, another
// alphabet, a length or leftover bits no Base64 has, bytes that are not UTF-8 text).
std::optional<std::string> unescaped(std::string_view text) {
  if (text.empty() || text[0] != kEscape) return std::nullopt;
  std::string b64(text.substr(1));
  for (char& c : b64) {
    // The characters escaped() replaces or strips are refused, so padded or standard Base64 after
    // "~" is not taken for an escape.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Restores the padding decode_base64() is given: "JQ" becomes "JQ==", and a length divisible by
  // 4 gets none.
  b64.append((4 - b64.size() % 4) % 4, '=');
  auto bytes = decode_base64(b64);
  if (!bytes || !is_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

ReverseCodes::ReverseCodes(const CompressorConfig& config, CompressedTexts& texts)
    : statuses_(effective(config.statuses)), precision_(config.precision), texts_(texts) {
  // The entry with the empty name stays out of units_, whose loops build candidates from a name.
  // Its code matters only in front of exponent digits, which resolve_piece() handles apart.
  for (auto& e : effective(config.units)) {
    if (e.first.empty()) {
      has_empty_name_ = true;
      empty_name_code_ = e.second;
    } else {
      units_.push_back(std::move(e));
    }
  }
}

// The reference points into the cache. Later insertions leave it valid, but a call that finds the
// cache full clears it, so callers must copy what they keep beyond the next call.
const ReverseCodes::Result& ReverseCodes::status(std::string_view code) {
  auto it = status_cache_.find(std::string(code));
  if (it == status_cache_.end()) {
    if (status_cache_.size() >= kMaxCachedTexts) status_cache_.clear();  // senders invent texts
    const std::string key(code);
    it = status_cache_.emplace(key, resolve_status(key)).first;
  }
  return it->second;
}

const ReverseCodes::Result& ReverseCodes::unit(std::string_view text) {
  auto it = unit_cache_.find(std::string(text));
  if (it == unit_cache_.end()) {
    // Cleared before the new entry goes in, so the result returned below is not lost. As with
    // status(), references from earlier calls end here.
    if (unit_cache_.size() >= kMaxCachedTexts) unit_cache_.clear();
    const std::string key(text);
    it = unit_cache_.emplace(key, resolve_unit(key)).first;
  }
  return it->second;
}

// Empties the list but leaves notes_given_ alone: the limit on notes holds for the object's
// lifetime, not per call.
std::vector<std::string> ReverseCodes::take_notes() { return std::exchange(notes_, {}); }

void ReverseCodes::note(std::string_view what, const std::string& text, const Result& r,
                        const std::vector<std::string>& choices) {
  std::string n = std::string(what) + " " + json_quoted(text);
  switch (r.kind) {
    case Kind::kName:
    case Kind::kEscaped:
    case Kind::kNoCode: return;  // read back to the one text a sender wrote so
    case Kind::kAmbiguous:
      n += " is ambiguous: " + listed(choices) + " are each written so; passed on as it came";
      break;
    case Kind::kUnknown:
      n += " is written for no " + std::string(what) +
           " by this configuration (is the sender's configuration another?): passed on as it "
           "came";
      break;
  }
  // With 100 notes given, this closing sentence takes the place of the next one. Beyond that the
  // count is above kMaxNotes and nothing more is stored.
  if (notes_given_ == kMaxNotes) {
    n = "further texts that do not map to one name are passed on as they came, without a note";
  }
  if (notes_given_++ <= kMaxNotes) notes_.push_back(std::move(n));
}

// Whether a text read back as r is the one sent, and without a note (a text passed on as it came
// because it was ambiguous is escaped too, so that notes only ever mean another configuration).
bool ReverseCodes::comes_back(const Result& r, const std::string& text) {
  // Equal text is not enough: ambiguous and unknown results also carry the text unchanged, so the
  // kind has to be checked as well.
  return r.text == text && (r.kind == Kind::kName || r.kind == Kind::kNoCode ||
                            r.kind == Kind::kEscaped);
}

const std::string& ReverseCodes::sendable_status(const std::string& word) {
  auto it = sendable_statuses_.find(word);
  if (it == sendable_statuses_.end()) {
    // Compresses the word and reads the result back as a receiver would. With "online" -> "1" in
    // the table, a raw "1" reads back as "online", so "~MQ" is sent instead. This trial fills
    // status()'s cache and can leave a note like a received text.
    const bool back = comes_back(status(texts_.status(word)), word);
    it = sendable_statuses_.emplace(word, back ? word : escaped(word)).first;
  }
  return it->second;
}

const std::string& ReverseCodes::sendable_unit(const std::string& unit) {
  auto it = sendable_units_.find(unit);
  if (it == sendable_units_.end()) {
    // The parameter hides the method of the same name, hence this->.
    const bool back = comes_back(this->unit(texts_.unit(unit)), unit);
    it = sendable_units_.emplace(unit, back ? unit : escaped(unit)).first;
  }
  return it->second;
}

ReverseCodes::Result ReverseCodes::resolve_status(const std::string& code) {
  // Escapes are tried before the table, so an escaped text is returned as it is even when it
  // equals a code.
  if (auto text = unescaped(code)) return {std::move(*text), Kind::kEscaped};
  std::vector<std::string> names;
  for (const auto& [name, c] : statuses_) {
    // A matching table entry is only a candidate; it counts once the compressor really writes the
    // name as this code.
    if (c == code && texts_.status(name) == code) add_unique(names, name);
  }
  Result r;
  if (names.size() == 1) {
    r = {names[0], Kind::kName};
  } else if (names.size() > 1) {
    r = {code, Kind::kAmbiguous};
  } else if (texts_.status(code) == code) {
    r = {code, Kind::kNoCode};
  } else {
    r = {code, Kind::kUnknown};
  }
  note("status", code, r, names);
  return r;
}

bool ReverseCodes::piece_written_as(const std::string& candidate, std::string_view piece) {
  // Followed by "/", a text is written by the piece rules alone (the whole-unit rules for ""
  // and "unknown" do not apply), then "/".
  const std::string& t = texts_.unit(candidate + "/");
  // The added "/" must come out last, and what stands before it is compared with piece. Text that
  // does not end in "/" is no match.
  return !t.empty() && t.back() == '/' && std::string_view(t).substr(0, t.size() - 1) == piece;
}

// Collects candidates generously, then lets the compressor discard the wrong ones. Candidates
// built on a table name are judged first, and the plain ones count only if none of those survives.
ReverseCodes::Piece ReverseCodes::resolve_piece(std::string_view piece) {
  Piece p;
  if (piece.empty()) {  // an empty or blank piece
    p.kind = Kind::kNoCode;
    return p;
  }
  // Splits off trailing digits as an exponent: "m2" is "m" and "2". An all-digit piece leaves rest
  // empty.
  size_t b = piece.size();
  while (b > 0 && is_digit(piece[b - 1])) --b;
  const std::string_view rest = piece.substr(0, b), exponent = piece.substr(b);

  std::vector<std::string> named, plain;  // candidates with a table name, and without
  for (const auto& [name, code] : units_) {
    // A code may itself end in digits, so the whole piece is tried as a code as well as the part
    // before the exponent.
    if (code == piece) add_unique(named, name);
    if (!exponent.empty() && code == rest) add_unique(named, name + std::string(exponent));
  }
  if (has_empty_name_ && rest == empty_name_code_ && !exponent.empty()) {
    add_unique(named, std::string(exponent));
  }
  add_unique(plain, std::string(piece));

  // NUMBER "," SYMBOL: Base62 has no ",", so the first "," ends the number.
  bool negative = false;
  uint64_t magnitude = 0;
  const size_t comma = rest.find(',');
  if (comma != std::string_view::npos && read_base62(rest.substr(0, comma), negative, magnitude)) {
    const std::string_view code = rest.substr(comma + 1);
    // For "g8,W" and precision 4 the numbers are "1000" and "0.1", giving the candidates "1000W"
    // and "0.1W".
    const auto numbers = unit_numbers(negative, magnitude, precision_);
    const auto add = [&](std::vector<std::string>& to, std::string_view symbol) {
      for (const std::string& n : numbers) {
        add_unique(to, n + std::string(symbol) + std::string(exponent));
      }
      // Prefixes are undone only for positive numbers.
      if (negative || magnitude == 0) return;
      for (const SiPrefix& si : kPrefixes) {
        // The symbol must be longer than the prefix, so that something is left as the unit. "1,kW"
        // gives "1000W" here beside the "1kW" added above.
        if (symbol.size() > si.name.size() && starts_with_nocase(symbol, si.name)) {
          add_unique(to, std::to_string(magnitude) + std::string(si.zeros, '0') +
                             std::string(symbol.substr(si.name.size())) + std::string(exponent));
        }
      }
    };
    for (const auto& [name, c] : units_) {
      if (c == code) add(named, name);
    }
    add(plain, code);
  }

  const auto keep_written = [&](std::vector<std::string>& v) {
    // Candidates that the compressor writes differently drop out, which is why guessing too many
    // of them above does no harm.
    std::erase_if(v, [&](const std::string& c) { return !piece_written_as(c, piece); });
  };
  keep_written(named);
  if (named.size() == 1) return {Kind::kName, named[0], {}};
  if (named.size() > 1) return {Kind::kAmbiguous, {}, std::move(named)};
  keep_written(plain);
  if (plain.size() == 1) return {Kind::kNoCode, plain[0], {}};
  if (plain.size() > 1) return {Kind::kAmbiguous, {}, std::move(plain)};
  return p;
}

ReverseCodes::Result ReverseCodes::resolve_unit(const std::string& text) {
  if (auto unit = unescaped(text)) return {std::move(*unit), Kind::kEscaped};
  // Sixteen slashes already mean seventeen pieces. The test comes before any piece is resolved,
  // because each piece can cost many calls to the compressor.
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '/')) >= kMaxUnitPieces) {
    if (notes_given_++ < kMaxNotes) {
      notes_.push_back("unit " + json_quoted(text.substr(0, 64)) + "... has more than " +
                       std::to_string(kMaxUnitPieces) +
                       " pieces between \"/\": passed on as it came");
    }
    return {text, Kind::kUnknown};
  }
  std::vector<std::string> named;  // whole units written as text: names, and "" for "Z"
  for (const auto& [name, code] : units_) {
    if (texts_.unit(name) == text) add_unique(named, name);
  }
  if (texts_.unit("") == text) add_unique(named, "");

  // Piece by piece between "/".
  std::vector<std::string> parts;
  // Index of the first ambiguous piece, SIZE_MAX while there is none. Only that piece's choices
  // are listed in the note.
  size_t ambiguous = SIZE_MAX;
  bool all_resolved = true, any_named = false;
  std::vector<std::string> piece_choices;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    // For the last piece slash is npos; the count is then larger than what remains, and substr
    // stops at the end of the text.
    const std::string_view piece = std::string_view(text).substr(start, slash - start);
    Piece p = resolve_piece(piece);
    if (p.kind == Kind::kName) any_named = true;
    if (p.kind != Kind::kName && p.kind != Kind::kNoCode) {
      all_resolved = false;
      // An unresolved piece keeps its arrived spelling, so the choices joined below show whole
      // units.
      p.text = piece;
    }
    if (p.kind == Kind::kAmbiguous && ambiguous == SIZE_MAX) {
      ambiguous = parts.size();
      piece_choices = std::move(p.choices);
    }
    parts.push_back(std::move(p.text));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const auto join = [&parts](size_t replaced, const std::string& with) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.push_back('/');
      out += i == replaced ? with : parts[i];
    }
    return out;
  };
  const std::string joined = join(SIZE_MAX, {});
  // Pieces that fit one by one do not prove the whole, because some rules apply to a complete unit
  // only, such as "unknown" being written "Z".
  const bool joined_ok = all_resolved && texts_.unit(joined) == text;
  std::vector<std::string> choices;
  for (const std::string& c : piece_choices) choices.push_back(join(ambiguous, c));
  // Joins the whole-unit names as an equal candidate: the same text merges with one already there,
  // a different one makes the unit ambiguous.
  if (joined_ok && any_named) add_unique(named, joined);

  // Starts as unknown with the arrived text, which the ambiguous branches keep. One name wins,
  // then several names, then a plain text that checks out, and last the choices of an ambiguous
  // piece.
  Result r{text, Kind::kUnknown};
  if (named.size() == 1) {
    r = {named[0], Kind::kName};
  } else if (named.size() > 1) {
    r.kind = Kind::kAmbiguous;
    choices = named;
  } else if (joined_ok) {
    r = {joined, Kind::kNoCode};
  } else if (!choices.empty()) {
    r.kind = Kind::kAmbiguous;
  }
  note("unit", text, r, choices);
  return r;
}

}  // namespace vextil
