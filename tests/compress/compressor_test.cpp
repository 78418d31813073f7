/*
 * Checks how a config blob becomes a compressor and how its code tables are then used. Blobs made
 * by config_blob, or byte by byte with RecordBuilder where the counts must be wrong, go through
 * parse_compressor_config, which either accepts the whole blob or returns nothing. The tables are
 * then searched directly, and map_code is run through a LineWriter to see the text that reaches a
 * line.
 */
#include "compress/compressor.h"

#include <gtest/gtest.h>

#include <string>

#include "compress/code_table.h"
#include "record_builder.h"
#include "written.h"

namespace qv::compress {
namespace {

using qv::testing::config_blob;
using qv::testing::RecordBuilder;
using qv::testing::written;

TEST(CompressorConfig, AcceptsOrRejectsBlobs) {
  // Precision (4 bytes), flag (1), unit count (4) and status count (4) make 13 bytes. The cut-off
  // cases below end inside or just before one of these fields.
  const std::string minimal = config_blob(4, 1, {}, {});
  struct Case {
    std::string name, blob;
    bool accepted;
    // Compared only for accepted blobs, so rejected cases leave the defaults. The scale is 10 to
    // the power of the precision: 4 gives 10000, and 18 is the highest precision accepted.
    uint64_t scale = 0;
    bool seconds_to_ms = false;
  };
  const Case cases[] = {
      {"minimal 13 bytes", minimal, true, 10000, true},
      {"precision 0, flag byte 7 counts as set", config_blob(0, 7, {}, {}), true, 1, true},
      {"precision 18", config_blob(18, 0, {}, {}), true, 1000000000000000000ull, false},
      {"precision 19", config_blob(19, 0, {}, {}), false},
      {"precision FFFFFFFF", config_blob(0xFFFFFFFFu, 0, {}, {}), false},
      {"empty", "", false},
      {"4 bytes", minimal.substr(0, 4), false},
      {"5 bytes, no unit count", minimal.substr(0, 5), false},
      {"8 bytes, short unit count", minimal.substr(0, 8), false},
      {"12 bytes, no status count", minimal.substr(0, 12), false},
      {"14 bytes, one trailing byte", minimal + '\0', false},
      {"unit count 1 without entries", RecordBuilder().u32(0).u8(0).u32(1).u32(0).bytes(), false},
      {"unit count FFFFFFFF", RecordBuilder().u32(0).u8(0).u32(0xFFFFFFFFu).u32(0).bytes(), false},
      {"name length past the end",
       RecordBuilder().u32(0).u8(0).u32(1).u32(9).raw("kWh").u32(0).bytes(), false},
      {"unit name FF", config_blob(2, 0, {{"\xFF", "x"}}, {}), false},
      {"unit code not UTF-8", config_blob(2, 0, {{"kwh", "\xC3"}}, {}), false},
      {"status word not UTF-8", config_blob(2, 0, {}, {{"ok\xED\xA0\x80", "0"}}), false},
      {"status entry cut short",
       RecordBuilder().u32(0).u8(0).u32(0).u32(1).str("ok").bytes(), false},
      {"entries, empty name and multi-byte text",
       config_blob(2, 0, {{"", "E"}, {"\xC3\xA9t\xC3\xA9", "s"}}, {{"ok", "0"}}), true, 100,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_compressor_config(c.blob);
    // A mismatch must stop the test here, since the lines below dereference the result.
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(parsed->scale, c.scale);
    EXPECT_EQ(parsed->seconds_to_ms, c.seconds_to_ms);
  }
}

TEST(CompressorConfig, LowerCasesKeysAndLaterEntriesReplace) {
  const auto c = parse_compressor_config(
      config_blob(2, 0, {{"KWH", "k"}, {"kWh", "q"}, {"\xC3\x84" "B", "Ab"}},
                  {{"Online", "1"}, {"OK", "0"}, {"kwh", "status"}}));
  ASSERT_TRUE(c.has_value());
  // "KWH" and "kWh" share the key "kwh", so three entries leave two, and the later code "q" wins.
  EXPECT_EQ(c->unit_codes.size(), 2u);
  ASSERT_NE(c->unit_codes.find("kwh"), nullptr);
  EXPECT_EQ(*c->unit_codes.find("kwh"), "q");
  // Only A-Z are lower-cased: the key of "ÄB" is "Äb", which "äb" does not match.
  ASSERT_NE(c->unit_codes.find("\xC3\x84" "b"), nullptr);
  EXPECT_EQ(*c->unit_codes.find("\xC3\x84" "b"), "Ab");  // codes keep their case
  EXPECT_EQ(c->unit_codes.find("\xC3\xA4" "b"), nullptr);
  // The two lists are separate tables.
  EXPECT_EQ(*c->status_codes.find("KWH"), "status");
  EXPECT_EQ(*c->status_codes.find("online"), "1");
  EXPECT_EQ(c->status_codes.find("offline"), nullptr);
}

// Lookup ignores ASCII case, but a miss copies the original text: "DegF" comes out as "DegF", not
// "degf". Spaces count, so "degc " is a miss.
TEST(MapCode, WritesTheCodeOrTheTextAsGiven) {
  CodeTable table;
  table.insert("DegC", "C");
  // An empty key is an ordinary entry, so empty text maps to "E".
  table.insert("", "E");
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"degc", "C"}, {"DEGC", "C"}, {"", "E"}, {"DegF", "DegF"}, {"degc ", "degc "},
      // Longer than any inline key buffer: still found, and a miss is copied whole.
      {std::string_view("DEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCX"),
       std::string_view("DEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCDEGCX")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written([&](LineWriter& w) { map_code(table, c.text, w); }), c.want);
  }
  // The key is stored from upper case and looked up in lower case, so a 100-character name must be
  // folded in full on both sides.
  const std::string long_name(100, 'X');
  table.insert(long_name, "L");
  EXPECT_EQ(written([&](LineWriter& w) { map_code(table, std::string(100, 'x'), w); }), "L");
}

}  // namespace
}  // namespace qv::compress
