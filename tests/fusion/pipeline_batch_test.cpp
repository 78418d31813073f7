// The batch sending call through the exported interface, and its frames received by the JSON
// receiving call.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "compress/record_builder.h"
#include "json_calls.h"

namespace {

namespace fs = std::filesystem;
using qv::test::fresh_id;
using qv::testing::fact_blob;
using qv::testing::FactSpec;
using qv::testing::RecordBuilder;

// These tests build an input record for qv_pipeline_batch_v1 byte by byte, run it and split the
// answer into one entry per item. batch_input packs the items, batch makes the call and entries
// takes the output apart; the first byte of a frame then tells its kind, 63 for FULL, 127 for
// HEART and 170 for DIFF. The tests share one compressor but take their contexts from fresh_id,
// because what earlier items left in a context decides the kind of the next frame. The last test
// feeds the frames to the receiving call and compares its JSON with the facts.
struct Item {
  uint32_t aid;
  uint8_t force;
  std::string fact;
};

// With an empty root the header is 24 bytes: handle 8 and context 8, each high half first, then
// count 4 and root length 4. An item adds 9 bytes (aid 4, force 1, fact length 4) and its fact.
// Tests below cut records at offsets worked out from these sizes. `declared` replaces the count
// field alone, so a test can announce more items than it packs.
std::string batch_input(uint64_t handle, uint64_t ctx, std::string_view root,
                        const std::vector<Item>& items,
                        std::optional<uint32_t> declared = std::nullopt) {
  RecordBuilder b;
  b.u32(static_cast<uint32_t>(handle >> 32)).u32(static_cast<uint32_t>(handle));
  b.u32(static_cast<uint32_t>(ctx >> 32)).u32(static_cast<uint32_t>(ctx));
  b.u32(declared ? *declared : static_cast<uint32_t>(items.size()));
  b.str(root);
  for (const Item& it : items) b.u32(it.aid).u8(it.force).str(it.fact);
  return b.bytes();
}

// The entries of an output record; the count field goes to *count.
std::vector<std::string> entries(const std::string& out, uint32_t* count) {
  // Each byte becomes unsigned before it is widened; a signed char of 0x80 or more would otherwise
  // fill the upper bits with ones.
  auto u32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(out[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(out[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(out[at + 2])} << 8) | static_cast<uint8_t>(out[at + 3]);
  };
  *count = u32(0);
  std::vector<std::string> e;
  // An item without a frame has length 0 and still yields an empty string, so indexes match item
  // positions. The loop runs to the end of the record and not to the count, which can be larger.
  // Lengths are taken as they stand, so pass only the record of a successful call, not the
  // "<rc=0>" text.
  for (size_t pos = 4; pos < out.size();) {
    const uint32_t len = u32(pos);
    e.push_back(out.substr(pos + 4, len));
    pos += 4 + len;
  }
  return e;
}

std::string batch(const std::string& input) { return qv::test::call(qv_pipeline_batch_v1, input); }

class Batch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The config renames celsius and ok but has no entry for hPa, so the tests see both a replaced
    // unit and one carried through unchanged.
    const std::string cfg = qv::testing::config_blob(4, 0, {{"celsius", "C"}}, {{"ok", "OK"}});
    handle_ = qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    ASSERT_NE(handle_, 0u);
  }
  static void TearDownTestSuite() { EXPECT_EQ(qv_compressor_free_v1(handle_), 1); }
  static FactSpec reading(const std::string& id, double t, double temp) {
    return {id, "ok", t, {{"t", "ok", temp, "celsius"}, {"p", "ok", 1013.25, "hPa"}}};
  }
  static inline uint64_t handle_ = 0;
};

