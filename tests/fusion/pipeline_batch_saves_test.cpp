// Registry files of the batch call: each agent's file is written once, after the item loop,
// from its Templates as the loop left them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compress/record_builder.h"
#include "json_calls.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::fact_blob;
using qv::testing::FactSpec;
using qv::testing::RecordBuilder;

struct Item {
  uint32_t aid;
  std::string fact;
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return files;
}

class BatchSaves : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string cfg = qv::testing::config_blob(4, 0, {{"celsius", "C"}}, {{"ok", "0"}});
    handle_ = qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    ASSERT_NE(handle_, 0u);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/qv_saves_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }

  static std::string input(uint64_t ctx, const fs::path& root, const std::vector<Item>& items) {
    RecordBuilder b;
    b.u32(static_cast<uint32_t>(handle_ >> 32)).u32(static_cast<uint32_t>(handle_));
    b.u32(static_cast<uint32_t>(ctx >> 32)).u32(static_cast<uint32_t>(ctx));
    b.u32(static_cast<uint32_t>(items.size())).str(root.string());
    for (const Item& it : items) b.u32(it.aid).u8(0).str(it.fact);
    return b.bytes();
  }
  static std::string batch(uint64_t ctx, const fs::path& root, const std::vector<Item>& items) {
    return qv::test::call(qv_pipeline_batch_v1, input(ctx, root, items));
  }
  // A reading of device d whose values move with k; `shape` adds a sensor (a new Template).
  static std::string reading(int d, int k, bool shape = false) {
    FactSpec f = {"dev" + std::to_string(d), "ok", 1700000000.0 + k,
                  {{"t", "ok", 20.0 + d + 0.5 * k, "celsius"}}};
    if (shape) f.sensors.push_back({"h", "ok", 40.0 + k, "percent"});
    return fact_blob(f);
  }

  static inline uint64_t handle_ = 0;
  fs::path base_;
};

TEST_F(BatchSaves, FilesEqualThoseOfOneSavePerItem) {
  // Three agents: FULL, DIFF and HEART items, new Templates part way, one agent that only
  // ever sends the same reading.
  std::vector<Item> items;
  for (int k = 0; k < 12; ++k) {
    items.push_back({11, reading(1, k / 2, k >= 6)});
    items.push_back({12, reading(2, k)});
    items.push_back({13, reading(3, 0)});
  }
  const std::string whole = batch(8101, base_ / "batch", items);
  std::string singles;
  for (const Item& it : items) singles += batch(8102, base_ / "single", {it}).substr(4);
  EXPECT_EQ(whole.substr(4), singles);
  const auto files = files_under(base_ / "batch");
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files, files_under(base_ / "single"));
}

TEST_F(BatchSaves, RefusedItemsLeaveTheFileAsMemoryHoldsIt) {
  const fs::path root = base_ / "r";
  const std::string long_value(300, 'x');
  auto with_unit = [](const std::string& unit, int k) {
    return fact_blob({"dev", "ok", 1700000000.0 + k, {{"t", "ok", 1.0 + k, unit}}});
  };
  ASSERT_NE(batch(8201, root, {{21, with_unit("celsius", 0)}, {22, with_unit("celsius", 0)}}),
            "<rc=0>");
  const fs::path file21 = root / "00" / "00" / "21.json";
  const fs::path file22 = root / "00" / "00" / "22.json";
  const std::string before22 = read_file(file22);

  // Agent 21: a DIFF, then a DIFF whose 300-byte unit text the encoder refuses (nothing
  // stored), then a 233rd shape, which would need tid 256 and no frame can carry: not kept.
  // Agent 22: only a refused DIFF, so no item asks for its file.
  std::vector<Item> items = {{21, with_unit("celsius", 1)}, {21, with_unit(long_value, 2)},
                             {22, with_unit(long_value, 1)}};
  for (int shape = 0; shape < 232; ++shape) {
    const std::string id = "s" + std::to_string(shape);
    items.push_back({21, fact_blob({"dev", "ok", 1700000001.0, {{id, "ok", 1, "celsius"}}})});
  }
  uint32_t refused = 0;
  const std::string out = batch(8201, root, items);
  for (size_t pos = 4; pos < out.size();) {
    uint32_t len = 0;
    for (size_t i = 0; i < 4; ++i) len = len << 8 | static_cast<uint8_t>(out[pos + i]);
    refused += len == 0;
    pos += 4 + len;
  }
  EXPECT_EQ(refused, 3u);  // the two long values and tid 256

  // What the file holds is what a new context loads: the last values of the DIFF (not of the
  // refused one), and no Template 256.
  const std::string text21 = read_file(file21);
  EXPECT_EQ(text21.find("\"256\": {"), std::string::npos);
  EXPECT_NE(text21.find("\"255\": {"), std::string::npos);
  EXPECT_NE(text21.find(qv::codec::base64_encode("0.C")), std::string::npos);
  EXPECT_EQ(text21.find(qv::codec::base64_encode("0." + long_value)), std::string::npos);
  EXPECT_EQ(read_file(file22), before22);
  // A new context on the same files sends agent 21's first shape as a HEART: its values
  // are those of the DIFF.
  const std::string again = batch(8202, root, {{21, with_unit("celsius", 1)}});
  ASSERT_GT(again.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(again[8]), 127);

  // Many more new shapes of the agent out of tids: each refused, none kept, the file as it was.
  std::vector<Item> more;
  for (int shape = 0; shape < 500; ++shape) {
    const std::string id = "n" + std::to_string(shape);
    more.push_back({21, fact_blob({"dev", "ok", 1700000002.0, {{id, "ok", 1, "celsius"}}})});
  }
  const std::string refused_all = batch(8201, root, more);
  EXPECT_EQ(refused_all.size(), 4u + 4u * more.size());  // every entry empty
  EXPECT_EQ(read_file(file21), text21);
}

