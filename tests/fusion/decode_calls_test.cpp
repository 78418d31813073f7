// The JSON receiving call through the exported interface, and the two calls talking to each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "codec/base64.h"
#include "codec/crc.h"
#include "fusion/decode/line_to_json.h"
#include "json_calls.h"

namespace {

namespace fs = std::filesystem;
using qv::test::decompress;
using qv::test::decompress_request;
using qv::test::fresh_id;
using qv::test::json_quoted;
using qv::test::run;

// The worked example's three frames, each in a request on context 5; tests move them to contexts
// of their own with on_ctx.
const char* kFullReq =
    R"({"ctx_id":5,"packet_b64":"PwEAAAAHGAAAAAAAZDc7Ny5PTi5BQUFBQUFCa3x0Pk9OLkM6WjhrfHA+T0suaFBhOkd2VnF8JfNM"})";
const char* kDiffReq = R"({"ctx_id":5,"packet_b64":"qgEAAAAHGAAAAAAAyAgER3ZYMhmTeQ=="})";
const char* kHeartReq = R"({"ctx_id":5,"packet_b64":"fwEAAAAHGAAAAAABLADhnQ=="})";

std::string on_ctx(const char* req, uint64_t ctx) {
  return std::string(req).replace(10, 1, std::to_string(ctx));  // the "5" of "ctx_id":5
}

std::string frame_of(const char* req) {
  std::string_view r(req);
  const size_t start = r.find("\"packet_b64\":\"") + 14;
  return *qv::codec::base64_decode(r.substr(start, r.find('"', start) - start));
}

// Recomputes the CRC-16 trailer after a test changed a frame.
std::string with_trailer(std::string frame) {
  const uint16_t crc = qv::codec::frame_crc16(std::string_view(frame).substr(0, frame.size() - 2));
  frame[frame.size() - 2] = static_cast<char>(crc >> 8);
  frame[frame.size() - 1] = static_cast<char>(crc);
  return frame;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(FusionDecompress, WorkedExampleByteForByte) {
  const std::string want_full =
      R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":100},"id":"7","s":"ON","s1_id":"t","s1_s":"ON","s1_u":"C","s1_v":23.5,"s2_id":"p","s2_s":"OK","s2_u":"hPa","s2_v":1013.25,"t_raw":100})";
  ASSERT_EQ(want_full.size(), 248u);
  // A buffer one byte short reports the size, but the Template is learned all the same.
  const uint64_t ctx = fresh_id();
  const std::string full = on_ctx(kFullReq, ctx);
  const auto* in = reinterpret_cast<const uint8_t*>(full.data());
  std::string out(248, '\0');
  EXPECT_EQ(qv_fusion_decompress_json_v1(in, full.size(), reinterpret_cast<uint8_t*>(out.data()), 247), -248);
  EXPECT_EQ(decompress(on_ctx(kDiffReq, ctx)).size(), 250u);  // learned: the DIFF rebuilds

  // Replay from the start on a fresh context to check the exact texts.
  const uint64_t fresh = fresh_id();
  const std::string fresh_full = on_ctx(kFullReq, fresh);
  const std::string fresh_diff = on_ctx(kDiffReq, fresh);
  const std::string fresh_heart = on_ctx(kHeartReq, fresh);
  EXPECT_EQ(decompress(fresh_full), want_full);
  EXPECT_EQ(
      decompress(fresh_diff),
      R"({"__packet_meta__":{"base_cmd":170,"cmd":170,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":200},"id":"7","s":"ON","s1_id":"t","s1_s":"ON","s1_u":"C","s1_v":23.5,"s2_id":"p","s2_s":"OK","s2_u":"hPa","s2_v":1013.26,"t_raw":200})");
  EXPECT_EQ(
      decompress(fresh_heart),
      R"({"__packet_meta__":{"base_cmd":127,"cmd":127,"crc16_ok":true,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":300},"id":"7","s":"ON","s1_id":"t","s1_s":"ON","s1_u":"C","s1_v":23.5,"s2_id":"p","s2_s":"OK","s2_u":"hPa","s2_v":1013.26,"t_raw":300})");

  std::string corrupt = frame_of(kFullReq);
  corrupt.back() ^= 1;
  const std::string mismatch = decompress(decompress_request(fresh, corrupt));
  EXPECT_EQ(
      mismatch,
      R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":false,"secure":false,"source_aid":7,"tid":24,"timestamp_raw":100},"error":"CRC16 mismatch"})");
  EXPECT_EQ(mismatch.size(), 145u);
}

