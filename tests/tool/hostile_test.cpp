// The receiver against what a hostile sender or a planted file can do to it: files in the
// registry directory that are links, FIFOs or too large are refused without waiting and never
// written through; frames from the future are refused and a record from the future does not
// block a FULL frame; FULL frames over the limits and agents and templates over the caps are
// refused by name. Every run is bounded in time.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tool/tool_run.h"

namespace {

using namespace vextil_test;

constexpr uint64_t kT0 = 1709251200000;  // milliseconds

std::string reading(const std::string& device, uint64_t ms, double value,
                    const std::string& msg = "", int sensors = 1) {
  std::string s = R"({"device":")" + device + R"(","status":"online","timestamp":)" +
                  std::to_string(ms) + R"(,"sensors":[)";
  for (int i = 0; i < sensors; ++i) {
    char v[32];
    std::snprintf(v, sizeof v, "%.4f", value + i);
    s += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) +
         R"(","status":"ok","value":)" + v + R"(,"unit":"degC"})";
  }
  s += "]";
  if (!msg.empty()) s += R"(,"msg":")" + msg + "\"";
  return s + "}\n";
}

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// ROOT/DD/DD of the agent of device "a" (FNV-1a of the device id, as the tool gives it).
std::string agent_dir_of(const std::string& device, uint32_t* aid) {
  uint32_t h = 2166136261u;
  for (const char c : device) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  *aid = h;
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", h);
  return std::string(digits, 2) + "/" + std::string(digits + 2, 2);
}

class Hostile : public Vextil {
 protected:
  void SetUp() override {
    Vextil::SetUp();
    time_limit_seconds_ = 20;
  }
  // Frames of the readings, in Base64 lines.
  std::string frames(const std::string& readings) {
    const ToolRun r = run({"send", "--base64"}, readings);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

// What stands in the registry directory in place of a receiver's file. Each case starts from a
// directory that received device a's first frames, plants one thing, and receives the next
// frames: the run ends promptly, says what it refused, and writes nothing outside the root.
TEST_F(Hostile, PlantedFilesAreRefusedWithoutWaitingAndNeverWrittenThrough) {
  uint32_t aid = 0;
  const std::string below = agent_dir_of("a", &aid);
  const std::string name = std::to_string(aid);
  const std::string first = frames(reading("a", kT0, 1) + reading("a", kT0 + 1000, 2));
  const std::string next = frames(reading("a", kT0 + 2000, 3));  // a FULL frame: new run

  const fs::path outside = path("outside");
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& root)> plant;
    int status;
    const char* says;  // in standard error or the objects
  };
  const auto big = [](const fs::path& p) { write_file(p, std::string(1 << 20, '\n')); };
  const Case cases[] = {
      {"record a FIFO",
       [&](const fs::path& d, const fs::path&) {
         fs::remove(d / (name + ".applied"));
         ASSERT_EQ(::mkfifo((d / (name + ".applied")).c_str(), 0600), 0);
       },
       1, "is not a regular file"},
      {"record a link",
       [&](const fs::path& d, const fs::path&) {
         fs::rename(d / (name + ".applied"), outside / "record");
         fs::create_symlink(outside / "record", d / (name + ".applied"));
       },
       1, "is a symbolic link, which is not followed"},
      {"record too large", [&](const fs::path& d, const fs::path&) { big(d / (name + ".applied")); },
       1, "is larger than the 16384 bytes"},
      {"registry file a link to /dev/zero",
       [&](const fs::path& d, const fs::path&) {
         fs::remove(d / (name + ".json"));
         fs::create_symlink("/dev/zero", d / (name + ".json"));
       },
       0, "FULL 1"},
      {"registry file a FIFO",
       [&](const fs::path& d, const fs::path&) {
         fs::remove(d / (name + ".json"));
         ASSERT_EQ(::mkfifo((d / (name + ".json")).c_str(), 0600), 0);
       },
       0, "FULL 1"},
      {"a directory level a link",
       [&](const fs::path& d, const fs::path&) {
         fs::rename(d, outside / "level");
         fs::create_directory_symlink(outside / "level", d);
       },
       1, "a directory below the registry root that is a symbolic link is not followed"},
      {"side marker a FIFO",
       [&](const fs::path&, const fs::path& root) {
         fs::remove(root / "vextil-registry.txt");
         ASSERT_EQ(::mkfifo((root / "vextil-registry.txt").c_str(), 0600), 0);
       },
       1, "vextil-registry.txt is not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = path("rx" + std::to_string(n++));
    fs::remove_all(outside);
    fs::create_directories(outside);
    ASSERT_EQ(run({"receive", "--registry", root.string()}, first).status, 0);
    c.plant(root / below, root);
    std::vector<std::string> outside_before;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      outside_before.push_back(e.path().string() + " " +
                               (e.is_regular_file() ? read_file(e.path()) : ""));
    }
    const ToolRun r = run({"receive", "--registry", root.string()}, next);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.err << r.out;
    std::vector<std::string> outside_after;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      outside_after.push_back(e.path().string() + " " +
                              (e.is_regular_file() ? read_file(e.path()) : ""));
    }
    EXPECT_EQ(outside_after, outside_before);
  }
}

