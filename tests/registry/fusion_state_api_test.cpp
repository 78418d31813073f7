// The exported fusion-state calls: request formats, seed rules, apply and receive on one state,
// the output convention, and a sender state and a receiver state exchanging lines.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fusion/byte_text.h"
#include "fusion/random_lines.h"
#include "fusion/round_trip.h"
#include "quorvantelix_vextil.h"
#include "registry/request_bytes.h"

namespace qv {
namespace {

using qv::testing::apply_state;
using qv::testing::apply_request;
using qv::testing::hex_bytes;
using qv::testing::receive_state;
using qv::testing::receive_request;
using qv::testing::seed;
using qv::testing::seed_blob;
using qv::testing::to_hex;
using qv::testing::u8;
using Values = std::vector<std::string>;

// Each 0x01 byte marks the place of one value and {TS} the place of the token: with values x and 1
// and token T it reads d.T|a>x:1|.
const std::string kSig = "d.{TS}|a>\x01:\x01|";

// Gives each test a state of its own. TearDown expects the free to return 1, so a test must not
// free h_ itself.
class FusionStateApi : public ::testing::Test {
 protected:
  void SetUp() override { h_ = qv_fusion_state_create_v1(); }
  void TearDown() override { EXPECT_EQ(qv_fusion_state_free_v1(h_), 1); }

  // Returns the reply body as hex: a kind byte (3F FULL, 7F HEART, AA DIFF), a four-byte
  // big-endian tid, one more byte, a four-byte payload length, then the payload.
  std::string apply_hex(uint32_t aid, uint8_t force, std::string_view sig, const Values& v) {
    const std::string r = apply_state(h_, apply_request(aid, force, sig, v));
    return r == "fail" ? r : to_hex(r);
  }
  // Reads back what is stored: kind 127 (HEART) with an empty body brings no values, so the
  // rebuilt line shows the stored signature and values, or fail when the agent does not know the
  // tid.
  std::string heart(uint32_t aid, uint32_t tid, std::string_view token = "T") {
    return receive_state(h_, receive_request(aid, 127, tid, token, ""));
  }