TEST(FusionDecompress, ContextsAndUnknownTemplates) {
  EXPECT_EQ(decompress(on_ctx(kDiffReq, fresh_id())), R"({"error":"fusion_receive_apply_failed"})");
  // ctx_id 0 and 1 share a registry, another does not. They are shared by every request
  // without ctx_id, so the frames come from an agent of this test's own.
  const uint64_t sender = fresh_id();
  const std::string agent = std::to_string(static_cast<uint32_t>(fresh_id()));
  const std::string full = run("{\"ctx_id\":" + std::to_string(sender) + ",\"raw_input\":\"" +
                               agent + ";d.1.AAAAAAAA|s>a:1|\"}");
  const std::string diff = run("{\"ctx_id\":" + std::to_string(sender) + ",\"raw_input\":\"" +
                               agent + ";d.1.AAAAAAAB|s>a:2|\"}");
  ASSERT_EQ(static_cast<uint8_t>(diff[0]), 170);
  decompress(decompress_request(0, full));
  EXPECT_NE(decompress(decompress_request(1, diff)).find("\"s1_v\":0.0002"), std::string::npos);
  EXPECT_EQ(decompress(decompress_request(fresh_id(), diff)),
            R"({"error":"fusion_receive_apply_failed"})");
}

TEST(FusionDecompress, ErrorTable) {
  const uint64_t ctx = fresh_id();  // knows the Template
  const std::string known = std::to_string(ctx);
  const std::string diff_b64 = "qgEAAAAHGAAAAAAAyAgER3ZYMhmTeQ==";
  std::string fifteen(15, '\0');
  fifteen[1] = 1;
  std::string sixteen_full(16, '\0');
  sixteen_full[0] = 63;
  sixteen_full[1] = 1;
  std::string unknown = sixteen_full;
  unknown[0] = 65;
  struct Case {
    std::string req;
    std::string want;  // exact text, or a fragment when prefixed with '~'
  };
  const Case cases[] = {
      {"[" + known + ",\"" + diff_b64 + "\"]", "~\"base_cmd\":170"},
      {"[\"" + diff_b64 + "\"]", R"({"error":"invalid_json"})"},
      {"[" + known + ",\"" + diff_b64 + "\",null,1]", R"({"error":"invalid_json"})"},
      {"{\"packet_b64\":\"" + diff_b64 + "\",\"extra\":[1,{\"a\":2}],\"ctx_id\":" + known + "}",
       "~\"base_cmd\":170"},
      {"{\"packet_b64\":\"" + diff_b64 + "\",\"packet_b64\":\"" + diff_b64 + "\"}", R"({"error":"invalid_json"})"},
      {"{\"ctx_id\":-1,\"packet_b64\":\"" + diff_b64 + "\"}", R"({"error":"invalid_json"})"},
      {"{\"ctx_id\":1.0,\"packet_b64\":\"" + diff_b64 + "\"}", R"({"error":"invalid_json"})"},
      {"{\"ctx_id\":null,\"packet_b64\":\"" + diff_b64 + "\"}", R"({"error":"invalid_json"})"},
      {"{\"packet_b64\":null}", R"({"error":"invalid_json"})"},
      {R"({"packet_b64":""})", R"({"error":"Packet too short"})"},
      {R"({"packet_b64":"qgEAAAAHGAAAAAAAyAgER3ZYMhmTeQ"})", R"({"error":"invalid_packet_b64"})"},
      {R"({"packet_b64":"qgEA AAAHGAAAAAAAyAgER3ZYMhmTeQ=="})", R"({"error":"invalid_packet_b64"})"},
      {decompress_request(ctx, fifteen), R"({"error":"Incomplete Binary Header"})"},
      {decompress_request(ctx, with_trailer(sixteen_full)),
       R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":0,"tid":0,"timestamp_raw":0}})"},
      {decompress_request(ctx, with_trailer(unknown)), R"({"error":"unknown_command"})"},
      {decompress_request(ctx, unknown), "~\"cmd\":65,\"crc16_ok\":false"},
  };
  decompress(on_ctx(kFullReq, ctx));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req);
    const std::string got = decompress(c.req);
    if (c.want[0] == '~') {
      EXPECT_NE(got.find(c.want.substr(1)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(qv_fusion_decompress_json_v1(nullptr, 3, nullptr, 0), 0);
}

TEST(FusionDecompress, SecureFullLearnsLikePlain) {
  std::string secure = frame_of(kFullReq);
  secure[0] = 64;
  const uint64_t ctx = fresh_id();
  const std::string got = decompress(decompress_request(ctx, with_trailer(secure)));
  EXPECT_NE(got.find(R"("base_cmd":63,"cmd":64,"crc16_ok":true,"secure":true)"), std::string::npos);
  EXPECT_NE(got.find(R"("s2_v":1013.25)"), std::string::npos);
  EXPECT_NE(decompress(on_ctx(kDiffReq, ctx)).find("1013.26"), std::string::npos);
}

// A sender (run) and a receiver (decompress) with their own contexts and registry roots.
class SenderReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_roads_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string send(uint64_t ctx, const std::string& line, const std::string& root) {
    std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_quoted(line);
    if (!root.empty()) req += ",\"registry_root\":" + json_quoted(root);
    return run(req + "}");
  }
  // What the line itself yields, plus the frame's meta, as the receiver must answer.
  static std::string readings(const std::string& line) {
    qv::codec::CompactJsonObject o;
    qv::fusion::line_to_json(line, o);
    std::string s;
    o.append_to(s);
    return s;
  }
  static std::string without_meta(const std::string& obj) {
    const size_t end = obj.find("},");
    if (end == std::string::npos) return "{}";
    return "{" + obj.substr(end + 2);
  }
  fs::path base_;
};

TEST_F(SenderReceiver, LinesTravelAndSurviveARestart) {
  const std::string sroot = (base_ / "sender").string();
  const std::string rroot = (base_ / "receiver").string();
  const std::string lines[] = {
      "12;12.ON.AAAAAAAA|t>ON.C:Z8k|p>OK.hPa:GvVq|@aGk",
      "12;12.ON.AAAAAAAB|t>ON.C:Z8k|p>OK.hPa:GvVq|@aGk",   // HEART
      "12;12.ON.AAAAAAAC|t>ON.C:Z9k|p>OK.hPa:GvVq|@aGk",   // DIFF
      "12;12.ON.AAAAAAAD|t>ON.C:Z9k|p>OK.hPa:GvVr|@aGk",   // DIFF
      "12;12.ON.AAAAAAAE|t>ON.C:Z9k|@aGk",                  // new shape: FULL
      "12;12.ON.AAAAAAAF|t>ON.C:Z9k|p>OK.hPa:GvVr|@aGk",   // back: DIFF? no change -> HEART
  };
  const int want_cmd[] = {63, 127, 170, 170, 63, 127};
  const uint64_t sctx = fresh_id(), rctx = fresh_id();
  for (size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string frame = send(sctx, lines[i], sroot);
    ASSERT_EQ(static_cast<uint8_t>(frame[0]), want_cmd[i]);
    const std::string got = decompress(decompress_request(rctx, frame, rroot));
    // The receiver's readings are what the line itself yields; a rebuilt line ends every
    // segment with "|", which changes none of them.
    EXPECT_EQ(without_meta(got), readings(lines[i])) << got;
  }
  const fs::path sfile = fs::path(sroot) / "00" / "00" / "12.json";
  const fs::path rfile = fs::path(rroot) / "00" / "00" / "12.json";
  ASSERT_TRUE(fs::exists(sfile));
  ASSERT_TRUE(fs::exists(rfile));

  // Sender and receiver restart on new contexts: their files carry the state.
  const std::string next = "12;12.ON.AAAAAAAG|t>ON.C:ZAk|p>OK.hPa:GvVr|@aGk";
  const uint64_t sctx2 = fresh_id(), rctx2 = fresh_id();
  const std::string frame = send(sctx2, next, sroot);
  ASSERT_EQ(static_cast<uint8_t>(frame[0]), 170);
  EXPECT_EQ(without_meta(decompress(decompress_request(rctx2, frame, rroot))), readings(next));

  // A HEART leaves the receiver's file untouched; a DIFF rewrites it.
  const std::string before = read_text(rfile);
  const std::string heart = send(sctx2, next, sroot);
  ASSERT_EQ(static_cast<uint8_t>(heart[0]), 127);
  decompress(decompress_request(rctx2, heart, rroot));
  EXPECT_EQ(read_text(rfile), before);
}

// One side restarts on a new context with the same root directly after a DIFF, while the other
// keeps its memory: the restarted side must find the DIFF's values in its file. A sender that
// lost them would send the next line (the DIFF's values again) as a DIFF instead of a HEART; a
// receiver that lost them would rebuild that HEART with the older values.
TEST_F(SenderReceiver, EachSideRestartsDirectlyAfterADiff) {
  const std::string full = "12;12.ON.AAAAAAAA|t>ON.C:Z8k|p>OK.hPa:GvVq|";
  const std::string diff = "12;12.ON.AAAAAAAB|t>ON.C:Z9k|p>OK.hPa:GvVq|";
  const std::string same = "12;12.ON.AAAAAAAC|t>ON.C:Z9k|p>OK.hPa:GvVq|";
  for (const bool sender_restarts : {true, false}) {
    SCOPED_TRACE(sender_restarts ? "sender restarts" : "receiver restarts");
    const fs::path dir = base_ / (sender_restarts ? "sender_restarts" : "receiver_restarts");
    const std::string sroot = (dir / "sender").string(), rroot = (dir / "receiver").string();
    uint64_t sctx = fresh_id(), rctx = fresh_id();
    const std::string full_frame = send(sctx, full, sroot);
    ASSERT_EQ(static_cast<uint8_t>(full_frame[0]), 63);
    decompress(decompress_request(rctx, full_frame, rroot));
    const std::string diff_frame = send(sctx, diff, sroot);
    ASSERT_EQ(static_cast<uint8_t>(diff_frame[0]), 170);
    ASSERT_EQ(without_meta(decompress(decompress_request(rctx, diff_frame, rroot))), readings(diff));

    (sender_restarts ? sctx : rctx) = fresh_id();
    const std::string frame = send(sctx, same, sroot);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 127);
    EXPECT_EQ(without_meta(decompress(decompress_request(rctx, frame, rroot))), readings(same));
  }
}

