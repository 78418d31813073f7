/*
 * Checks the split of a compact line into a token, a signature and slots. The token gives way to
 * {TS} in the signature, and each slot to the byte 0x01, so lines that differ only in those parts
 * share a signature. The syntax tests call decompose_compact_text directly. The others go through
 * the C export, which packs the same result into one buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/line_decomposer.h"
#include "quorvantelix_vextil.h"

namespace {

using qv::compress::decompose_compact_text;
using qv::compress::DecomposedLine;

struct Case {
  const char* name;
  std::string line;
  bool ok;
  std::string token;
  std::string signature;
  std::vector<std::string> slots;
};

// Text up to the first ';' is dropped before the first '|' is looked for, so "a.b|;c" leaves "c"
// and fails. The header splits at its last '.'. A later piece splits at its first '>' and then at
// the last ':' after it: "s>x:y:1" gives "x:y" and "1". A piece without both stays in the
// signature as it is.
TEST(Decompose, SyntaxTable) {
  const Case cases[] = {
      {"header only", "a.b|", true, "b", "a.{TS}|", {}},
      {"last dot splits", "a.b.c|", true, "c", "a.b.{TS}|", {}},
      {"no dot", "ab|", false, "", "", {}},
      {"no bar", "a.b", false, "", "", {}},
      {"only first semicolon skipped", "x;y;a.b|", true, "b", "y;a.{TS}|", {}},
      {"empty pieces ignored", "a.b||s>x:1|", true, "b", "a.{TS}|s>\x01:\x01|", {"x", "1"}},
      {"last colon", "a.b|s>x:y:1", true, "b", "a.{TS}|s>\x01:\x01|", {"x:y", "1"}},
      {"first gt", "a.b|s>x>y:1", true, "b", "a.{TS}|s>\x01:\x01|", {"x>y", "1"}},
      {"constant no gt", "a.b|noseparator", true, "b", "a.{TS}|noseparator|", {}},
      {"constant no colon", "a.b|s>novalue", true, "b", "a.{TS}|s>novalue|", {}},
      {"colon only before gt", "a.b|x:y>z", true, "b", "a.{TS}|x:y>z|", {}},
      {"empty token", "a.|s>x:1", true, "", "a.{TS}|s>\x01:\x01|", {"x", "1"}},
      {"empty slots", "a.b|>:|", true, "b", "a.{TS}|>\x01:\x01|", {"", ""}},
      {"semicolon then no bar", "a.b|;c", false, "", "", {}},
      {"empty", "", false, "", "", {}},
  };
  // Shared by all rows, so anything left from an earlier line would break a later comparison.
  DecomposedLine d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(decompose_compact_text(c.line, d), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.token, c.token);
    EXPECT_EQ(d.signature, c.signature);
    EXPECT_EQ(std::vector<std::string>(d.slots.begin(), d.slots.end()), c.slots);
  }
}

TEST(Decompose, WorkedExampleRecord) {
  const std::string line = "7;dev42.1.AYvP5Wn0|t1>0.C:BQ|e1>0.1,kW:D1m|";
  std::string want;
  // Big-endian lengths of the token (8) and signature (27), then the slot count (4). The explicit
  // size 12 is needed because the literal contains zero bytes.
  want += std::string("\0\0\0\x08\0\0\0\x1B\0\0\0\x04", 12);
  want += "AYvP5Wn0";
  want += "dev42.1.{TS}|t1>\x01:\x01|e1>\x01:\x01|";
  want += std::string("\0\0\0\x03", 4) + "0.C" + std::string("\0\0\0\x02", 4) + "BQ";
  want += std::string("\0\0\0\x06", 4) + "0.1,kW" + std::string("\0\0\0\x03", 4) + "D1m";
  // 12 + 8 + 27 bytes, then four slots with a 4-byte length each: 7 + 6 + 10 + 7, which makes 77.
  ASSERT_EQ(want.size(), 77u);

  const auto* in = reinterpret_cast<const uint8_t*>(line.data());
  EXPECT_EQ(qv_auto_decompose_input(in, line.size(), nullptr, 0), -77);
  std::vector<uint8_t> out(77, 0xEE);
  // One byte too few reports the needed size again and writes nothing.
  EXPECT_EQ(qv_auto_decompose_input(in, line.size(), out.data(), 76), -77);
  EXPECT_EQ(out[0], 0xEE);
  ASSERT_EQ(qv_auto_decompose_input(in, line.size(), out.data(), 77), 77);
  EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

TEST(Decompose, ExportRejectsBadInput) {
  uint8_t out[64];
  // The bad sequence sits inside a slot of an otherwise well-formed line, so only the UTF-8 check
  // can refuse it.
  const std::string bad_utf8 = "a.b|s>\xC3(:1|";
  const std::string no_bar = "a.b";
  EXPECT_EQ(qv_auto_decompose_input(reinterpret_cast<const uint8_t*>(bad_utf8.data()),
                                    bad_utf8.size(), out, sizeof out), 0);
  EXPECT_EQ(qv_auto_decompose_input(reinterpret_cast<const uint8_t*>(no_bar.data()), no_bar.size(),
                                    out, sizeof out), 0);
  EXPECT_EQ(qv_auto_decompose_input(nullptr, 5, out, sizeof out), 0);
  EXPECT_EQ(qv_auto_decompose_input(out, 0, out, sizeof out), 0);
}

TEST(Decompose, ManySlotsSpillAndReuse) {
  std::string line = "d.1.AAAAAAAA|";
  for (int i = 0; i < 40; ++i) line += "s" + std::to_string(i) + ">0.u:" + std::to_string(i) + "|";
  DecomposedLine d;
  ASSERT_TRUE(decompose_compact_text(line, d));
  // Each of the 40 sensors gives two slots, so the last one, at index 79, is the value of sensor
  // 39.
  ASSERT_EQ(d.slots.size(), 80u);
  EXPECT_EQ(d.slots[79], "39");
  ASSERT_TRUE(decompose_compact_text("a.b|s>x:1", d));  // reused: earlier slots gone
  EXPECT_EQ(d.slots.size(), 2u);
}

}  // namespace