  uint64_t h_ = 0;
};

TEST_F(FusionStateApi, ApplyGivesFullThenHeartThenForcedFull) {
  EXPECT_EQ(apply_hex(5, 0, kSig, {"a", "b", "c"}), "3F 00 00 00 18 07 00 00 00 00");
  EXPECT_EQ(apply_hex(5, 0, kSig, {"a", "b", "c"}), "7F 00 00 00 18 00 00 00 00 00");
  EXPECT_EQ(apply_hex(5, 2, kSig, {"a", "b", "c"}), "3F 00 00 00 18 04 00 00 00 00");
  // Only b became x, so the payload is three bytes: slot 2 counted from 1, length 1, then 78 for
  // x. The tid stays 24 (hex 18), as the signature is the same.
  EXPECT_EQ(apply_hex(5, 0, kSig, {"a", "x", "c"}), "AA 00 00 00 18 02 00 00 00 03 02 01 78");
}

TEST_F(FusionStateApi, EmptySeedMakesTheAgentStartAtTid1) {
  // Agent 5 with zero records. That still counts as a seed: its first new tid is 1, while the
  // unseeded agent 6 starts at 24.
  EXPECT_EQ(seed(h_, hex_bytes("00 00 00 05 00 00 00 00")), 1);
  EXPECT_EQ(apply_hex(5, 0, kSig, {"a"}), "3F 00 00 00 01 07 00 00 00 00");
  EXPECT_EQ(apply_hex(6, 0, kSig, {"a"}), "3F 00 00 00 18 07 00 00 00 00");
}

TEST_F(FusionStateApi, SeedReplacesOneAgentsWholeSet) {
  ASSERT_EQ(apply_hex(6, 0, kSig, {"six", "6"}).substr(0, 2), "3F");
  ASSERT_EQ(seed(h_, seed_blob(5, {{5, "five.{TS}|\x01|", {"v5"}},
                                   {9, "nine.{TS}|\x01|", {"v9"}}})),
            1);
  EXPECT_EQ(heart(5, 5), "five.T|v5|");
  EXPECT_EQ(heart(5, 9), "nine.T|v9|");
  EXPECT_EQ(apply_hex(5, 0, "nine.{TS}|\x01|", {"v9"}), "7F 00 00 00 09 00 00 00 00 00");
  EXPECT_EQ(apply_hex(5, 0, kSig, {"a", "b"}), "3F 00 00 00 0A 07 00 00 00 00");

  // The largest tid is now 7, so the next new one drops back from 11 to 8, and a signature the
  // agent knew before needs a FULL again.
  ASSERT_EQ(seed(h_, seed_blob(5, {{7, "seven.{TS}|\x01|", {"v7"}}})), 1);
  EXPECT_EQ(heart(5, 5), "fail");
  EXPECT_EQ(heart(5, 9), "fail");
  EXPECT_EQ(heart(5, 7), "seven.T|v7|");
  EXPECT_EQ(apply_hex(5, 0, "five.{TS}|\x01|", {"v5"}), "3F 00 00 00 08 07 00 00 00 00");
  // Agent 6 was never touched.
  EXPECT_EQ(apply_hex(6, 0, kSig, {"six", "6"}), "7F 00 00 00 18 00 00 00 00 00");
}

TEST_F(FusionStateApi, LaterSeedRecordsReplaceEarlierOnesAndTheLargestTidSetsTheCounter) {
  ASSERT_EQ(seed(h_, seed_blob(5, {{9, "a.{TS}|\x01|", {"1"}},
                                   {3, "b.{TS}|\x01|", {"2"}},
                                   {9, "c.{TS}|\x01|", {"3"}}})),
            1);
  EXPECT_EQ(heart(5, 9), "c.T|3|");
  // Signature a still leads to tid 9 although its record was replaced. The value stored there is
  // now 3, so sending 1 gives a DIFF. Fourteen characters cover the kind and the tid.
  EXPECT_EQ(apply_hex(5, 0, "a.{TS}|\x01|", {"1"}).substr(0, 14), "AA 00 00 00 09");
  EXPECT_EQ(apply_hex(5, 0, "new.{TS}|", Values{}).substr(0, 14), "3F 00 00 00 0A");

  ASSERT_EQ(seed(h_, seed_blob(6, {{4294967295u, "z.{TS}|", {}}})), 1);
  EXPECT_EQ(heart(6, 4294967295u), "z.T|");
  // Tid 4294967295 has no successor in 32 bits: the counter stays there instead of wrapping to 0,
  // so a new signature is given the same tid.
  EXPECT_EQ(apply_hex(6, 0, "y.{TS}|", Values{}).substr(0, 14), "3F FF FF FF FF");
}

TEST_F(FusionStateApi, MalformedSeedChangesNothing) {
  const std::string good = seed_blob(5, {{30, kSig, {"x", "1"}}});
  ASSERT_EQ(seed(h_, good), 1);

  // One record with tid 30 and an empty signature, whose value count is 4294967295 while only four
  // bytes follow it.
  std::string huge_count = hex_bytes("00 00 00 05 00 00 00 01 00 00 00 1E 00 00 00 00");
  huge_count += hex_bytes("FF FF FF FF 00 00 00 00");
  struct Case {
    const char* name;
    std::string blob;
  };
  const Case cases[] = {
      {"7 bytes", good.substr(0, 7)},
      {"one byte extra", good + "x"},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"record missing", hex_bytes("00 00 00 05 00 00 00 01")},
      {"signature longer than the blob", hex_bytes("00 00 00 05 00 00 00 01 00 00 00 1E 00 00 01 00 41 42 43 44 45 46 47 48")},
      {"4294967295 values declared", huge_count},
      {"4294967295 records declared", hex_bytes("00 00 00 05 FF FF FF FF") + good.substr(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seed(h_, c.blob), 0);
    // Tid 30 must still answer with the first seed's values after each refused blob: nothing may
    // be replaced before the whole blob has proved valid.
    EXPECT_EQ(heart(5, 30), "d.T|a>x:1|");
  }
}

TEST_F(FusionStateApi, ReceiveAppliesDiffsAndRefusesWhatItCannotRead) {
  ASSERT_EQ(seed(h_, seed_blob(5, {{30, kSig, {"x", "1"}}})), 1);
  EXPECT_EQ(receive_state(h_, receive_request(5, 170, 30, "T1", hex_bytes("02 01 32"))), "d.T1|a>x:2|");
  // Builds on the DIFF before it: slot 1 becomes y, and the 2 just stored in slot 2 is kept.
  EXPECT_EQ(receive_state(h_, receive_request(5, 170, 30, "T2", hex_bytes("01 01 79"))), "d.T2|a>y:2|");
  EXPECT_EQ(receive_state(h_, receive_request(5, 63, 30, "T3", "")), "fail");
  EXPECT_EQ(receive_state(h_, receive_request(5, 127, 31, "T3", "")), "fail");
  EXPECT_EQ(receive_state(h_, receive_request(6, 127, 30, "T3", "")), "fail");
  // Slot 3 does not exist in a two-value record, and the last byte, 09, names a slot with no
  // length after it.
  EXPECT_EQ(receive_state(h_, receive_request(5, 170, 30, "T3", hex_bytes("03 01 61 09"))), "fail");
  EXPECT_EQ(heart(5, 30, "T4"), "d.T4|a>y:2|");  // the refused DIFF stored nothing
}

TEST_F(FusionStateApi, MalformedRequestsFail) {
  ASSERT_EQ(seed(h_, seed_blob(5, {{30, kSig, {"x", "1"}}})), 1);
  const std::string apply_ok = apply_request(5, 0, kSig, Values{"x", "1"});
  const std::string recv_ok = receive_request(5, 127, 30, "T", "");
  ASSERT_EQ(to_hex(apply_state(h_, apply_ok)), "7F 00 00 00 1E 00 00 00 00 00");
  ASSERT_EQ(receive_state(h_, recv_ok), "d.T|a>x:1|");

  struct Case {
    const char* name;
    bool is_apply;
    std::string request;
  };
  // Agent, force byte and signature length take 4 + 1 + 4 = 9 bytes and the signature 13, so the
  // cut at 22 falls just before the value count.
  std::string apply_many = apply_ok.substr(0, 9 + kSig.size()) + hex_bytes("FF FF FF FF");
  const Case cases[] = {
      {"apply, 8 bytes", true, apply_ok.substr(0, 8)},
      {"apply, no value count", true, apply_ok.substr(0, 9 + kSig.size())},
      {"apply, trailing byte", true, apply_ok + "x"},
      {"apply, last value cut", true, apply_ok.substr(0, apply_ok.size() - 1)},
      {"apply, 4294967295 values", true, apply_many},
      {"apply, signature past the end", true, hex_bytes("00 00 00 05 00 00 00 10 00 41")},
      {"receive, 8 bytes", false, recv_ok.substr(0, 8)},
      {"receive, no body", false, recv_ok.substr(0, recv_ok.size() - 4)},
      {"receive, trailing byte", false, recv_ok + "x"},
      {"receive, token past the end", false, hex_bytes("00 00 00 05 7F 00 00 00 1E 00 00 00 09 41")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.is_apply ? apply_state(h_, c.request) : receive_state(h_, c.request), "fail");
  }
}

TEST_F(FusionStateApi, EntryChecksAndUnknownHandles) {
  const std::string req = apply_request(5, 0, kSig, Values{"x", "1"});
  const std::string blob = seed_blob(5, {});
  uint8_t out[64];
  const uint64_t freed = qv_fusion_state_create_v1();
  ASSERT_EQ(qv_fusion_state_free_v1(freed), 1);
  EXPECT_EQ(qv_fusion_state_free_v1(freed), 0);
  EXPECT_EQ(qv_fusion_state_free_v1(0), 0);

  struct Case {
    const char* name;
    uint64_t handle;
    const uint8_t* in;
    size_t len;
  };
  const Case cases[] = {
      {"handle 0", 0, u8(req), req.size()},
      {"NULL input", h_, nullptr, req.size()},
      {"zero length", h_, u8(req), 0},
      {"freed handle", freed, u8(req), req.size()},
      {"never issued", 1, u8(req), req.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv_fusion_state_apply_v1(c.handle, c.in, c.len, out, sizeof out), 0);
    EXPECT_EQ(qv_fusion_state_receive_apply_v1(c.handle, c.in, c.len, out, sizeof out), 0);
    // The cases are built around an apply request, but a seed has its own format. It gets a valid
    // blob, with only the NULL pointer or the zero length carried over.
    const uint8_t* seed_in = c.in == nullptr ? nullptr : u8(blob);
    EXPECT_EQ(qv_fusion_state_seed_v1(c.handle, seed_in, c.len == 0 ? 0 : blob.size()), 0);
  }
}

// The registry changes before the output buffer is looked at.
TEST_F(FusionStateApi, ShortOutputStillChangesTheState) {
  const std::string req = apply_request(5, 0, kSig, Values{"x", "1"});
  // A negative result is the size needed: 10 bytes for a FULL with no payload. The state has
  // stored x and 1 by then, which is why the next call gives a DIFF of 13.
  EXPECT_EQ(qv_fusion_state_apply_v1(h_, u8(req), req.size(), nullptr, 0), -10);
  uint8_t small[9];
  std::memset(small, 0xEE, sizeof small);
  const std::string diff = apply_request(5, 0, kSig, Values{"x", "2"});
  EXPECT_EQ(qv_fusion_state_apply_v1(h_, u8(diff), diff.size(), small, sizeof small), -13);
  EXPECT_EQ(small[0], 0xEE);
  // A HEART shows that the DIFF which did not fit was stored: x and 2 are already the last values.
  EXPECT_EQ(apply_hex(5, 0, kSig, {"x", "2"}), "7F 00 00 00 18 00 00 00 00 00");

  const std::string r = receive_request(5, 170, 24, "T", hex_bytes("01 01 7A"));
  EXPECT_EQ(qv_fusion_state_receive_apply_v1(h_, u8(r), r.size(), nullptr, 0),
            -static_cast<int32_t>(std::string("d.T|a>z:2|").size()));
  EXPECT_EQ(heart(5, 24), "d.T|a>z:2|");
}

// A sender state and a receiver state: a host forwards FULL lines by seeding the receiver with
// the Templates it has learned, HEART and DIFF bodies by receive. Every line comes back exactly.
TEST(FusionStateRoundTrip, ReceiverRebuildsEveryLine) {
  qv::testing::RoundTrip<qv::testing::FusionStateHandles> link(9);
  qv::testing::RandomLines lines(77, 6);
  for (int i = 0; i < 400; ++i) {
    const std::string line = lines.next();
    ASSERT_EQ(link.send(line), line) << "line " << i;
  }
  // Without these two checks the loop could pass on FULL lines alone.
  EXPECT_GT(link.counts().diff, 0);
  EXPECT_GT(link.counts().heart, 0);
}

}  // namespace
}  // namespace qv
