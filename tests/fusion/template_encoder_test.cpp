/*
 * Feeds sequences of lines to encode_fusion_body and checks the bytes that come out: a FULL body
 * (command 3F), a HEART (7F) for an exact repeat, or a DIFF (AA) carrying a change mask and the
 * changed values. The fixture's registry is the shared state: a successful call leaves its values
 * there, and the next line of the same agent and signature is compared with them. The order of
 * calls therefore matters, and several tests make a first call only to put a template in place.
 */
#include "fusion/encode/template_encoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fusion/byte_text.h"

namespace qv::fusion {
namespace {

using qv::testing::hex_bytes;
using qv::testing::to_hex;
using registry::ValueList;

std::vector<std::string> slots(size_t n, const std::string& v = "v") {
  return std::vector<std::string>(n, v);
}

class EncoderTest : public ::testing::Test {
 protected:
  // The body as spaced hex, or "fail".
  std::string encode(uint32_t aid, bool force, std::string_view sig,
                     const std::vector<std::string>& values) {
    const auto body =
        encode_fusion_body(reg_, aid, force, sig, std::span<const std::string>(values));
    return body ? to_hex(body->bytes) : "fail";
  }
  // Dereferences both lookups unchecked, so the agent and tid must already have stored values. The
  // reference points into the registry; copy it to keep values across another encode.
  const ValueList& last(uint32_t aid, uint32_t tid) {
    return *reg_.find_agent_templates(aid)->find_last_values(tid);
  }
  registry::TemplateRegistry reg_;
};

TEST_F(EncoderTest, NewLineThenRepeatThenOneChange) {
  // A body is one command byte, the tid in four bytes, one flags byte, the payload length in four
  // bytes, then the payload. Both integers are big-endian, so tid 24 reads 00 00 00 18.
  EXPECT_EQ(encode(5, false, "s", {"a", "b", "c"}), "3F 00 00 00 18 07 00 00 00 00");
  EXPECT_EQ(encode(5, false, "s", {"a", "b", "c"}), "7F 00 00 00 18 00 00 00 00 00");
  // Only slot 2 changed: mask 04 (bit 2), then length 01 and 7A for "z", which makes a payload of
  // 3 bytes.
  EXPECT_EQ(encode(5, false, "s", {"a", "b", "z"}), "AA 00 00 00 18 02 00 00 00 03 04 01 7A");
  EXPECT_EQ(last(5, 24), (ValueList{"a", "b", "z"}));
}

TEST_F(EncoderTest, TidsAre24And25PerAgent) {
  // Five bytes as spaced hex take 5 * 2 + 4 = 14 characters, so the comparison stops after the
  // tid.
  EXPECT_EQ(encode(1, false, "s1", {"a"}).substr(0, 14), "3F 00 00 00 18");
  EXPECT_EQ(encode(1, false, "s2", {"a"}).substr(0, 14), "3F 00 00 00 19");
  EXPECT_EQ(encode(2, false, "s1", {"a"}).substr(0, 14), "3F 00 00 00 18");
  EXPECT_EQ(encode(1, false, "s1", {"a"}).substr(0, 14), "7F 00 00 00 18");
}

// The flags of every decision, each case on a Template prepared by `setup` (tid 24).
TEST_F(EncoderTest, FlagsOfEachDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // the known Template's values; empty and !known: none
    bool known;
    bool force;
    std::vector<std::string> line;
    const char* want;
  };
  // In these rows flag 01 goes with a new signature, 02 with values that differ from the stored
  // ones, and 04 with a FULL body. A new line with slots thus gives 07, a forced repeat 04, and a
  // plain DIFF 02. A changed slot count cannot be sent as a DIFF and gives 06.
  const Case cases[] = {
      {"new with slots", {}, false, false, {"a"}, "3F 00 00 00 18 07 00 00 00 00"},
      {"new without slots travels FULL", {}, false, false, {}, "3F 00 00 00 18 05 00 00 00 00"},
      {"new without slots, forced", {}, false, true, {}, "3F 00 00 00 18 05 00 00 00 00"},
      {"forced, values equal", {"a", "b"}, true, true, {"a", "b"}, "3F 00 00 00 18 04 00 00 00 00"},
      {"forced, one differs", {"a", "b"}, true, true, {"a", "c"}, "3F 00 00 00 18 06 00 00 00 00"},
      {"slot count differs", {"a", "b"}, true, false, {"a"}, "3F 00 00 00 18 06 00 00 00 00"},
      {"known without slots", {}, true, false, {}, "7F 00 00 00 18 00 00 00 00 00"},
      {"a value becomes empty", {"a"}, true, false, {""}, "AA 00 00 00 18 02 00 00 00 02 01 00"},
      {"an empty value gets bytes", {""}, true, false, {"xy"},
       "AA 00 00 00 18 02 00 00 00 04 01 02 78 79"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set makes the signature unknown again and restarts the tids, so each row meets tid
    // 24.
    reg_.install_agent_templates(1, registry::AgentTemplates());
    if (c.known) {
      ASSERT_EQ(encode(1, true, "sig", c.setup).substr(0, 5), "3F 00");
    }
    EXPECT_EQ(encode(1, c.force, "sig", c.line), c.want);
    EXPECT_EQ(last(1, 24), ValueList(c.line.begin(), c.line.end()));
  }
}

TEST_F(EncoderTest, TenSlotMaskExample) {
  std::vector<std::string> v = slots(10, "q");
  encode(3, false, "ten", v);
  v[1] = "x";
  v[9] = "ab";
  // Slots 1 and 9 give the mask 0x0202, high byte first. The payload is 2 mask bytes, 2 bytes for
  // "x" and 3 for "ab", 7 in all.
  EXPECT_EQ(encode(3, false, "ten", v), "AA 00 00 00 18 02 00 00 00 07 02 02 01 78 02 61 62");
}

TEST_F(EncoderTest, MaskKeepsCeilCountOver8BytesUpTo16) {
  struct Case {
    size_t count;
    size_t changed;
    const char* want_mask;
  };
  // Slot i is bit i counted from the low end of the last mask byte, so slot 8 of 9 gives 01 00.
  // For 129 slots the ceiling would be 17 bytes, but the mask stops at 16: slot 127 takes the top
  // bit and slot 128 has none.
  const Case cases[] = {
      {1, 0, "01"},
      {8, 7, "80"},
      {9, 0, "00 01"},
      {9, 8, "01 00"},
      {16, 15, "80 00"},
      {17, 16, "01 00 00"},
      {121, 0, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {129, 127, "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // A signature of its own gives each count a new template, so the first encode stores the base
    // values and the second is a DIFF.
    const std::string sig = "mask" + std::to_string(c.count);
    std::vector<std::string> v = slots(c.count);
    encode(4, false, sig, v);
    v[c.changed] = "w";
    const auto body = encode_fusion_body(reg_, 4, false, sig, std::span<const std::string>(v));
    ASSERT_TRUE(body);
    const std::string mask = hex_bytes(c.want_mask);
    EXPECT_EQ(to_hex(body->payload()), to_hex(mask + "\x01w"));
  }
}

// A refused DIFF stores nothing: the slots before the refused one keep their old values, so the
// next line still reports them as changed.
TEST_F(EncoderTest, RefusedDiffLeavesLastValuesUntouched) {
  struct Case {
    const char* name;
    size_t count;
    size_t bad_slot;
    std::string bad_value;
  };
  const Case cases[] = {
      {"slot 128 of 129", 129, 128, "w"},
      {"a 256-byte value", 4, 3, std::string(256, 'L')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig = c.name;
    std::vector<std::string> v = slots(c.count);
    encode(6, false, sig, v);
    // Taken as a copy, not a reference, so that a wrongly stored value would show up in the
    // comparison below.
    const ValueList before = last(6, *reg_.find_agent_templates(6)->find_tid(sig));
    v[0] = "changed";
    v[c.bad_slot] = c.bad_value;
    EXPECT_EQ(encode(6, false, sig, v), "fail");
    const uint32_t tid = *reg_.find_agent_templates(6)->find_tid(sig);
    EXPECT_EQ(last(6, tid), before);

    v[c.bad_slot] = before[c.bad_slot];  // without the bad slot the change of slot 0 is sent
    const auto body = encode_fusion_body(reg_, 6, false, sig, std::span<const std::string>(v));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->command(), 170);
    // Skips the mask, 16 bytes for 129 slots and 1 for 4. The literal is split because the "c" of
    // "changed" is a hex digit and would otherwise be read as part of the \x07 escape.
    EXPECT_EQ(body->payload().substr(change_mask_size(c.count)), "\x07" "changed");

    v[c.bad_slot] = c.bad_value;  // forcing FULL is how such a line is sent
    EXPECT_EQ(encode(6, true, sig, v).substr(0, 2), "3F");
    EXPECT_EQ(last(6, tid), ValueList(v.begin(), v.end()));
  }
}

TEST_F(EncoderTest, ValueOf255BytesIsSentWithLengthFF) {
  std::vector<std::string> v = {"a", "b"};
  encode(2, false, "s", v);
  v[1] = std::string(255, 'z');
  const auto body = encode_fusion_body(reg_, 2, false, "s", std::span<const std::string>(v));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->payload().size(), 1u + 1u + 255u);
  EXPECT_EQ(to_hex(body->payload().substr(0, 2)), "02 FF");
  EXPECT_EQ(body->payload().substr(2), v[1]);
}

// After the tid counter stopped, a new signature shares the last tid; it still travels FULL,
// even when its values equal those stored under that tid.
TEST_F(EncoderTest, NewSignatureOnSaturatedTidTravelsFull) {
  reg_.install_agent_templates(9, registry::AgentTemplates(registry::kLastTid));
  EXPECT_EQ(encode(9, false, "first", {"a"}), "3F FF FF FF FF 07 00 00 00 00");
  // 05 instead of 07: the signature is new, but "a" equals the value "first" left under the shared
  // tid, so the 02 flag stays clear.
  EXPECT_EQ(encode(9, false, "second", {"a"}), "3F FF FF FF FF 05 00 00 00 00");
  EXPECT_EQ(encode(9, false, "first", {"a"}), "7F FF FF FF FF 00 00 00 00 00");
}

// Values as views and as owned strings run the same algorithm.
TEST_F(EncoderTest, ViewAndOwnedFormsAgree) {
  // Each form needs its own registry; with a shared one, the second call would always see a repeat
  // of the first.
  registry::TemplateRegistry owned_reg;
  const std::vector<std::vector<std::string>> lines = {
      {"a", "b"}, {"a", "b"}, {"a", "c"}, {"x"}, {"x"}, {"", "y"}, {"z", "y"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string_view> views(lines[i].begin(), lines[i].end());
    const auto a = encode_fusion_body(reg_, 1, i == 4, "sig",
                                      std::span<const std::string_view>(views));
    const auto b = encode_fusion_body(owned_reg, 1, i == 4, "sig",
                                      std::span<const std::string>(lines[i]));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(to_hex(a->bytes), to_hex(b->bytes));
    EXPECT_EQ(a->tid(), b->tid());
    EXPECT_EQ(a->flags(), b->flags());
  }
}

}  // namespace
}  // namespace qv::fusion
