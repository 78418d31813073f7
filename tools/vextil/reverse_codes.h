// ReverseCodes: the names behind the status codes and unit texts a receiver finds, by the
// sender's configuration. Every guess is checked by compressing it again (CompressedTexts): a
// name is given back only when it is the one text of its kind that is written as what arrived.
//
// Statuses: the names whose code arrived; a text that is no code is a word the table had no code
// for, and comes back as it is. Units are read piece by piece between "/": a piece is a code
// (or a code followed by exponent digits), or NUMBER "," SYMBOL, where NUMBER is Base62 (whole,
// or scaled by 10^precision) and SYMBOL may have taken an SI prefix (G, M, k, da) that turned
// "1000W" into "1,kW"; "Z" is the empty unit ("unknown" is written "Z" as well and comes back
// as ""). A table name is preferred to a text without code ("k" is "ok", not a status "k").
//
// A text that several names are written as (a shared code, "1,kW" from "1000W" or "1kW"), or
// that nothing is written as, is passed on as it arrived, and so is a text that is no code;
// each text of the first two kinds gets one note, the first time it is met.
//
// Escapes: a text that "~" begins and unpadded URL-safe Base64 of UTF-8 bytes follows is those
// bytes. A sending host hands the library such an escape in place of every status and unit that
// would not come back as itself by the rules above (sendable_status, sendable_unit): a raw "1"
// beside "online" -> "1", "ONLINE", "%" beside "percent" -> "%", "1000W", "unknown", "Z", a text
// beginning with "~"). So what a receiver reads is never a code mistaken for a raw text, or the
// reverse, and every status and unit comes back byte for byte. Table names and codes must not
// begin with "~" (CompressorConfig refuses them).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compressed_texts.h"
#include "compressor_config.h"

namespace vextil {

class ReverseCodes {
 public:
  enum class Kind {
    kName,       // a name of the configuration's table (or "" for "Z")
    kNoCode,     // no code: the text a sender without a code for it writes (maybe re-read)
    kAmbiguous,  // several texts are written so: passed on as it arrived
    kUnknown,    // nothing is written so by this configuration: passed on as it arrived
    kEscaped,    // an escape: the text it holds
  };
  struct Result {
    std::string text;
    Kind kind = Kind::kUnknown;
  };

  // texts must ask a compressor made from config; both must outlive this object.
  ReverseCodes(const CompressorConfig& config, CompressedTexts& texts);

  const Result& status(std::string_view code);
  const Result& unit(std::string_view text);

  // The text a sender hands the library for a status word or a unit so that status() or
  // unit() on the receiving side, with the same configuration, gives it back: the text itself
  // when it comes back so, else its escape.
  const std::string& sendable_status(const std::string& word);
  const std::string& sendable_unit(const std::string& unit);

  // The notes gathered since the last call: one per text that did not map to a single name.
  std::vector<std::string> take_notes();

 private:
  struct Piece {
    Kind kind = Kind::kUnknown;
    std::string text;
    std::vector<std::string> choices;  // for kAmbiguous
  };
  using Table = std::vector<std::pair<std::string, std::string>>;  // name -> code

  static bool comes_back(const Result& r, const std::string& text);
  Result resolve_status(const std::string& code);
  Result resolve_unit(const std::string& text);
  Piece resolve_piece(std::string_view piece);
  // Whether candidate, as one "/"-piece of a unit, is written as piece.
  bool piece_written_as(const std::string& candidate, std::string_view piece);
  void note(std::string_view what, const std::string& text, const Result& r,
            const std::vector<std::string>& choices);

  Table statuses_, units_;
  std::string empty_name_code_;  // code of the units entry "" (all-digit pieces), if any
  bool has_empty_name_ = false;
  uint32_t precision_;
  CompressedTexts& texts_;
  // Bounds on what senders that invent texts can make this object keep: texts remembered per
  // kind (all forgotten when full), notes given in all, pieces of a unit resolved.
  static constexpr size_t kMaxCachedTexts = 4096;
  static constexpr size_t kMaxNotes = 100;
  static constexpr size_t kMaxUnitPieces = 16;
  std::unordered_map<std::string, Result> status_cache_, unit_cache_;
  std::unordered_map<std::string, std::string> sendable_statuses_, sendable_units_;
  std::vector<std::string> notes_;
  size_t notes_given_ = 0;
};

}  // namespace vextil