// New directories and files of a receiver are not open to others, whatever the umask.
TEST_F(Hostile, ReceiverCreatesPrivateDirectories) {
  const mode_t old_mask = ::umask(0);
  const ToolRun r = run({"receive", "--registry", path("rx").string()},
                        frames(reading("a", kT0, 1)));
  ::umask(old_mask);
  ASSERT_EQ(r.status, 0) << r.err;
  uint32_t aid = 0;
  const std::string below = agent_dir_of("a", &aid);
  for (const fs::path& p : {path("rx"), path("rx") / below.substr(0, 2), path("rx") / below}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
}

// A frame timed further ahead than the tolerance is neither applied nor recorded; a record of
// last applied frames that lies in the future (left by a forged frame) does not block a FULL.
TEST_F(Hostile, TimeFromTheFutureIsRefused) {
  const uint64_t now = now_ms();
  const std::string ahead = frames(reading("a", now + 3'600'000, 1));
  ToolRun r = run({"receive", "--registry", path("rx").string()}, ahead);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(R"(},"error":"timestamp_in_future"})"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("ahead of this host's clock"), std::string::npos) << r.err;
  uint32_t aid = 0;
  const std::string below = agent_dir_of("a", &aid);
  const fs::path record = path("rx") / below / (std::to_string(aid) + ".applied");
  EXPECT_FALSE(fs::exists(record));
  // Within the tolerance, or with the check off, it is applied.
  EXPECT_EQ(run({"receive", "--future-tolerance", "7200"}, ahead).status, 0);
  EXPECT_EQ(run({"receive", "--future-tolerance", "0"}, ahead).status, 0);

  // A record from the future, as an older collector kept after a forged frame.
  ASSERT_EQ(run({"receive", "--registry", path("rx").string()}, frames(reading("a", kT0, 1))).status,
            0);
  ASSERT_TRUE(fs::exists(record));
  write_file(record, "vextil last applied 1\naid " + std::to_string(aid) + "\n24 " +
                         std::to_string((uint64_t{1} << 48) - 1) + "\nend\n");
  const std::string later = frames(reading("a", now, 2) + reading("a", now + 1000, 3));
  r = run({"receive", "--registry", path("rx").string()}, later);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "\"error\""), 0u) << r.out;
}

// FULL frames over the line or slot limit, agents and templates over the caps: refused by
// name, the rest of the stream applied.
TEST_F(Hostile, FullFramesAndStateOverTheLimitsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string readings;
    size_t refused;
    const char* error;
  };
  const Case cases[] = {
      {"a line over 2048 bytes", {}, reading("a", kT0, 1, std::string(2100, 'm')) +
                                         reading("b", kT0, 1, std::string(1400, 'm')),
       1, "full_frame_too_large"},
      {"a line over --max-line", {"--max-line", "100"}, reading("a", kT0, 1, std::string(200, 'm')),
       1, "full_frame_too_large"},
      {"slots over --max-slots", {"--max-slots", "4"},
       reading("a", kT0, 1, "", 3) + reading("b", kT0, 1, "", 2), 1, "full_frame_too_large"},
      {"agents over --max-agents", {"--max-agents", "2"},
       reading("a", kT0, 1) + reading("b", kT0, 1) + reading("c", kT0, 1) + reading("a", kT0 + 1, 2),
       1, "agent_limit_reached"},
      {"templates over --max-templates", {"--max-templates", "2"},
       reading("a", kT0, 1) + reading("a", kT0 + 1, 1, "x") + reading("a", kT0 + 2, 1, "y") +
           reading("a", kT0 + 3, 2),
       1, "template_limit_reached"},
      {"templates over --max-templates-total", {"--max-templates-total", "1"},
       reading("a", kT0, 1) + reading("b", kT0, 1), 1, "template_limit_reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"receive"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string in = frames(c.readings);
    const ToolRun r = run(args, in);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count_of(r.out, "\"error\""), c.refused) << r.out;
    EXPECT_EQ(count_of(r.out, std::string(R"(},"error":")") + c.error + "\"}"), c.refused) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), lines_of(in).size());
  }
}

