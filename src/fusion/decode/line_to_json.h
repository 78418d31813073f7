// line_to_json: the readings of one decoded compact text line as a flat JSON object: "id", "s"
// and "t_raw" from the header, "s<N>_id", "s<N>_s", "s<N>_u", "s<N>_v" per sensor reading, and
// "geohash", "url" and "msg" from the optional pieces. Lenient: parts that do not have the
// expected shape are skipped, so it never fails.
#pragma once

#include <string>
#include <string_view>

#include "codec/compact_json_object.h"

namespace qv::fusion {

// Fills out (cleared first) with the members the line yields. line must be valid UTF-8 (pass
// the empty text for bytes that are not).
//   line    := [prefix ";"] main ["@" message ...]   (everything up to the first ";" is dropped)
//   main    := segments separated by "|" (empty ones are skipped); the first is the header
//   header  := id "." status ["." token ["." ...]]  (token: 6 bytes, unpadded URL-safe Base64)
//   segment := "#" url-text | "&" geohash | id ">" status ["." unit] ":" value
// The message piece ends at the next "@" or at the first "|" after it, whichever comes first.
// Values are Base62 numbers (optional "-") divided by 10000.0; anything unreadable is 0.0.
// The members go into out as one run (CompactJsonObject::add_run), so a member the caller adds
// afterwards must have a key that sorts before "geohash", as "__packet_meta__" and "error" do.
void line_to_json(std::string_view line, codec::CompactJsonObject& out);

// The texts the "#" and "@" pieces decode into; one kept across calls keeps them off the heap.
struct LineToJsonScratch {
  std::string msg, url, url_candidate;
};

// As line_to_json, without clearing out first and with the caller's scratch: the members are
// added after those out holds, whose keys must all sort before "geohash" (adding them in key
// order spares the sort).
void add_line_readings(std::string_view line, codec::CompactJsonObject& out,
                       LineToJsonScratch& scratch);

}  // namespace qv::fusion
