// The JSON sending call through the exported interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "codec/packet_frame.h"
#include "json_calls.h"

namespace {

using qv::test::fresh_id;
using qv::test::json_quoted;
using qv::test::run;

// The cache is process-wide: every test takes its contexts (and, on context 1, its agents) from
// fresh_id().
std::string request(uint64_t ctx, std::string_view line, std::string_view extra = {}) {
  // `extra` is pasted in unchanged after raw_input, so it must bring its own leading comma, as in
  // `,"src_aid":9`.
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_quoted(line) +
         std::string(extra) + "}";
}

// Needs at least one byte, which run() provides even on failure: "<rc=0>" starts with '<' (60) and
// an error object with '{' (123), so neither can pass for the command bytes 63, 127 or 170
// expected here.
uint8_t command(const std::string& frame) { return static_cast<uint8_t>(frame[0]); }
// Strips 13 bytes in front and 3 behind. The frame must have at least 16 bytes: below 13 substr
// throws, and from 13 to 15 the length wraps around. Callers therefore check the command byte or
// the size first.
std::string body(const std::string& frame) { return frame.substr(13, frame.size() - 16); }
uint32_t aid(const std::string& frame) {
  return static_cast<uint32_t>(qv::codec::parse_header_min(frame)->last_address);
}

// The calls depend on their order: the first makes the line known, the same line again needs just
// a heart frame, and a changed value then travels as a difference.
TEST(FusionRun, FullThenHeartThenDiffOnContextOne) {
  // Context 1 is shared by every request without ctx_id: this test's agent is its own.
  const uint32_t agent = static_cast<uint32_t>(fresh_id());
  const std::string prefix = std::to_string(agent) + ";";
  const std::string line = prefix + "dev.1.AAAAAABk|t>ON.C:Z8k|";
  const std::string only_raw = "{\"raw_input\":" + json_quoted(line) + "}";
  const std::string full = run(only_raw);
  ASSERT_EQ(command(full), 63);
  EXPECT_EQ(body(full), line);
  EXPECT_EQ(aid(full), agent);
  EXPECT_EQ(qv::codec::parse_header_min(full)->tid, 24u);
  EXPECT_EQ(qv::codec::parse_header_min(full)->timestamp, 100u);

  const std::string heart = run("{\"ctx_id\":0,\"raw_input\":" + json_quoted(line) + "}");  // 0 is 1
  EXPECT_EQ(command(heart), 127);
  EXPECT_EQ(heart.size(), 16u);

  const std::string diff = run(request(1, prefix + "dev.1.AAAAAADI|t>ON.C:Z9k|"));
  ASSERT_EQ(command(diff), 170);
  EXPECT_EQ(body(diff), std::string("\x02\x03Z9k", 5));  // mask bit 1, then the value
  EXPECT_EQ(qv::codec::parse_header_min(diff)->timestamp, 200u);
}

TEST(FusionRun, ForcedFullAndAgentPrefix) {
  const std::string line = " +42 ;d.1.AAAAAAAA|s>a:1|";
  const uint64_t ctx = fresh_id();
  // From the second pass on, this unchanged line would get a heart frame by default, so 63 shows
  // that the strategy was recognised whatever its letter case.
  for (const char* strategy : {"FULL", "full_packet", "Full_Packet"}) {
    SCOPED_TRACE(strategy);
    const std::string f = run(request(ctx, line, std::string(",\"strategy\":\"") + strategy + "\""));
    ASSERT_EQ(command(f), 63);
    EXPECT_EQ(body(f), line);  // the line exactly as received, prefix included
    EXPECT_EQ(aid(f), 42u);
  }
  // The leading space makes the strategy unknown. That is no error: the usual choice applies, and
  // a repeated line gives a heart frame.
  EXPECT_EQ(command(run(request(ctx, line, ",\"strategy\":\" full\""))), 127);
  // An explicit src_aid overrides the 42 of the prefix; null counts as absent.
  EXPECT_EQ(aid(run(request(ctx, line, ",\"src_aid\":9"))), 9u);
  EXPECT_EQ(aid(run(request(ctx, line, ",\"src_aid\":null"))), 42u);
}

TEST(FusionRun, AgentIdFromThePrefix) {
  struct Case {
    const char* prefix;
    uint32_t aid;
  };
  // The limit is on the value, not the digit count: the eleven digits of 00000000042 pass, while
  // 4294967296, one past the largest id, gives 0. Unicode spaces are trimmed too: the bytes around
  // the 7 are U+3000 and U+00A0. That literal is split because "\x807" would be read as one hex
  // escape.
  const Case cases[] = {{"42", 42},         {" 42 ", 42}, {"+42", 42},    {"-42", 0},
                        {"4294967296", 0},  {"+", 0},     {"", 0},        {"4294967295", 4294967295u},
                        {"\xE3\x80\x80" "7\xC2\xA0", 7},  {"4 2", 0},
                        {"0042", 42},       {"00000000042", 42},            {"9999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string f = run(request(fresh_id(), std::string(c.prefix) + ";d.1.AAAAAAAA|"));
    ASSERT_EQ(command(f), 63);
    EXPECT_EQ(aid(f), c.aid);
  }
  EXPECT_EQ(aid(run(request(fresh_id(), "d.1.AAAAAAAA|"))), 0u);  // no prefix: the whole line, not a number
}

TEST(FusionRun, RequestReadingRules) {
  const std::string line = "d.1.AAAAAAAA|s>a:1|";
  const std::string L = json_quoted(line);
  // A valid request is the first of its context ("CTX" is replaced by a fresh id): a FULL frame.
  struct Case {
    std::string req;
    bool valid;
  };
  // The array form passes with two and with five elements and fails with one and with six. In an
  // object, null is refused for ctx_id, strategy and raw_input, unlike src_aid in the test above.
  const Case cases[] = {
      {"[CTX," + L + "]", true},
      {"[\"7\"," + L + "]", false},
      {"[5]", false},
      {"[CTX," + L + ",\"\",null,null]", true},
      {"[5," + L + ",\"\",null,null,1]", false},
      {"{\"raw_input\":" + L + ",\"src_aid\":4294967296}", false},
      {"{\"raw_input\":" + L + ",\"src_aid\":-1}", false},
      {"{\"raw_input\":" + L + ",\"src_aid\":1.0}", false},
      {"{\"raw_input\":" + L + ",\"ctx_id\":null}", false},
      {"{\"raw_input\":" + L + ",\"strategy\":null}", false},
      {"{\"raw_input\":" + L + ",\"ctx_id\":1e2}", false},
      {"{\"raw_input\":" + L + ",\"raw_input\":" + L + "}", false},
      {"{\"raw_input\":" + L + ",\"x\":[1,{\"a\":[null]}],\"ctx_id\":CTX}", true},
      {"{\"Raw_input\":" + L + "}", false},
      {"{\"raw_input\":" + L + "} x", false},
      {"{\"ctx_id\":CTX,\"raw_input\":" + L + "}\n\t ", true},
      {"{\"raw_input\":" + L + ",\"registry_root\":5}", false},
      {"{\"raw_input\":null}", false},
      {"\"" + L + "\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req);
    std::string req = c.req;
    // Every valid row contains CTX; the rows without it must be rejected, so they need no context
    // of their own.
    if (const size_t at = req.find("CTX"); at != std::string::npos) {
      req.replace(at, 3, std::to_string(fresh_id()));
    }
    const std::string r = run(req);
    if (c.valid) {
      ASSERT_EQ(r.size(), 16 + line.size()) << r;
      EXPECT_EQ(command(r), 63);
      EXPECT_EQ(body(r), line);
    } else {
      EXPECT_EQ(r, R"({"error":"invalid_json"})");
    }
  }
}

TEST(FusionRun, ErrorTextsAndSizes) {
  const std::string bad = "{]";
  uint8_t out[64];
  std::fill(std::begin(out), std::end(out), 0xEE);
  const auto* in = reinterpret_cast<const uint8_t*>(bad.data());
  // The error text is 24 bytes long. With room for 23 the call returns -24 and the 0xEE fill shows
  // that the first byte was not written; exactly 24 is enough, so no terminator is counted.
  EXPECT_EQ(qv_fusion_run_json_v1(in, bad.size(), out, 23), -24);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(qv_fusion_run_json_v1(in, bad.size(), out, 24), 24);
  EXPECT_EQ(qv_fusion_relay_json_v1(in, bad.size(), nullptr, 0), -24);
  EXPECT_EQ(qv_fusion_run_json_v1(nullptr, 5, out, 64), 0);
  EXPECT_EQ(qv_fusion_run_json_v1(in, 0, out, 64), 0);

  const uint64_t ctx = fresh_id();
  EXPECT_EQ(run(request(ctx, "no bar here")), R"({"error":"auto_decompose_failed"})");
  EXPECT_EQ(run(request(ctx, "nodot|")), R"({"error":"auto_decompose_failed"})");
  // Decomposes, but the token is not 6 bytes: no frame, result 0.
  EXPECT_EQ(run(request(ctx, "a.short|")), "<rc=0>");
  // A changed value over 255 bytes cannot travel as DIFF: 0; forced FULL still works.
  const std::string small = "d.1.AAAAAAAA|s>a:1|";
  // 256 bytes is one past what a DIFF value can hold; the small line goes first so that this one
  // would be sent as a change.
  const std::string big = "d.1.AAAAAAAA|s>a:" + std::string(256, 'x') + "|";
  const uint64_t other = fresh_id();
  ASSERT_EQ(command(run(request(other, small))), 63);
  EXPECT_EQ(run(request(other, big)), "<rc=0>");
  EXPECT_EQ(command(run(request(other, big, ",\"strategy\":\"full\""))), 63);
}

TEST(FusionRun, RelayIsTheSameCall) {
  const std::string req = request(fresh_id(), "r.1.AAAAAAAA|s>a:1|");
  const std::string first = qv::test::call(qv_fusion_relay_json_v1, req);
  EXPECT_EQ(command(first), 63);
  EXPECT_EQ(command(qv::test::call(qv_fusion_run_json_v1, req)), 127);  // same context state
}

TEST(FusionRun, NegativeResultHasAlreadyChangedTheRegistry) {
  const std::string req = request(fresh_id(), "n.1.AAAAAAAA|s>a:1|");
  const auto* in = reinterpret_cast<const uint8_t*>(req.data());
  const int32_t need = qv_fusion_run_json_v1(in, req.size(), nullptr, 0);
  EXPECT_LT(need, 0);
  EXPECT_EQ(command(run(req)), 127);  // the FULL was "sent" by the sizing call
}

}  // namespace