TEST_F(SenderReceiver, CorruptFileIsIgnoredThenOverwritten) {
  const fs::path file = base_ / "00" / "00" / "77.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"templates\": {\"24\": {\"sig\": 5}}}";
  const std::string frame = send(fresh_id(), "77;a.1.AAAAAAAA|s>x:1|", base_.string());
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 63);
  EXPECT_NE(read_text(file).find("\"sig\": \"a.1.{TS}|s>\\u0001:\\u0001|\""), std::string::npos);
}

TEST_F(SenderReceiver, AbsentEmptyOrUnusableRootsGiveTheSamePackets) {
  const fs::path plain = base_ / "plain";
  std::ofstream(plain) << "x";
  const std::string roots[] = {"", "null", "\"\"", json_quoted(plain.string()),
                               "\"" + base_.string() + "\\u0000x\""};  // a NUL inside
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    const uint64_t ctx = fresh_id();
    std::vector<std::string> frames;
    for (const char* line : {"5;a.1.AAAAAAAA|s>x:1|", "5;a.1.AAAAAAAB|s>x:2|", "5;a.1.AAAAAAAB|s>x:2|"}) {
      std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_quoted(line);
      if (!root.empty()) req += ",\"registry_root\":" + root;
      frames.push_back(run(req + "}"));
    }
    EXPECT_EQ(static_cast<uint8_t>(frames[0][0]), 63);
    EXPECT_EQ(static_cast<uint8_t>(frames[1][0]), 170);
    EXPECT_EQ(static_cast<uint8_t>(frames[2][0]), 127);
  }
  // Nothing but the plain file was written under the base.
  size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(read_text(plain), "x");
}

}  // namespace
