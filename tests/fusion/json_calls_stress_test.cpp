// Concurrency of the JSON calls (meant to run under ThreadSanitizer): sender/receiver links run
// and decompress lines with registry roots, some sharing their contexts, while two more
// threads save one agent from two contexts into the same file, contexts are evicted (the wall
// clock jumps past the idle limit, and the cache is filled past its capacity), and a reader
// keeps parsing every registry file on disk. Every frame must decode to its line and every file
// must be a complete, valid registry file whenever it is read. Every thread's work is counted,
// not timed: evictions come at fixed points of the links' progress, so a run covers as much on a
// slow machine as on a fast one.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/json_text.h"
#include "fusion/decode/line_to_json.h"
#include "fusion/json_calls.h"
#include "fusion/random_lines.h"
#include "quorvantelix_vextil.h"
#include "registry/registry_cache.h"
#include "registry/registry_file.h"
#include "registry/wall_clock.h"

namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_clock_offset{0};
uint64_t jumping_clock() {
  return static_cast<uint64_t>(std::time(nullptr)) + g_clock_offset.load();
}

std::string run_request(uint64_t ctx, std::string_view line, const std::string& root,
                        bool force) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":";
  qv::codec::append_json_string(r, line);
  if (force) r += ",\"strategy\":\"full\"";
  if (!root.empty()) r += ",\"registry_root\":" + qv::test::json_quoted(root);
  return r + "}";
}

// What the receiver must answer for a line: its readings, after "__packet_meta__".
std::string readings(const std::string& line) {
  qv::codec::CompactJsonObject o;
  qv::fusion::line_to_json(line, o);
  std::string s;
  o.append_to(s);
  return s;
}
std::string without_meta(const std::string& obj) {
  if (obj.rfind("{\"__packet_meta__\":{", 0) != 0) return "no meta: " + obj;
  const size_t end = obj.find('}');
  return obj[end + 1] == '}' ? "{}" : "{" + obj.substr(end + 2);
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class JsonCallsStress : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_json_stress_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    qv::registry::set_wall_clock_for_testing(jumping_clock);
  }
  void TearDown() override {
    qv::registry::set_wall_clock_for_testing(nullptr);
    fs::remove_all(base_);
  }
  fs::path base_;
};

TEST_F(JsonCallsStress, LinksEvictionSharedFilesAndAReader) {
  constexpr int kLinks = 4;
  constexpr int kLines = 150;
  const std::string sroot = (base_ / "sender").string();
  const std::string rroot = (base_ / "receiver").string();
  std::atomic<bool> done{false};
  std::atomic<int> lines_sent{0};  // by all links
  const uint64_t clock_offset_before = g_clock_offset.load();

  // Links 0 and 1 share a sender and a receiver context, as do 2 and 3; each link is one agent.
  std::vector<int> wrong(kLinks, 0);
  std::vector<std::string> first_wrong(kLinks);
  std::vector<std::thread> links;
  for (int t = 0; t < kLinks; ++t) {
    links.emplace_back([&, t] {
      const uint32_t aid = 100 + static_cast<uint32_t>(t);
      const uint64_t sctx = 5000 + static_cast<uint64_t>(t / 2);
      const uint64_t rctx = 6000 + static_cast<uint64_t>(t / 2);
      qv::testing::RandomLines lines(static_cast<uint32_t>(7 + t), 4);
      for (int i = 0; i < kLines; ++i) {
        const std::string line = std::to_string(aid) + ";" + lines.next();
        std::string frame = qv::test::run(run_request(sctx, line, sroot, false));
        if (frame == "<rc=0>") frame = qv::test::run(run_request(sctx, line, sroot, true));
        const std::string got =
            qv::test::decompress(qv::test::decompress_request(rctx, frame, rroot));
        if (without_meta(got) != readings(line)) {
          if (wrong[t]++ == 0) first_wrong[t] = line + "\n -> " + got;
        }
        lines_sent.fetch_add(1);
      }
    });
  }

  // One agent saved from two contexts into the same file: frames are not checked here (each
  // context keeps its own memory), only that the calls answer with frames.
  constexpr int kContendedSaves = 150;
  std::atomic<int> bad_contention{0};
  std::vector<std::thread> contenders;
  for (int c = 0; c < 2; ++c) {
    contenders.emplace_back([&, c] {
      qv::testing::RandomLines lines(static_cast<uint32_t>(99 + c), 2);
      for (int i = 0; i < kContendedSaves; ++i) {
        const std::string line = "999;" + lines.next();
        const std::string frame = qv::test::run(run_request(7000 + c, line, sroot, true));
        if (frame.size() < 16 || static_cast<uint8_t>(frame[0]) != 63) bad_contention.fetch_add(1);
      }
    });
  }

  // Evictions at fixed points of the links' progress: the clock jumps past the idle limit, and
  // every tenth time 2100 new contexts fill the cache past its capacity. The wait for progress
  // ends: every line a link sends counts, whatever its result.
  constexpr int kEvictions = 30;
  std::thread evictor([&] {
    for (int round = 0; round < kEvictions; ++round) {
      const int due = (round + 1) * kLinks * kLines / (kEvictions + 1);
      while (lines_sent.load() < due) std::this_thread::yield();
      g_clock_offset.fetch_add(qv::registry::RegistryCache::kMaxIdleSeconds + 1);
      if (round % 10 == 9) {
        for (uint64_t k = 0; k < qv::registry::RegistryCache::kCapacity + 52; ++k) {
          qv::test::run(run_request(1'000'000 + 10'000 * static_cast<uint64_t>(round) + k,
                                    "e.1.AAAAAAAA|", "", false));
        }
      }
    }
  });

  // The reader: every registry file (temporary files aside) parses whenever it is read.
  std::atomic<int> files_read{0};
  std::vector<std::string> bad_files;
  std::thread reader([&] {
    while (!done.load()) {
      for (const fs::path& root : {fs::path(sroot), fs::path(rroot)}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
          const fs::path p = it->path();
          if (p.extension() != ".json") continue;  // directories and temporary files
          const std::string text = read_text(p);  // files are replaced whole, never removed
          files_read.fetch_add(1);
          const std::string head = "{\n  \"aid\": \"" + p.stem().string() + "\",";
          if (text.rfind(head, 0) != 0 || !qv::registry::parse_registry_file(text)) {
            if (bad_files.size() < 5) bad_files.push_back(p.string() + ":\n" + text);
          }
        }
      }
    }
  });

  for (auto& t : links) t.join();
  for (auto& t : contenders) t.join();
  evictor.join();
  done.store(true);
  reader.join();

  for (int t = 0; t < kLinks; ++t) EXPECT_EQ(wrong[t], 0) << first_wrong[t];
  EXPECT_EQ(bad_contention.load(), 0);
  EXPECT_GT(files_read.load(), 0);
  EXPECT_TRUE(bad_files.empty()) << bad_files.front();
  EXPECT_EQ(g_clock_offset.load() - clock_offset_before,
            kEvictions * (qv::registry::RegistryCache::kMaxIdleSeconds + 1));

  // Every file left behind is complete, and no temporary file is.
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
    EXPECT_TRUE(qv::registry::parse_registry_file(read_text(e.path())).has_value()) << e.path();
  }
}

}  // namespace
