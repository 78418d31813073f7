/*
 * Checks the receiving side of fusion in two stages: read_packet_frame splits a frame into fields
 * and reports its length status and CRC-16, then the decoder turns a HEART or DIFF body into a
 * line. The decoder works on a registry that must first have learned the Template, its signature
 * and last values, from a FULL line. A DIFF changes the stored values before the line is rebuilt
 * and a HEART rebuilds from them as they stand, so the order of calls within a test matters. Many
 * cases therefore check the stored values as well as the line.
 */
#include "fusion/decode/template_decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/crc.h"
#include "codec/packet_frame.h"
#include "fusion/byte_text.h"

namespace qv::fusion {
namespace {

using qv::testing::hex_bytes;
using registry::ValueList;

// A frame of `len` bytes with address count r and zeroes elsewhere.
std::string blank_frame(size_t len, uint8_t r) {
  // Byte 1 holds the address count, which sets how long the header must be. A frame shorter than
  // two bytes has no such byte to write.
  std::string f(len, '\0');
  if (len > 1) f[1] = static_cast<char>(r);
  return f;
}

// The shortest whole frame is 12 + 4r bytes: command, address count, tid, six timestamp bytes,
// CRC-8 and two CRC-16 bytes, plus four bytes for each address. That gives 12 for r 0, 16 for r 1
// and 1032 for r 255. Below 5 bytes the frame is too short whatever the count says.
TEST(ReadPacketFrame, LengthChecks) {
  struct Case {
    const char* name;
    std::string frame;
    FrameReadStatus want;
  };
  const Case cases[] = {
      {"empty", "", FrameReadStatus::kTooShort},
      {"4 bytes", blank_frame(4, 0), FrameReadStatus::kTooShort},
      {"5 bytes, r 0", blank_frame(5, 0), FrameReadStatus::kIncompleteHeader},
      {"11 bytes, r 0", blank_frame(11, 0), FrameReadStatus::kIncompleteHeader},
      {"12 bytes, r 0", blank_frame(12, 0), FrameReadStatus::kOk},
      {"15 bytes, r 1", blank_frame(15, 1), FrameReadStatus::kIncompleteHeader},
      {"16 bytes, r 1", blank_frame(16, 1), FrameReadStatus::kOk},
      {"r 255 needs 1032", blank_frame(1031, 255), FrameReadStatus::kIncompleteHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameRead r = read_packet_frame(c.frame);
    EXPECT_EQ(r.status, c.want);
    // The accepted cases have exactly the minimum length, which leaves no bytes for a body.
    if (r.status == FrameReadStatus::kOk) {
      EXPECT_TRUE(r.frame.body.empty());
    }
  }
}

TEST(ReadPacketFrame, FieldsOfABuiltFrame) {
  // The token is the URL-safe Base64 form of the six timestamp bytes: in "AAAAAABk", B is 1 and k
  // is 36, so the timestamp is 1 * 64 + 36 = 100, the 64 hex in the frame.
  const auto built = codec::build_packet_frame(170, 42, 24, "AAAAAABk", "AB");
  ASSERT_TRUE(built);
  ASSERT_EQ(*built, hex_bytes("AA 01 00 00 00 2A 18 00 00 00 00 00 64 41 42 87 9E 9A"));
  const FrameRead r = read_packet_frame(*built);
  ASSERT_EQ(r.status, FrameReadStatus::kOk);
  const ReceivedFrame& f = r.frame;
  EXPECT_EQ(f.command, 170);
  EXPECT_EQ(f.base_command, 170);
  EXPECT_FALSE(f.secure);
  EXPECT_EQ(f.address_count, 1);
  EXPECT_EQ(f.source_aid, 42u);
  EXPECT_EQ(f.tid, 24);
  EXPECT_EQ(f.timestamp, 100u);
  EXPECT_EQ(f.timestamp_bytes, (std::array<uint8_t, 6>{0, 0, 0, 0, 0, 100}));
  EXPECT_EQ(f.token, "AAAAAABk");
  EXPECT_EQ(f.body, "AB");
  EXPECT_TRUE(f.crc16_ok);

  std::string bad_crc8 = *built;
  bad_crc8[15] = 0;  // the CRC-8 byte is not checked, but the CRC-16 covers it
  EXPECT_FALSE(read_packet_frame(bad_crc8).frame.crc16_ok);
}

TEST(ReadPacketFrame, AddressesCommandsAndTrailer) {
  // r 0: aid 0; the CRC-16 covers the first 10 bytes.
  std::string r0 = hex_bytes("3F 00 07 00 00 00 00 00 C8 00");
  // The checksum is taken before its own two bytes are appended, high byte first, as the reader
  // expects them.
  const uint16_t crc = codec::frame_crc16(r0);
  r0.push_back(static_cast<char>(crc >> 8));
  r0.push_back(static_cast<char>(crc));
  FrameRead r = read_packet_frame(r0);
  ASSERT_EQ(r.status, FrameReadStatus::kOk);
  EXPECT_EQ(r.frame.source_aid, 0u);
  EXPECT_EQ(r.frame.tid, 7);
  EXPECT_EQ(r.frame.token, "AAAAAADI");
  EXPECT_TRUE(r.frame.crc16_ok);

  // r 2: the source is the second address; a wrong CRC-8 with a matching CRC-16 passes.
  std::string r2 = hex_bytes("40 02 00 00 00 01 00 00 00 02 18 00 00 00 00 00 00 5A 33");
  const uint16_t crc2 = codec::frame_crc16(r2);
  r2.push_back(static_cast<char>(crc2 >> 8));
  r2.push_back(static_cast<char>(crc2));
  r = read_packet_frame(r2);
  ASSERT_EQ(r.status, FrameReadStatus::kOk);
  EXPECT_EQ(r.frame.source_aid, 2u);
  EXPECT_EQ(r.frame.body, "Z");
  EXPECT_TRUE(r.frame.crc16_ok);

  struct Case {
    uint8_t command, base;
    bool secure;
  };
  // A secure command is its base command plus one: 64, 128 and 171 give 63, 127 and 170. Command
  // 65 belongs to no such pair and comes back unchanged.
  for (const Case c : {Case{64, 63, true}, Case{63, 63, false}, Case{65, 65, false},
                       Case{128, 127, true}, Case{171, 170, true}}) {
    SCOPED_TRACE(int{c.command});
    // Changing the command makes the stored CRC-16 stale. The fields are still filled in, since a
    // mismatch shows in crc16_ok and not in the status, so the loop leaves crc16_ok out.
    r2[0] = static_cast<char>(c.command);
    r = read_packet_frame(r2);
    EXPECT_EQ(r.frame.base_command, c.base);
    EXPECT_EQ(r.frame.secure, c.secure);
  }
}

// The receiver of agent 7 after learning the FULL line of the worked example (tid 24).
class DecoderTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so every test starts with agent 7 knowing Template 24
  // and nothing left from another test.
  void SetUp() override {
    ASSERT_TRUE(learn_full_line(reg_, 7, 24, "7;7.ON.AAAAAABk|t>ON.C:Z8k|p>OK.hPa:GvVq|"));
  }
  // Turns a refused decode into "fail", so that one string comparison covers both outcomes. A call
  // may change the values stored in reg_, even when it fails.
  std::string decode(uint8_t command, uint32_t tid, std::string_view token,
                     std::string_view body, uint32_t aid = 7) {
    const auto line = decode_fusion_body(reg_, aid, command, tid, token, body);
    return line ? *line : "fail";
  }
  // The agent and its list of last values must exist, as both pointers are followed unchecked. The
  // reference points into the registry and shows later changes.
  const ValueList& last(uint32_t tid, uint32_t aid = 7) {
    return *reg_.find_agent_templates(aid)->find_last_values(tid);
  }
  registry::TemplateRegistry reg_;
};

TEST_F(DecoderTest, WorkedExample) {
  const registry::AgentTemplates& a = *reg_.find_agent_templates(7);
  EXPECT_EQ(*a.find_signature(24), "7.ON.{TS}|t>\x01:\x01|p>\x01:\x01|");
  EXPECT_EQ(last(24), (ValueList{"ON.C", "Z8k", "OK.hPa", "GvVq"}));
  EXPECT_EQ(a.next_tid(), 25u);
  // The mask 08 has bit 3 set, so slot 3 changes; 04 is the length of the new value and 47 76 58
  // 32 spells "GvX2". The HEARTs that follow carry no values and show that the change was stored.
  EXPECT_EQ(decode(170, 24, "AAAAAADI", hex_bytes("08 04 47 76 58 32")),
            "7.ON.AAAAAADI|t>ON.C:Z8k|p>OK.hPa:GvX2|");
  EXPECT_EQ(decode(127, 24, "AAAAAAEs", ""), "7.ON.AAAAAAEs|t>ON.C:Z8k|p>OK.hPa:GvX2|");
  EXPECT_EQ(decode(127, 24, "AAAAAAEs", "ignored"), "7.ON.AAAAAAEs|t>ON.C:Z8k|p>OK.hPa:GvX2|");
}

// The line lacks the "7;" that SetUp's line has, yet gives the same signature and values. Learning
// tid 30 also moves the next free tid to 31, past the unused 25 to 29.
TEST_F(DecoderTest, LearningSkipsTheAgentPrefixAndNeedsADecomposableUtf8Text) {
  ASSERT_TRUE(learn_full_line(reg_, 7, 30, "7.ON.AAAAAABk|t>ON.C:Z8k|p>OK.hPa:GvVq|"));
  const registry::AgentTemplates& a = *reg_.find_agent_templates(7);
  EXPECT_EQ(*a.find_signature(30), *a.find_signature(24));
  EXPECT_EQ(last(30), last(24));
  EXPECT_EQ(a.next_tid(), 31u);

  // A body that is not valid UTF-8 becomes an empty text, which does not decompose, so learning
  // refuses it without a check of its own.
  EXPECT_EQ(full_body_text("a.b|\xff"), "");
  EXPECT_EQ(full_body_text("a.b|s>x:1|"), "a.b|s>x:1|");
  EXPECT_FALSE(learn_full_line(reg_, 8, 24, full_body_text("a.b|\xff")));
  EXPECT_FALSE(learn_full_line(reg_, 8, 24, "ab|"));
  EXPECT_EQ(reg_.find_agent_templates(8), nullptr);  // nothing learned, no agent created
}

// The decoder takes base commands, so the secure HEART 128 is refused here although 127 would
// work; read_packet_frame does that mapping. The body would set slot 0 to "x", so "ON.C" still
// being there afterwards shows that no refused call touched the values. The agent count shows that
// asking for agent 8 did not create it.
TEST_F(DecoderTest, MissingTemplateOrOtherCommandFails) {
  struct Case {
    const char* name;
    uint32_t aid;
    uint8_t command;
    uint32_t tid;
  };
  const Case cases[] = {
      {"unknown aid, HEART", 8, 127, 24}, {"unknown tid, HEART", 7, 127, 25},
      {"unknown tid, DIFF", 7, 170, 25},  {"FULL command", 7, 63, 24},
      {"secure HEART", 7, 128, 24},       {"other command", 7, 0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.command, c.tid, "AAAAAADI", hex_bytes("01 01 78"), c.aid), "fail");
  }
  EXPECT_EQ(reg_.agent_count(), 1u);
  EXPECT_EQ(last(24)[0], "ON.C");