// With --readings, units a sender invents cost bounded notes, and a unit of more pieces than
// the limit is passed on as it came, not resolved piece by piece. The notes come from a
// receiver whose configuration gives each arriving unit two names.
TEST_F(Hostile, ReadingsNotesAndUnitPiecesAreCapped) {
  // Units of letters only: trailing digits would be read as an exponent.
  const auto letters = [](int i) {
    std::string s;
    for (int k = 0; k < 3; ++k, i /= 26) s += static_cast<char>('a' + i % 26);
    return s;
  };
  std::string in, units;
  for (int i = 0; i < 300; ++i) {
    std::string r = reading("a", kT0 + i, 1);
    r.replace(r.find("degC"), 4, "q" + letters(i));
    in += r;
    const std::string code = "\"q" + letters(i) + "\"";
    units += std::string(i == 0 ? "" : ",") + "\"x" + letters(i) + "\":" + code + ",\"y" +
             letters(i) + "\":" + code;
  }
  write_file(path("two-names.json"), "{\"units\":{" + units + "}}");
  std::string many_pieces = "m";
  for (int i = 0; i < 20; ++i) many_pieces += "/s" + std::to_string(i);
  std::string r = reading("b", kT0, 1);
  r.replace(r.find("degC"), 4, many_pieces);
  in += r;
  const ToolRun got =
      run({"receive", "--readings", "--config", path("two-names.json").string()}, frames(in));
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(lines_of(got.out).size(), 301u);
  EXPECT_NE(got.out.find("\"" + many_pieces + "\""), std::string::npos);
  EXPECT_EQ(count_of(got.err, "receive: unit "), 100u) << got.err.substr(0, 2000);
  EXPECT_EQ(count_of(got.err, "without a note"), 1u);
}

// A key file is refused before anything is received when it is a FIFO (at once, not after a
// writer shows up) or belongs to another user.
TEST_F(Hostile, KeyFileIsRefusedAtOnceWhenItIsNotTheUsersOwnFile) {
  const fs::path fifo = path("fifo.key"), foreign = path("foreign.key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(foreign, std::string(32, 'k'));
  fs::permissions(foreign, fs::perms::owner_read | fs::perms::owner_write);
  const bool can_give_away = ::chown(foreign.c_str(), ::geteuid() + 1, ::getegid()) == 0;
  struct Case {
    fs::path file;
    const char* says;
  };
  for (const Case& c : {Case{fifo, "is not a regular file"},
                        Case{foreign, "belongs to another user"}}) {
    SCOPED_TRACE(c.file.string());
    if (c.file == foreign && !can_give_away) continue;  // needs a process that may chown
    for (const char* command : {"receive", "send"}) {
      const ToolRun r = run({command, "--udp", "127.0.0.1:9", "--key-file", c.file.string()},
                            reading("a", kT0, 1));
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

// A Base64 line longer than any frame the receiver accepts is refused without being kept
// whole, and the frames after it are read as usual.
TEST_F(Hostile, OverlongBase64LineIsRefusedAndReadingGoesOn) {
  const std::string next = frames(reading("a", kT0, 1));
  const ToolRun r = run({"receive", "--base64"}, std::string((24u << 20) + 1, 'A') + "\n" + next);
  EXPECT_EQ(r.status, 1);
  const auto objects = lines_of(r.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], R"({"error":"invalid_packet_b64"})");
  EXPECT_EQ(objects[1].find("\"error\""), std::string::npos) << objects[1];
  EXPECT_NE(r.err.find("longer than the 25165824 bytes of Base64"), std::string::npos) << r.err;
}

}  // namespace
