// The two roads of the receiving call give the same bytes and leave the same registry files:
// on the frames of the committed sample slice (where every HEART and DIFF frame goes through its
// Template's plan), on a FULL / DIFF / HEART sequence whose values hold the separators that
// make a plan give way, and on Templates whose constant texts JSON escapes.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/json_text.h"
#include "codec/packet_frame.h"
#include "compress/record_builder.h"
#include "fusion/decode/decode_calls.h"
#include "fusion/decode/readings_plan.h"
#include "quorvantelix_vextil.h"
#include "registry/registry_cache.h"

namespace qv::fusion {
namespace {

namespace fs = std::filesystem;

// A context id no other test of this process uses.
uint64_t fresh_context() {
  static std::atomic<uint64_t> next{9'100'000'000};
  return next++;
}

// One receiver per road, each on a context (and registry root) of its own.
class TwoReceivers {
 public:
  explicit TwoReceivers(const fs::path& root = {}) {
    for (int i = 0; i < 2; ++i) {
      ctx_[i] = fresh_context();
      if (!root.empty()) root_[i] = (root / (i == 0 ? "planned" : "straightforward")).string();
    }
  }

  // The answers of both roads to one frame; the test fails where they differ.
  std::string receive(std::string_view frame) {
    std::string answer[2];
    for (int i = 0; i < 2; ++i) {
      std::string req = "{\"ctx_id\":" + std::to_string(ctx_[i]) + ",\"packet_b64\":\"" +
                        codec::base64_encode(frame) + "\"";
      if (!root_[i].empty()) {
        req += ",\"registry_root\":";
        codec::append_json_string(req, root_[i]);
      }
      fusion_decompress_json(req + "}", answer[i],
                             i == 0 ? ReceiveRoad::kPlanned : ReceiveRoad::kStraightforward);
    }
    EXPECT_EQ(answer[0], answer[1]);
    return answer[0];
  }

  // The plan the planned road keeps for the Template, or null.
  const ReadingsPlan* plan(uint32_t aid, uint32_t tid) {
    const auto context = registry::acquire_registry_context(ctx_[0]);
    std::lock_guard<std::mutex> lock(context->mu);
    const registry::AgentTemplates* agent = context->registry.find_agent_templates(aid);
    return agent == nullptr ? nullptr : static_cast<const ReadingsPlan*>(agent->find_derived(tid));
  }

 private:
  uint64_t ctx_[2];
  std::string root_[2];
};

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The sample's readings as Facts, with one agent id per device.
std::vector<std::pair<uint32_t, std::string>> sample_facts() {
  simdjson::dom::parser parser;
  simdjson::padded_string text;
  EXPECT_EQ(simdjson::padded_string::load(std::string(QV_SOURCE_DIR) + "/data/sample_small.jsonl")
                .get(text),
            simdjson::SUCCESS);
  std::vector<std::pair<uint32_t, std::string>> facts;
  std::vector<std::string> devices;
  simdjson::dom::document_stream lines;
  EXPECT_EQ(parser.parse_many(text).get(lines), simdjson::SUCCESS);
  for (simdjson::dom::element r : lines) {
    testing::FactSpec f;
    f.device_id = std::string(r["device"].get_string().value());
    f.status = std::string(r["status"].get_string().value());
    f.timestamp = r["timestamp"].get_double().value();
    for (simdjson::dom::element s : r["sensors"].get_array()) {
      f.sensors.push_back({std::string(s["id"].get_string().value()),
                           std::string(s["status"].get_string().value()),
                           s["value"].get_double().value(),
                           std::string(s["unit"].get_string().value())});
    }
    for (auto [key, field] : {std::pair{"geohash", &f.geohash}, {"url", &f.url}, {"msg", &f.msg}}) {
      std::string_view v;
      if (r[key].get_string().get(v) == simdjson::SUCCESS) *field = std::string(v);
    }
    size_t device = 0;
    while (device < devices.size() && devices[device] != f.device_id) ++device;
    if (device == devices.size()) devices.push_back(f.device_id);
    facts.emplace_back(static_cast<uint32_t>(1000 + device), testing::fact_blob(f));
  }
  return facts;
}

std::string call(int32_t (*fn)(const uint8_t*, size_t, uint8_t*, size_t), std::string_view in) {
  std::string out(1 << 16, '\0');
  const int32_t n = fn(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                       reinterpret_cast<uint8_t*>(out.data()), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(ReceiveRoads, SampleSliceByteForByte) {
  const std::string config = testing::config_blob(
      4, 1, {{"degC", "C"}, {"percent", "%"}, {"hPa", "P"}, {"kWh", "E"}, {"deg", "D"}},
      {{"online", "1"}, {"ok", "k"}, {"stale", "s"}, {"moving", "v"}, {"parked", "p"}});
  const uint64_t compressor =
      qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  ASSERT_NE(compressor, 0u);
  const uint64_t sender = fresh_context();
  TwoReceivers roads;
  size_t frames = 0, templated = 0, planned = 0;
  for (const auto& [aid, fact] : sample_facts()) {
    std::string line(4096, '\0');
    const int32_t n = qv_compress_fact_v1(compressor, reinterpret_cast<const uint8_t*>(fact.data()),
                                          fact.size(), reinterpret_cast<uint8_t*>(line.data()),
                                          line.size());
    ASSERT_GT(n, 0);
    line.resize(static_cast<size_t>(n));
    std::string req = "{\"ctx_id\":" + std::to_string(sender) + ",\"src_aid\":" +
                      std::to_string(aid) + ",\"raw_input\":";
    codec::append_json_string(req, line);
    const std::string frame = call(qv_fusion_run_json_v1, req + "}");
    ASSERT_GE(frame.size(), 16u);
    const std::string answer = roads.receive(frame);
    ASSERT_EQ(answer.find("\"error\""), std::string::npos) << answer;
    ++frames;
    if (static_cast<uint8_t>(frame[0]) != 63) {
      ++templated;
      const ReadingsPlan* plan = roads.plan(aid, static_cast<uint8_t>(frame[6]));
      planned += plan != nullptr && plan->planned() ? 1 : 0;
    }
  }
  qv_compressor_free_v1(compressor);
  EXPECT_EQ(frames, 600u);
  EXPECT_GT(templated, 500u);
  EXPECT_EQ(planned, templated);  // every HEART and DIFF frame of the sample has a plan
}

// A DIFF body for a Template of `count` slots (at most 8) that sets the given slots.
std::string diff_body(size_t count, const std::vector<std::pair<size_t, std::string>>& changes) {
  uint8_t mask = 0;
  for (const auto& change : changes) mask |= static_cast<uint8_t>(1u << change.first);
  std::string body(count == 0 ? 0 : 1, static_cast<char>(mask));
  std::vector<std::pair<size_t, std::string>> sorted = changes;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [slot, value] : sorted) {
    body.push_back(static_cast<char>(value.size()));
    body += value;
  }
  return body;
}

// The token of a frame's timestamp: its six bytes in URL-safe Base64.
std::string timestamp_token(uint64_t timestamp) {
  std::string six(6, '\0');
  for (int i = 0; i < 6; ++i) six[i] = static_cast<char>(timestamp >> (40 - 8 * i));
  return codec::base64url_encode(six);
}

std::string data_frame(uint8_t command, uint32_t aid, uint32_t tid, uint64_t timestamp,
                       std::string_view body) {
  std::string out;
  EXPECT_TRUE(
      codec::build_packet_frame_into(command, aid, tid, timestamp_token(timestamp), body, out));
  return out;
}

TEST(ReceiveRoads, SeparatorsInValuesAndRegistryFiles) {
  const fs::path root = fs::temp_directory_path() / ("qv_roads_" + std::to_string(::getpid()));
  fs::remove_all(root);
  TwoReceivers roads(root);
  constexpr uint32_t kAid = 9;
  const auto frame = [](uint8_t command, uint64_t timestamp, std::string_view body) {
    return data_frame(command, kAid, 24, timestamp, body);
  };

  roads.receive(frame(63, 100, "9;dev.ok.AAAAAABk|t>ok.C:Z8k|h>ok.%:1|&u4pr|@aGk|"));
  struct Step {
    const char* name;
    uint8_t command;
    std::vector<std::pair<size_t, std::string>> changes;
  };
  const Step steps[] = {
      {"plain values", 170, {{1, "Z9"}, {3, "-2"}}},
      {"bar in a status", 170, {{0, "o|k.C"}}},
      {"heart with the bar", 127, {}},
      {"plain again", 170, {{0, "ok.C"}}},
      {"semicolon in a value", 171, {{1, "1;2"}}},
      {"colon in a value", 170, {{1, "1:2"}}},
      {"at sign and UTF-8 in a unit", 170, {{1, "Z8k"}, {2, "ok.\xc2\xb0@"}}},
      {"invalid UTF-8", 170, {{2, "ok.\xff"}}},
      {"quote, backslash and 0x01 in a status", 170, {{2, "\"\\\x01.%"}}},
      {"plain at last", 128, {}},
  };
  uint64_t timestamp = 200;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string answer =
        roads.receive(frame(s.command, timestamp++, diff_body(4, s.changes)));
    EXPECT_EQ(answer.find("\"error\""), std::string::npos) << answer;
  }
  ASSERT_NE(roads.plan(kAid, 24), nullptr);
  EXPECT_TRUE(roads.plan(kAid, 24)->planned());
  const std::string file = "00/00/9.json";  // the first four of the aid's ten digits
  EXPECT_EQ(read_text(root / "planned" / file), read_text(root / "straightforward" / file));
  EXPECT_FALSE(read_text(root / "planned" / file).empty());
  fs::remove_all(root);
}

// Texts that JSON escapes (quotes, backslashes, control bytes) and non-ASCII UTF-8 in every
// constant text of a Template that its plan writes (device id, header status, sensor ids,
// geohash, url, message), each Template then answered on DIFF and HEART frames as well as its
// FULL one. The DIFF values carry such bytes too (in statuses and units), where the plan gives
// way. A plan that forgot to escape one text, or escaped it twice, answers other bytes than the
// straightforward road.
TEST(ReceiveRoads, TextsThatNeedEscapingOnEveryFrameKind) {
  const std::string url = "#" + codec::base64url_encode("x.example/\"q\\\x07\xc3\xa9") + "|";
  const std::string schemed = "#" + codec::base64url_encode("ftp://a\"b\\c\x1f") + "|";
  const std::string msg = "@" + codec::base64url_encode("h\"i\\\n\x7f\xe2\x82\xac") + "|";
  struct Case {
    const char* name;
    std::string head;    // the header before "." and the token
    std::string pieces;  // after "|": two sensors first (4 slots), then constants
  };
  const Case cases[] = {
      {"device id and status", "de\"v\\\x02\xc3\xa9.o\"k\\\x1f\xe2\x82\xac",
       "t>ok.C:Z8k|h>ok.%:1|"},
      {"sensor ids", "dev.ok", "t\"\\\x1f\xc3\xa9>ok.C:Z8k|\\h\x08\"\xf0\x9f\x98\x80>ok.%:1|"},
      {"geohash, url and message", "dev.ok",
       "t>ok.C:Z8k|h>ok.%:1|&u\"4\\\x7f\n\xc3\xa9|" + url + msg},
      {"url with its scheme", "dev.ok", "t>ok.C:Z8k|h>ok.%:1|" + schemed},
      {"device id alone, the token as status", "d\\\"\x1b\xf0\x9f\x98\x80", "t>ok.C:Z8k|h>ok.%:1|"},
      {"id, status and a constant t_raw", "a\\.b\"\xc3\xa9.AAAAAADI", "t>ok.C:Z8k|h>ok.%:1|"},
  };
  TwoReceivers roads;
  constexpr uint32_t kAid = 9;
  uint32_t tid = 30;
  uint64_t timestamp = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string full =
        std::to_string(kAid) + ";" + c.head + "." + timestamp_token(timestamp) + "|" + c.pieces;
    roads.receive(data_frame(63, kAid, tid, timestamp++, full));
    struct Step {
      const char* name;
      uint8_t command;
      std::vector<std::pair<size_t, std::string>> changes;
    };
    const Step steps[] = {
        {"heart", 127, {}},
        {"plain values", 170, {{1, "Z9"}, {3, "-2"}}},
        {"secure heart", 128, {}},
        {"escapes in a status and a unit", 171, {{0, "o\"k.\xc2\xb0\\"}, {2, "\x02.%\n"}}},
        {"heart with them", 127, {}},
        {"plain once more", 170, {{0, "ok.C"}, {2, "ok.%"}}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      const std::string answer =
          roads.receive(data_frame(s.command, kAid, tid, timestamp++, diff_body(4, s.changes)));
      EXPECT_EQ(answer.find("\"error\""), std::string::npos) << answer;
    }
    const ReadingsPlan* plan = roads.plan(kAid, tid);
    ASSERT_NE(plan, nullptr);
    EXPECT_TRUE(plan->planned());  // the constant texts went through the plan
    ++tid;
  }
}

}  // namespace
}  // namespace qv::fusion