  // A signature without a last-values list is not usable yet.
  reg_.get_agent_templates(7).add_template("x.{TS}|");
  EXPECT_EQ(decode(127, 25, "T", ""), "fail");
}

// DIFF bodies against the 4-slot Template; values before each case: ON.C Z8k OK.hPa GvVq.
TEST_F(DecoderTest, DiffBodies) {
  struct Case {
    const char* name;
    const char* body;
    ValueList want;  // the last values after the call; a failing call leaves them as they were
    bool ok;
  };
  // Four slots need one mask byte, lowest bit for slot 0, followed by a length byte and the value
  // for each set bit. In "03 01 61 05 62" slot 0 reads as "a", but slot 1 asks for five bytes and
  // finds one. The whole body is then refused and slot 0 keeps "ON.C", so a body must be checked
  // to its end before any value is stored.
  const ValueList before = {"ON.C", "Z8k", "OK.hPa", "GvVq"};
  const Case cases[] = {
      {"no bit set", "00", before, true},
      {"bits above count are ignored", "F0", before, true},
      {"all four slots", "FF 01 61 01 62 01 63 01 64", {"a", "b", "c", "d"}, true},
      {"trailing bytes ignored", "02 01 79 EE EE", {"ON.C", "y", "OK.hPa", "GvVq"}, true},
      {"a length-0 value empties the slot", "04 00", {"ON.C", "Z8k", "", "GvVq"}, true},
      {"shorter than its mask", "", before, false},
      {"length byte missing", "03 01 61", before, false},
      {"value runs past the end", "03 01 61 05 62", before, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the values back, since a successful case changes them and the next one expects to start
    // from the original four.
    reg_.get_agent_templates(7).set_last_values(24, before);
    const std::string line = decode(170, 24, "AAAAAADI", hex_bytes(c.body));
    EXPECT_EQ(line != "fail", c.ok);
    EXPECT_EQ(last(24), c.want);
  }
}

TEST_F(DecoderTest, SlotlessTemplateIgnoresAnyDiffBody) {
  ASSERT_TRUE(learn_full_line(reg_, 7, 40, "d.1.AAAAAABk|&const|"));
  EXPECT_EQ(last(40).size(), 0u);
  // With no slots there is no mask to read, so even an empty body is long enough and the bytes of
  // the other one are all surplus.
  for (const char* body : {"", "FF 01 02"}) {
    EXPECT_EQ(decode(170, 40, "AAAAAADI", hex_bytes(body)), "d.1.AAAAAADI|&const|");
  }
}

// What the encoder sends for Templates of more than 128 slots is read: a 16-byte mask, slots 128
// and up keep their values.
TEST_F(DecoderTest, TemplateOfMoreThan128SlotsAcceptsDiff) {
  std::string sig = "big.{TS}|";
  ValueList values;
  for (int i = 0; i < 129; ++i) {
    sig += "\x01,";
    values.push_back("v" + std::to_string(i));
  }
  reg_.get_agent_templates(7).learn_template(50, sig, values);
  // Slots 0 and 127 changed, in ascending order: slot 0 becomes "y", slot 127 "x".
  const std::string body = hex_bytes("80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01") +
                           "\x01y" + "\x01x";
  const std::string line = decode(170, 50, "T", body);
  ASSERT_NE(line, "fail");
  EXPECT_EQ(last(50)[0], "y");
  EXPECT_EQ(last(50)[127], "x");
  EXPECT_EQ(last(50)[128], "v128");
  EXPECT_EQ(line.substr(0, 13), "big.T|y,v1,v2");
  EXPECT_EQ(line.substr(line.size() - 7), "x,v128,");
  EXPECT_NE(decode(127, 50, "T", ""), "fail");
}

// Inserted text is not searched again, so a 0x01 or {TS} inside a value or token stays as it is.
// The first {TS} takes the token and a later one is plain text. Placeholders left over once the
// values run out are kept, but a value without a placeholder, or a signature without {TS}, refuses
// the rebuild.
TEST_F(DecoderTest, RebuildSplicesInOnePass) {
  struct Case {
    const char* name;
    std::string sig;
    ValueList values;
    std::string token;
    std::string want;  // "fail" for a refused rebuild
  };
  const Case cases[] = {
      {"value holding 0x01", "a.{TS}|s>\x01:\x01|", {"x\x01y", "2"}, "T", "a.T|s>x\x01y:2|"},
      {"token holding 0x01", "a.{TS}|s>\x01:\x01|", {"1", "2"}, "T\x01", "a.T\x01|s>1:2|"},
      {"token holding {TS}", "a.{TS}|{TS}\x01|", {"1"}, "{TS}", "a.{TS}|{TS}1|"},
      {"slot before the timestamp", "\x01.{TS}|\x01|", {"h", "v"}, "T", "h.T|v|"},
      {"surplus 0x01 stays", "a.{TS}|\x01\x01|", {"1"}, "T", "a.T|1\x01|"},
      {"too few 0x01", "a.{TS}|\x01|", {"1", "2"}, "T", "fail"},
      {"no {TS}", "a.TS|\x01|", {"1"}, "T", "fail"},
  };
  // Each case learns its Template under a tid of its own, 60 to 66, so none replaces another's.
  uint32_t tid = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.get_agent_templates(7).learn_template(tid, c.sig, c.values);
    EXPECT_EQ(decode(127, tid, c.token, ""), c.want);
    ++tid;
  }
}

// The body is well formed: slot 0, three bytes, "new". It is stored first, and then the rebuild
// fails because the signature has no {TS}. This differs from a malformed body, which leaves the
// old values in place, so a caller cannot take a failure to mean that nothing changed.
TEST_F(DecoderTest, FailedRebuildKeepsTheAppliedDiff) {
  reg_.get_agent_templates(7).learn_template(70, "no timestamp|\x01|", {"old"});
  EXPECT_EQ(decode(170, 70, "T", hex_bytes("01 03 6E 65 77")), "fail");
  EXPECT_EQ(last(70), ValueList{"new"});
}

}  // namespace
}  // namespace qv::fusion