TEST_F(Batch, WholeCallResults) {
  const uint64_t ctx = fresh_id();
  EXPECT_EQ(batch(batch_input(handle_, ctx, "", {})), std::string("\0\0\0\0", 4));
  // A batch without items is exactly the 24-byte header, so 23 bytes cut into the root length, and
  // byte 23 is the low byte of that length.
  const std::string valid = batch_input(handle_, ctx, "", {});
  EXPECT_EQ(batch(valid.substr(0, 23)), "<rc=0>");
  std::string long_root = valid;
  long_root[23] = 1;  // R = 1 but no byte follows
  EXPECT_EQ(batch(long_root), "<rc=0>");
  // A handle that names no compressor fails the whole call, even when there is no item to
  // compress.
  EXPECT_EQ(batch(batch_input(0, ctx, "", {})), "<rc=0>");
  EXPECT_EQ(batch(batch_input(999999, ctx, "", {})), "<rc=0>");
  EXPECT_EQ(qv_pipeline_batch_v1(nullptr, 24, nullptr, 0), 0);
}

TEST_F(Batch, FullThenHeartAndItemFailures) {
  const std::string fact = fact_blob(reading("dev", 1700000000.5, 21.5));
  const uint64_t ctx = fresh_id();
  const std::string out = batch(batch_input(handle_, ctx, "", {{7, 0, fact}, {7, 0, "junk"}, {7, 0, fact}}));
  uint32_t n = 0;
  const auto e = entries(out, &n);
  ASSERT_EQ(n, 3u);
  ASSERT_EQ(e.size(), 3u);
  ASSERT_FALSE(e[0].empty());
  EXPECT_EQ(static_cast<uint8_t>(e[0][0]), 63);
  // A frame has 13 bytes before its body and 3 after it, which is also why a HEART, having no
  // body, is 16 bytes long.
  const std::string body = e[0].substr(13, e[0].size() - 16);
  EXPECT_EQ(body.rfind("7;dev.OK.", 0), 0u) << body;
  EXPECT_TRUE(e[1].empty());
  ASSERT_EQ(e[2].size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(e[2][0]), 127);

  // Forced items are FULL again.
  const std::string forced = batch(batch_input(handle_, ctx, "", {{7, 9, fact}}));
  EXPECT_EQ(static_cast<uint8_t>(entries(forced, &n)[0][0]), 63);
}

TEST_F(Batch, TruncatedItemEndsTheBatch) {
  const std::string fact = fact_blob(reading("dev", 1700000000.5, 21.5));
  const uint64_t ctx = fresh_id();
  std::string in = batch_input(handle_, ctx, "", {{7, 0, fact}, {7, 0, fact}, {7, 0, fact}});
  // Taking off 9 + fact.size() removes the third item whole; 5 bytes more leave the second item's
  // fact 5 bytes short.
  in.resize(in.size() - (9 + fact.size()) - 5);  // ends inside the second item
  uint32_t n = 0;
  const auto e = entries(batch(in), &n);
  // The count field repeats what the input declared, while the entries stop at the first
  // incomplete item, which gets an empty one.
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_FALSE(e[0].empty());
  EXPECT_TRUE(e[1].empty());

  // A huge declared count costs nothing beyond what the input holds.
  const auto few = entries(batch(batch_input(handle_, ctx, "", {{7, 0, fact}}, 0xFFFFFFFF)), &n);
  EXPECT_EQ(n, 0xFFFFFFFFu);
  EXPECT_EQ(few.size(), 2u);
}