TEST_F(BatchSaves, NothingIsWrittenBeforeTheItemLoopEnds) {
  // Two items per agent, interleaved: a file written after each item would be written twice.
  // Every save creates one temporary file, which the directory's watch sees. Agent 32's file
  // is a FIFO, which the load must neither wait on nor read; the save replaces it.
  const fs::path root = base_ / "f";
  const fs::path dir = root / "00" / "00";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "32.json").c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string out = batch(8301, root,
                                {{31, reading(1, 0)}, {32, reading(2, 0)}, {31, reading(1, 1)},
                                 {32, reading(2, 1)}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(out, "<rc=0>");
  std::map<std::string, int> created;  // temporary files by the agent's file name
  alignas(inotify_event) char events[8192];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      const std::string name = e->len > 0 ? e->name : "";
      ++created[name.substr(0, name.find(".tmp."))];
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(created, (std::map<std::string, int>{{"31.json", 1}, {"32.json", 1}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "32.json"));
}

// Written behind: the first contact of each agent with the root (its file read), the rest
// without, then qv_registry_save_v1 for the agents. The files are those that a root on every
// call would have left, including an agent whose last items were HEARTs (a call with the root
// would not have written it then).
TEST_F(BatchSaves, AgentsWrittenBehindEqualThoseSavedByEveryCall) {
  const fs::path every = base_ / "every", behind = base_ / "behind";
  std::vector<std::vector<Item>> calls;
  for (int k = 0; k < 6; ++k) {
    calls.push_back({{41, reading(1, k, k >= 3)}, {42, reading(2, k < 2 ? k : 2)}});
  }
  std::string sent_every, sent_behind;
  for (size_t c = 0; c < calls.size(); ++c) {
    sent_every += batch(8401, every, calls[c]);
    sent_behind += batch(8402, c == 0 ? behind : fs::path(), calls[c]);
  }
  EXPECT_EQ(sent_behind, sent_every);
  EXPECT_EQ(files_under(behind).size(), 2u);  // as the first call left them
  EXPECT_NE(files_under(behind), files_under(every));

  const uint32_t aids[] = {41, 42, 43};  // 43: not held, skipped
  const std::string root = behind.string();
  EXPECT_EQ(qv_registry_save_v1(8402, root.data(), root.size(), aids, 3), 2);
  EXPECT_EQ(files_under(behind), files_under(every));

  // Refused before anything is written.
  const std::string nul("x\0y", 3);
  EXPECT_EQ(qv_registry_save_v1(8402, "", 0, aids, 3), -1);
  EXPECT_EQ(qv_registry_save_v1(8402, nul.data(), nul.size(), aids, 3), -1);
  EXPECT_EQ(qv_registry_save_v1(8402, root.data(), root.size(), nullptr, 1), -1);
  EXPECT_EQ(qv_registry_save_v1(8402, root.data(), root.size(), nullptr, 0), 0);
}

}  // namespace