TEST_F(Batch, CapacityOneShortWritesNothing) {
  const std::string in = batch_input(handle_, fresh_id(), "", {{1, 0, fact_blob(reading("x", 1, 1))}});
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const int32_t need = qv_pipeline_batch_v1(p, in.size(), nullptr, 0);
  ASSERT_LT(need, 0);
  std::vector<uint8_t> out(static_cast<size_t>(-need), 0xEE);
  // A second fresh context makes this item a FULL frame of the same size again, whatever the
  // sizing call left in its own context.
  const std::string again = batch_input(handle_, fresh_id(), "", {{1, 0, fact_blob(reading("x", 1, 1))}});
  EXPECT_EQ(qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(again.data()), again.size(),
                                 out.data(), out.size() - 1),
            need);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(Batch, UnusableRootsMeanNoDiskAccess) {
  char tmpl[] = "/tmp/qv_batch_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  const std::string fact = fact_blob(reading("dev", 1700000000.5, 21.5));
  // One root is not valid UTF-8, the other holds a NUL. If the second were cut at its NUL it would
  // name base itself, which the emptiness check would show.
  for (const std::string& root : {base.string() + "\xFF", base.string() + std::string("\0x", 2)}) {
    uint32_t n = 0;
    const auto e = entries(batch(batch_input(handle_, fresh_id(), root, {{8, 0, fact}})), &n);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(e[0][0]), 63);
  }
  EXPECT_TRUE(fs::is_empty(base));
  // The same item with a usable root does write its file, so the directory stayed empty above
  // because of the roots.
  batch(batch_input(handle_, fresh_id(), base.string(), {{8, 0, fact}}));
  EXPECT_TRUE(fs::exists(base / "00" / "00" / "8.json"));
  fs::remove_all(base);
}

TEST_F(Batch, ReceiverReadsWhatTheFactsSaid) {
  // Devices with slowly changing readings, batched by a sender, received on another context.
  std::vector<FactSpec> facts;
  for (int round = 0; round < 6; ++round) {
    for (int dev = 0; dev < 5; ++dev) {
      FactSpec f = reading("dev" + std::to_string(dev), 1700000000 + round, 20.0 + dev + 0.01 * round);
      if (round % 2 == 1) f.sensors[1].value += 0.5;  // second sensor moves every other round
      if (round == 3) f.msg = "service due";
      facts.push_back(f);
    }
  }
  std::vector<Item> items;
  // The inner loop above runs over 5 devices, so i % 5 is the device and each keeps one aid, 100
  // to 104, through all rounds.
  for (size_t i = 0; i < facts.size(); ++i) items.push_back({static_cast<uint32_t>(100 + i % 5), 0, fact_blob(facts[i])});
  uint32_t n = 0;
  const auto frames = entries(batch(batch_input(handle_, fresh_id(), "", items)), &n);
  ASSERT_EQ(frames.size(), facts.size());

  simdjson::dom::parser parser;
  const uint64_t receiver = fresh_id();
  int kinds[256] = {};
  // Frames must be received in sending order, since a DIFF carries only changed values and builds
  // on the frames before it.
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(frames[i].empty());
    ++kinds[static_cast<uint8_t>(frames[i][0])];
    const std::string got = qv::test::decompress(qv::test::decompress_request(receiver, frames[i]));
    simdjson::dom::element o;
    ASSERT_EQ(parser.parse(got).get(o), simdjson::SUCCESS) << got;
    const FactSpec& f = facts[i];
    EXPECT_EQ(std::string_view(o["id"]), f.device_id);
    EXPECT_EQ(std::string_view(o["s"]), "OK");
    EXPECT_EQ(uint64_t(o["__packet_meta__"]["source_aid"]), 100 + i % 5);
    for (size_t s = 0; s < f.sensors.size(); ++s) {
      const std::string k = "s" + std::to_string(s + 1);
      EXPECT_EQ(std::string_view(o[k + "_id"]), f.sensors[s].id);
      EXPECT_EQ(std::string_view(o[k + "_s"]), "OK");
      EXPECT_EQ(std::string_view(o[k + "_u"]), s == 0 ? "C" : "hPa");
      // Values arrive rounded to four decimals, so the fact's value is rounded the same way before
      // an exact comparison.
      EXPECT_EQ(double(o[k + "_v"]), std::round(f.sensors[s].value * 1e4) / 1e4);
    }
    if (f.msg) {
      EXPECT_EQ(std::string_view(o["msg"]), *f.msg);
    }
  }
  EXPECT_EQ(kinds[63], 10);  // the first round, and the round whose message makes a new shape
  EXPECT_GT(kinds[170], 0);
}

}  // namespace
