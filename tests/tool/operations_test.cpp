// The vextil tool under operating conditions, run as a program on small fixtures: send goes on
// past readings it cannot send (one device using up its template ids among others that keep
// flowing), a refused DIFF goes as a FULL, --full-first brings fresh and stale receivers up to
// date, registry directories serve one side and one process, replayed frames are refused before
// they apply, settings are checked before any work, receive answers one object per frame, and
// the first things a new user meets (inspect's escaping, `vextil help`, the README's C example)
// work as shown.
#include <gtest/gtest.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/file.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <thread>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvantelix_vextil.h"
#include "tool/tool_run.h"

namespace {

using namespace vextil_test;

constexpr uint64_t kT0 = 1709251200000;  // milliseconds

// One reading of a single sensor "t" with status "ok".
struct Reading {
  std::string device;
  uint64_t ms;
  double value;
  std::string unit = "degC";
  std::optional<std::string> msg = std::nullopt;
};

std::string json_of(const Reading& r) {
  std::string s = R"({"device":")" + r.device + R"(","status":"online","timestamp":)" +
                  std::to_string(r.ms) + R"(,"sensors":[{"id":"t","status":"ok","value":)";
  char value[32];
  std::snprintf(value, sizeof value, "%.4f", r.value);
  s += value + std::string(R"(,"unit":")") + r.unit + "\"}]";
  if (r.msg) s += R"(,"msg":")" + *r.msg + "\"";
  return s + "}";
}

std::string jsonl(const std::vector<Reading>& readings) {
  std::string s;
  for (const Reading& r : readings) s += json_of(r) + "\n";
  return s;
}

// The agent id the tool gives a device without an "aid": FNV-1a of the device id.
uint32_t agent_of(std::string_view device) {
  uint32_t h = 2166136261u;
  for (const char c : device) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Checks that each receive object is readings[i] decoded, with the right values.
void expect_decoded(const std::string& objects, const std::vector<Reading>& readings) {
  const auto lines = lines_of(objects);
  ASSERT_EQ(lines.size(), readings.size());
  simdjson::dom::parser parser;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("object " + std::to_string(i + 1) + ": " + lines[i]);
    simdjson::dom::element o;
    ASSERT_EQ(parser.parse(lines[i]).get(o), simdjson::SUCCESS);
    const Reading& r = readings[i];
    EXPECT_TRUE(o["error"].error());
    EXPECT_EQ(std::string_view(o["id"]), r.device);
    EXPECT_EQ(uint64_t(o["t_raw"]), r.ms);
    EXPECT_DOUBLE_EQ(double(o["s1_v"]), r.value);
    EXPECT_EQ(std::string_view(o["s1_u"]), r.unit == "degC" ? "C" : r.unit);
    if (r.msg) {
      EXPECT_EQ(std::string_view(o["msg"]), *r.msg);
    } else {
      EXPECT_TRUE(o["msg"].error());
    }
  }
}

TEST_F(Vextil, SendGoesOnPastReadingsItCannotSend) {
  const std::string good_a = json_of({"a", kT0, 1.5});
  const std::string good_b = json_of({"b", kT0, 2.5});
  struct Case {
    const char* name;
    std::string line;
    const char* reason;  // after "in.jsonl, line 2: "
    const char* who;
  } cases[] = {
      {"not JSON", R"({"device":"x",)", "not valid JSON", "(device unknown)"},
      {"a refused key", R"({"device":"x","status":"ok","timestamp":1,"sensors":[],"aid":7,"z":1})",
       "unknown key \"z\"", "(device \"x\", aid 7)"},
      {"a value beyond the precision",
       R"({"device":"x","status":"ok","timestamp":1,"sensors":[{"id":"t","status":"ok","value":1e300,"unit":""}],"aid":7})",
       "sensors[0].value 1e+300 is too large", "(device \"x\", aid 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("in.jsonl"), good_a + "\n" + c.line + "\n" + good_b + "\n");
    const ToolRun r = run({"send", "--base64", path("in.jsonl")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.out).size(), 2u) << "the readings on both sides of the bad one are sent";
    const std::string report = "in.jsonl, line 2: " + std::string(c.reason);
    const size_t at = r.err.find(report);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(c.who), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 readings, frames: FULL 2, DIFF 0, HEART 0; "), std::string::npos);
    EXPECT_NE(r.err.find("; 1 not sent\n"), std::string::npos) << r.err;
  }
}

// The tool started with pipes on its standard input and output.
struct Piped {
  pid_t pid = 0;
  int in = -1, out = -1;

  explicit Piped(std::vector<std::string> args) {
    int to[2], from[2];
    // Close-on-exec: another tool started later must not hold these pipes open.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    args.insert(args.begin(), kTool);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  bool write_all(const std::string& bytes) const {
    return ::write(in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // One line of the output, waiting at most 60 s (a tool that holds it back fails the test
  // instead of hanging it).
  std::string read_line() const {
    std::string line;
    char c = 0;
    while (c != '\n') {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return line + "<timed out>";
      if (::read(out, &c, 1) != 1) return line + "<nothing more>";
      line.push_back(c);
    }
    return line;
  }
  // Closes the input and returns the exit status (-1 when the tool does not end).
  int finish() {
    ::close(in);
    std::string last;
    while (!last.ends_with(">")) last = read_line();
    ::close(out);
    if (last.ends_with("<timed out>")) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return last.ends_with("<timed out>") || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
  }
};

TEST_F(Vextil, OnAPipeEachCommandPassesOnWhatItHasBeforeItWaits) {
  Piped send({"send", "--base64", "-q"});
  Piped receive({"receive", "-q"});
  ASSERT_NE(send.pid, 0);
  ASSERT_NE(receive.pid, 0);
  // Each reading's frame, and each frame's object, comes out while the input stays open.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(send.write_all(json_of({"a", kT0 + 1000u * i, 1.0 + i}) + "\n"));
    const std::string frame = send.read_line();
    EXPECT_EQ(frame.substr(0, 2), i == 0 ? "Pw" : "qg") << frame;  // FULL 3F, then DIFF AA
    ASSERT_TRUE(receive.write_all(frame));
    const std::string object = receive.read_line();
    EXPECT_NE(object.find("\"s1_v\":" + std::to_string(1 + i) + ".0"), std::string::npos)
        << object;
  }
  EXPECT_EQ(send.finish(), 0);
  EXPECT_EQ(receive.finish(), 0);
}

TEST_F(Vextil, RefusedDiffGoesAsFullAndLaterReadingsOfItsTemplateFollowIt) {
  // The second reading changes its unit to 300 bytes, more than a DIFF can carry; the third,
  // in the same batch, changes it back. Its batch frame was encoded against the first reading,
  // so it must be encoded again after the second went as FULL, or the receiver would keep the
  // long unit.
  const std::string long_unit(300, 'x');
  const std::vector<Reading> readings = {{"d", kT0, 1},
                                         {"d", kT0 + 1000, 2, long_unit},
                                         {"d", kT0 + 2000, 3},
                                         {"d", kT0 + 3000, 3}};
  const ToolRun sent = run({"send", "--base64"}, jsonl(readings));
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("4 readings, frames: FULL 2, DIFF 1, HEART 1; "), std::string::npos)
      << sent.err;
  EXPECT_NE(sent.err.find("; 1 sent as FULL after a refused DIFF"), std::string::npos);
  const ToolRun received = run({"receive"}, sent.out);
  ASSERT_EQ(received.status, 0) << received.err;
  expect_decoded(received.out, readings);
}

// A long run: "busy" sends a new msg text with every reading, so its 233rd shape finds no
// template id; "calm" and "meter" keep flowing, in this run and the next, until busy's
// templates are dropped and it starts again from tid 24.
TEST_F(Vextil, OneDeviceUsesUpItsIdsWhileTheOthersKeepFlowing) {
  const std::string tx = path("tx"), rx = path("rx");
  const uint32_t busy = agent_of("busy");
  std::vector<Reading> first, first_sent;
  std::vector<uint64_t> refused_lines;
  for (int i = 0; i < 240; ++i) {
    const uint64_t t = kT0 + 1000u * i;
    first.push_back({"busy", t, i % 10 * 0.5, "degC", "event " + std::to_string(i)});
    if (i < 232) {
      first_sent.push_back(first.back());
    } else {
      refused_lines.push_back(first.size());
    }
    first.push_back({"calm", t, i % 7 + 0.25});
    first_sent.push_back(first.back());
    if (i % 8 == 0) {
      first.push_back({"meter", t, i * 1.5, "V"});
      first_sent.push_back(first.back());
    }
  }
  write_file(path("first.jsonl"), jsonl(first));
  const ToolRun r1 =
      run({"send", "--base64", "--chunk", "16", "--registry", tx, path("first.jsonl")});
  EXPECT_EQ(r1.status, 1);
  for (const uint64_t line : refused_lines) {
    EXPECT_NE(r1.err.find("first.jsonl, line " + std::to_string(line) +
                          ": its agent has used all its template ids (24 to 255), and this "
                          "reading's shape needs a new one (device \"busy\", aid " +
                          std::to_string(busy) + ")"),
              std::string::npos)
        << line << "\n"
        << r1.err;
  }
  EXPECT_EQ(count_of(r1.err, "has used all its template ids (24 to 255), so its readings"), 1u);
  EXPECT_NE(r1.err.find("run `vextil registry reset --registry " + tx + " --aid " +
                        std::to_string(busy) + "`"),
            std::string::npos)
      << r1.err;
  EXPECT_NE(r1.err.find(std::to_string(first_sent.size()) + " readings, frames: "),
            std::string::npos);
  EXPECT_NE(r1.err.find("; 8 not sent"), std::string::npos);
  const ToolRun got1 = run({"receive", "--registry", rx}, r1.out);
  ASSERT_EQ(got1.status, 0) << got1.err;
  expect_decoded(got1.out, first_sent);

  // The next run: busy's known shapes still go (as DIFF), its new ones do not, the others do.
  std::vector<Reading> second, second_sent;
  for (int i = 0; i < 20; ++i) {
    const uint64_t t = kT0 + 1000000 + 1000u * i;
    const bool known = i % 2 == 0;
    second.push_back({"busy", t, 9.5, "degC",
                      known ? "event " + std::to_string(i) : "late " + std::to_string(i)});
    if (known) second_sent.push_back(second.back());
    second.push_back({"calm", t, 100.0 + i});
    second_sent.push_back(second.back());
  }
  const ToolRun r2 = run({"send", "--base64", "--registry", tx}, jsonl(second));
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(count_of(r2.err, "its agent has used all its template ids"), 10u) << r2.err;
  const ToolRun got2 = run({"receive", "--registry", rx}, r2.out);
  ASSERT_EQ(got2.status, 0) << got2.err;
  expect_decoded(got2.out, second_sent);

  // Dropping busy's templates (named by its device id here) lets it start over at tid 24; the
  // receiver, which still holds the old templates, follows from the FULL frames.
  const ToolRun reset = run({"registry", "reset", "--registry", tx, "--device", "busy"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_NE(reset.out.find("dropped the templates of agent " + std::to_string(busy)),
            std::string::npos)
      << reset.out;
  const std::vector<Reading> third = {{"busy", kT0 + 2000000, 1, "degC", "late 1"},
                                      {"busy", kT0 + 2001000, 2, "degC", "late 1"},
                                      {"calm", kT0 + 2001000, 7}};
  const ToolRun r3 = run({"send", "--base64", "--registry", tx}, jsonl(third));
  ASSERT_EQ(r3.status, 0) << r3.err;
  const ToolRun got3 = run({"receive", "--registry", rx}, r3.out);
  ASSERT_EQ(got3.status, 0) << got3.err;
  expect_decoded(got3.out, third);
  EXPECT_NE(lines_of(got3.out)[0].find(R"("cmd":63,"crc16_ok":true,"secure":false,"source_aid":)" +
                                       std::to_string(busy) + R"(,"tid":24,)"),
            std::string::npos)
      << got3.out;
}

TEST_F(Vextil, FullFirstBringsFreshAndStaleReceiversUpToDate) {
  // Two devices of two shapes each (the msg is part of the shape): four templates.
  const auto readings = [](uint64_t t, double v) {
    return std::vector<Reading>{{"a", t, v, "degC", "m1"},
                                {"a", t, v + 1, "degC", "m2"},
                                {"b", t, v + 2, "degC", "m1"},
                                {"b", t, v + 3, "degC", "m2"}};
  };
  const std::string tx = path("tx"), rx = path("rx");
  ASSERT_EQ(run({"send", "--base64", "-o", path("run1"), "--registry", tx},
                jsonl(readings(kT0, 1)))
                .status,
            0);
  ASSERT_EQ(run({"receive", "-q", "--registry", rx, path("run1")}).status, 0);
  // The frames of this run are lost: the receiver's registry is now stale. The next run keeps
  // the lost values, so without a FULL frame it would send HEART frames only.
  ASSERT_EQ(run({"send", "--base64", "-o", path("lost"), "--no-full-first", "--registry", tx},
                jsonl(readings(kT0 + 1000, 10)))
                .status,
            0);
  fs::copy(tx, path("tx-copy"), fs::copy_options::recursive);
  fs::copy(rx, path("rx-copy"), fs::copy_options::recursive);

  const std::vector<Reading> next = readings(kT0 + 2000, 10);
  const ToolRun resync = run({"send", "--base64", "--full-first", "--registry", tx}, jsonl(next));
  ASSERT_EQ(resync.status, 0) << resync.err;
  EXPECT_NE(resync.err.find("4 readings, frames: FULL 4, DIFF 0"), std::string::npos)
      << resync.err;
  for (const std::vector<std::string>& receiver :
       {std::vector<std::string>{"receive"}, std::vector<std::string>{"receive", "--registry", rx}}) {
    SCOPED_TRACE(receiver.size() == 1 ? "fresh receiver" : "stale receiver");
    const ToolRun got = run(receiver, resync.out);
    ASSERT_EQ(got.status, 0) << got.err;
    expect_decoded(got.out, next);
  }

  // Not blind: with --no-full-first the stale receiver of a file decodes DIFFs against stale
  // values (a link's sequence numbers catch this; a file of frames has none).
  const ToolRun plain =
      run({"send", "--base64", "--no-full-first", "--registry", path("tx-copy")}, jsonl(next));
  const ToolRun stale = run({"receive", "--registry", path("rx-copy")}, plain.out);
  EXPECT_EQ(stale.status, 0);
  EXPECT_NE(stale.err.find("FULL 0, DIFF 0, HEART 4"), std::string::npos) << stale.err;
  EXPECT_NE(lines_of(stale.out)[0].find(R"("s1_v":1.0)"), std::string::npos) << stale.out;
}

// Every registry file under root, by its path below root.
std::map<std::string, std::string> registry_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return files;
}

TEST_F(Vextil, AGatewayWritesItsRegistryBehindAndWholeWhenItEnds) {
  // Three devices over chunks of four readings: "a" changes every time, "b" gets a new
  // template part way, "c" changes once and then repeats (HEART frames).
  std::vector<Reading> readings;
  for (int k = 0; k < 8; ++k) {
    readings.push_back({"a", kT0 + 1000u * k, 1.0 + k});
    readings.push_back({"b", kT0 + 1000u * k, 2.0, k < 4 ? "degC" : "hPa"});
    readings.push_back({"c", kT0 + 1000u * k, k == 0 ? 3.0 : 4.0});
  }
  // Written behind (the default) and written by every batch call: the same frames and, once
  // the runs end, the same files; a second run goes on from either alike.
  const std::string behind = path("behind"), each = path("each");
  for (int run_no = 0; run_no < 2; ++run_no) {
    SCOPED_TRACE(run_no);
    const ToolRun b = run({"send", "--base64", "--chunk", "4", "--registry", behind},
                          jsonl(readings));
    const ToolRun e = run({"send", "--base64", "--chunk", "4", "--registry", each,
                           "--save-every", "0"},
                          jsonl(readings));
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(b.out, e.out);
    EXPECT_EQ(registry_files(behind), registry_files(each));
    for (Reading& r : readings) r.ms += 60000;
  }

  // While a piped input pauses, a changed agent's file is written within --save-every (and
  // the second that the check takes).
  const std::string piped = path("piped");
  Piped send({"send", "--base64", "-q", "--registry", piped, "--save-every", "0.2"});
  ASSERT_NE(send.pid, 0);
  ASSERT_TRUE(send.write_all(json_of({"a", kT0, 1.0}) + "\n"));
  send.read_line();
  const auto first = registry_files(piped);  // the agent's first call wrote it
  ASSERT_TRUE(send.write_all(json_of({"a", kT0 + 1000, 2.0}) + "\n"));
  send.read_line();
  bool written = false;
  for (int i = 0; i < 600 && !written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    written = registry_files(piped) != first;
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(send.finish(), 0);

  const ToolRun alone = run({"send", "--base64", "--save-every", "5"}, jsonl(readings));
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.err.find("--save-every goes with --registry"), std::string::npos) << alone.err;
}

TEST_F(Vextil, RegistryDirectoriesServeOneSideAndOneProcess) {
  const std::string reading = json_of({"a", kT0, 1}) + "\n";
  const std::string tx = path("tx"), rx = path("rx");
  const ToolRun sent = run({"send", "--base64", "--registry", tx}, reading);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(read_file(fs::path(tx) / "vextil-registry.txt"),
            "vextil registry directory\nside: sender\n");
  ASSERT_EQ(run({"receive", "--registry", rx}, sent.out).status, 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {"a sender's directory for receiving", {"receive", "--registry", tx},
       "the registry directory " + tx + " belongs to a sender (" + tx +
           "/vextil-registry.txt), not to a receiver"},
      {"a receiver's directory for sending", {"send", "--base64", "--registry", rx},
       "the registry directory " + rx + " belongs to a receiver"},
      {"a regular file", {"send", "--base64", "--registry", path("stdin")},
       "the registry directory " + path("stdin").string() + " is not a directory"},
      {"a path under a file", {"receive", "--registry", "/dev/null/x"},
       "cannot use the registry directory /dev/null/x: Not a directory"},
      {"an empty name", {"send", "--base64", "--registry", ""}, "--registry needs a directory name"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", path("out")});
    const ToolRun r = run(args, reading);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "refused before the output was opened";
  }

  // A damaged marker is refused, naming the file.
  write_file(fs::path(rx) / "vextil-registry.txt", "side: sender\n");
  const ToolRun damaged = run({"receive", "--registry", rx}, sent.out);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find(rx + "/vextil-registry.txt is damaged"), std::string::npos)
      << damaged.err;

  // One process at a time: a directory another process holds is refused, for reset too.
  const int held = ::open(tx.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "--base64", "--registry", tx},
        std::vector<std::string>{"registry", "reset", "--registry", tx, "--aid", "1"}}) {
    const ToolRun busy = run(args, reading);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("the registry directory " + tx + " is in use by another vextil "
                            "process"),
              std::string::npos)
        << busy.err;
  }
  ::close(held);

  // A directory of registry files from before the markers is claimed, and says so.
  fs::create_directories(path("old") / "00" / "00");
  write_file(path("old") / "00" / "00" / "7.json", "{}");
  const ToolRun claimed = run({"receive", "--registry", path("old")}, sent.out);
  EXPECT_EQ(claimed.status, 0);
  EXPECT_NE(claimed.err.find("note: the registry directory " + path("old").string() +
                             " had no side marker; it is now marked as a receiver's"),
            std::string::npos)
      << claimed.err;
}

TEST_F(Vextil, ReplayedAndReorderedFramesAreRefusedBeforeTheyApply) {
  const std::string tx = path("tx"), rx = path("rx");
  const auto batch = [](uint64_t t, double v) {
    return std::vector<Reading>{{"a", t, v}, {"b", t, v + 1}, {"a", t + 500, v + 2},
                                {"b", t + 500, v + 1}};
  };
  const auto send = [&](const std::vector<Reading>& readings) {
    const ToolRun r = run({"send", "--base64", "--registry", tx}, jsonl(readings));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string run_a = send(batch(kT0, 1)), run_b = send(batch(kT0 + 1000, 5));
  ASSERT_EQ(run({"receive", "--registry", rx}, run_a + run_b).status, 0);

  // The first run again: every frame is older than what its template last applied.
  const ToolRun replay = run({"receive", "--registry", rx}, run_a);
  EXPECT_EQ(replay.status, 1);
  const auto objects = lines_of(replay.out);
  ASSERT_EQ(objects.size(), 4u);
  for (const std::string& o : objects) {
    EXPECT_NE(o.find(R"(},"error":"older_than_last_applied"})"), std::string::npos) << o;
  }
  EXPECT_NE(replay.err.find("frame 2: older_than_last_applied: agent " +
                            std::to_string(agent_of("b")) + ", template 24: the frame's time " +
                            std::to_string(kT0) + " is older than the last applied frame's " +
                            std::to_string(kT0 + 1500) + ", so it was not applied"),
            std::string::npos)
      << replay.err;
  EXPECT_NE(replay.err.find("4 frames: FULL 0, DIFF 0, HEART 0; 4 failed"), std::string::npos);

  // Nothing of the replay was applied: the next run decodes right.
  const std::vector<Reading> next = batch(kT0 + 2000, 9);
  const ToolRun after = run({"receive", "--registry", rx}, send(next));
  ASSERT_EQ(after.status, 0) << after.err;
  expect_decoded(after.out, next);

  // Without a registry the check holds within the run; equal times pass; --accept-older
  // applies the older frame.
  const auto a = lines_of(run_a), b = lines_of(run_b);
  EXPECT_EQ(run({"receive"}, run_a + b[3] + "\n" + b[3] + "\n").status, 0);
  const ToolRun reordered = run({"receive"}, run_a + b[2] + "\n" + a[2] + "\n");
  EXPECT_EQ(reordered.status, 1);
  EXPECT_NE(lines_of(reordered.out)[5].find("older_than_last_applied"), std::string::npos);
  EXPECT_EQ(run({"receive", "--accept-older"}, run_a + b[2] + "\n" + a[2] + "\n").status, 0);

  // A damaged record refuses its agent's frames, naming the file, and only those.
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", agent_of("a"));
  const fs::path file = fs::path(rx) / std::string(digits, 2) / std::string(digits + 2, 2) /
                        (std::to_string(agent_of("a")) + ".applied");
  ASSERT_TRUE(fs::exists(file)) << "the record sits beside the agent's registry file";
  EXPECT_TRUE(fs::exists(fs::path(file).replace_extension(".json")));
  EXPECT_EQ(read_file(file).rfind("vextil last applied 1\naid " + std::to_string(agent_of("a")) +
                                      "\n24 ",
                                  0),
            0u);
  write_file(file, "vextil last applied 1\naid 1\n");
  const std::vector<Reading> later = batch(kT0 + 3000, 2);
  const std::string run_c = send(later);
  const ToolRun refused = run({"receive", "--registry", rx}, run_c);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(count_of(refused.out, R"("error":"last_applied_unreadable")"), 2u) << refused.out;
  EXPECT_NE(refused.err.find(file.string() + " is damaged (line 2: expected \"aid " +
                             std::to_string(agent_of("a")) + "\")"),
            std::string::npos)
      << refused.err;
  fs::remove(file);
  // Removed, the record starts over: a's frames apply; of b's, applied before, the first is
  // now older than the last applied and the second equal to it.
  const ToolRun resumed = run({"receive", "--registry", rx}, run_c);
  EXPECT_EQ(count_of(resumed.out, "\"error\""), 1u) << resumed.out;
  EXPECT_NE(lines_of(resumed.out)[1].find("older_than_last_applied"), std::string::npos);
}

TEST_F(Vextil, SettingsAreCheckedBeforeWorkStarts) {
  struct Case {
    const char* name;
    std::string timestamp;
    const char* message;  // empty: accepted
  } times[] = {
      {"negative", "-1", "timestamp must not be negative"},
      {"2^48 ms", "281474976710656", "timestamp 281474976710656 is beyond what a frame carries"},
      {"just below 2^48 ms", "281474976710655", ""},
      {"1e20", "1e20", "timestamp 1e+20 is beyond what a frame carries"},
      {"microseconds", "1709251200000000", "; it looks like microseconds"},
      {"nanoseconds", "1709251200000000000", "; it looks like nanoseconds"},
  };
  for (const Case& c : times) {
    SCOPED_TRACE(c.name);
    const std::string line =
        R"({"device":"d","status":"ok","timestamp":)" + c.timestamp + R"(,"sensors":[]})";
    const ToolRun r = run({"send", "--base64"}, line + "\n");
    if (*c.message == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
  // Microseconds are warned about once, however many readings have them.
  const ToolRun micro = run(
      {"send", "--base64"},
      jsonl({{"d", 1709251200000000, 1}, {"d", 1709251201000000, 1}, {"d", 170925120000000, 1}}));
  EXPECT_EQ(count_of(micro.err, "warning: timestamps such as 1709251200000000 look like "
                                "microseconds since 1970; give seconds or milliseconds"),
            1u)
      << micro.err;

  // Input that is not JSON Lines is refused before anything is written.
  const std::string reading = json_of({"a", kT0, 1});
  struct Shape {
    const char* name;
    std::string text;
    const char* problem;
  } shapes[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + reading + "\n", "starts with a byte-order mark"},
      {"JSON array", "[" + reading + "," + reading + "]\n", "holds a JSON array"},
      {"pretty-printed", "{\n  \"device\": \"a\",\n  \"status\": \"ok\"\n}\n",
       "holds part of a reading spread over several lines"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    write_file(path("in.json"), s.text);
    const ToolRun r = run({"send", "--base64", "-o", path("out"), path("in.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in.json: expected JSON Lines (one reading per line), but its first "
                         "line " +
                         std::string(s.problem)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("out")));
  }

  // Several inputs are read one after the other, each with its own line numbers; one that
  // cannot be opened stops the run before it starts.
  write_file(path("one.jsonl"), reading + "\n");
  write_file(path("two.jsonl"), json_of({"a", kT0 + 1000, 2}) + "\n" + R"({"x":1})" + "\n");
  const ToolRun both = run({"send", "--base64", path("one.jsonl"), path("two.jsonl")});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(lines_of(both.out).size(), 2u);
  EXPECT_NE(both.err.find("two.jsonl, line 2: unknown key \"x\""), std::string::npos) << both.err;
  const ToolRun missing =
      run({"send", "--base64", "-o", path("out"), path("one.jsonl"), path("none.jsonl")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open " + path("none.jsonl").string()), std::string::npos);
  EXPECT_FALSE(fs::exists(path("out")));
  EXPECT_EQ(run({"receive", path("one.jsonl"), path("two.jsonl")}).status, 2);
}

TEST_F(Vextil, ReceiveAnswersOneObjectPerFrameAndStderrSaysTheSame) {
  const std::string frames =
      run({"send", "--base64", "-q"}, jsonl({{"a", kT0, 1}, {"a", kT0 + 1000, 2}})).out;
  const auto good = lines_of(frames);
  ASSERT_EQ(good.size(), 2u);

  // A Base64 line with bytes that are not UTF-8 between two good ones.
  const ToolRun text = run({"receive", "--base64"}, good[0] + "\n\xff\xfe\n" + good[1] + "\n");
  EXPECT_EQ(text.status, 1);
  const auto objects = lines_of(text.out);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[1], R"({"error":"invalid_packet_b64"})");
  EXPECT_NE(objects[2].find(R"("s1_v":2.0)"), std::string::npos);
  EXPECT_NE(text.err.find("frame 2 (the line at byte offset " + std::to_string(good[0].size() + 1) +
                          "): invalid_packet_b64: not valid Base64"),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("3 frames: FULL 1, DIFF 1, HEART 0; 1 failed"), std::string::npos);

  // Binary: a zero length is an empty frame, and reading goes on after it; a stream cut short
  // still gets its object.
  const std::string binary = run({"send", "-q"}, jsonl({{"a", kT0, 1}})).out;
  const ToolRun zero = run({"receive"}, std::string(4, '\0') + binary);
  EXPECT_EQ(zero.status, 1);
  ASSERT_EQ(lines_of(zero.out).size(), 2u) << zero.out;
  EXPECT_EQ(lines_of(zero.out)[0], R"({"error":"Packet too short"})");
  EXPECT_NE(zero.err.find("frame 1: Packet too short: "), std::string::npos) << zero.err;
  EXPECT_NE(zero.err.find("2 frames: FULL 1, DIFF 0, HEART 0; 1 failed"), std::string::npos);
  const ToolRun cut = run({"receive"}, binary + binary.substr(0, 10));
  EXPECT_EQ(cut.status, 1);
  ASSERT_EQ(lines_of(cut.out).size(), 2u) << cut.out;
  EXPECT_EQ(lines_of(cut.out)[1], R"({"error":"unreadable_frame"})");
  EXPECT_NE(cut.err.find("frame 2 at byte offset " + std::to_string(binary.size()) +
                         ": unreadable_frame: "),
            std::string::npos)
      << cut.err;
}

TEST_F(Vextil, InspectShowsADamagedLineWithItsBytesEscaped) {
  // A FULL frame of aid 7, tid 24, whose line holds a NUL, a control byte and broken UTF-8.
  const std::string line = std::string("7;a.1.AAAAAABk|t>k.C:") + '\0' + "x\x01\xC3|\xC3\xA9\\";
  std::string frame = std::string("\x3F\x01\x00\x00\x00\x07\x18\x00\x00\x00\x00\x00\x64", 13) + line;
  frame.push_back(static_cast<char>(
      qv_crc8(reinterpret_cast<const uint8_t*>(line.data()), line.size(), 0x07, 0)));
  const uint16_t crc =
      qv_crc16_ccitt(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 0x1021, 0xFFFF);
  frame.push_back(static_cast<char>(crc >> 8));
  frame.push_back(static_cast<char>(crc & 0xFF));
  const uint32_t n = static_cast<uint32_t>(frame.size());
  const std::string stream = std::string{0, 0, static_cast<char>(n >> 8), static_cast<char>(n)} +
                             frame;
  const ToolRun r = run({"inspect"}, stream);
  EXPECT_NE(r.out.find("  line       7;a.1.AAAAAABk|t>k.C:\\x00x\\x01\\xC3|\xC3\xA9\\\\\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Vextil, HelpCommandAndTheReadmeCExample) {
  const ToolRun help = run({"help", "send"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, run({"send", "--help"}).out);
  EXPECT_EQ(run({"help", "registry"}).out, run({"registry", "--help"}).out);
  EXPECT_EQ(run({"help", "nope"}).status, 2);

  // The README's build line for its C example, run as shown from a source tree whose build is
  // in build/ (links to this one), and the program run without LD_LIBRARY_PATH.
  const std::string readme = read_file(std::string(QV_SOURCE_DIR) + "/README.md");
  const size_t at = readme.find("\ncc ");
  ASSERT_NE(at, std::string::npos) << "the README gives the line that builds its C example";
  std::string command = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
  ASSERT_NE(command.find("rpath"), std::string::npos) << command;
  command = std::string(QV_C_COMPILER) + " " QV_C_EXAMPLE_FLAGS + command.substr(2);
  fs::create_directories(path("tree/build"));
  fs::create_directory_symlink(std::string(QV_SOURCE_DIR) + "/include", path("tree/include"));
  fs::create_directory_symlink(std::string(QV_SOURCE_DIR) + "/tools", path("tree/tools"));
  fs::create_directory_symlink(fs::path(QV_SHARED_LIBRARY).parent_path(), path("tree/build/src"));
  const std::string script = "cd '" + path("tree").string() + "' && unset LD_LIBRARY_PATH && " +
                             command + " && ./first_frame > out.txt";
  ASSERT_EQ(std::system(script.c_str()), 0) << command;
  const auto printed = lines_of(read_file(path("tree/out.txt")));
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].rfind("FULL frame of 59 bytes -> {\"__packet_meta__\":", 0), 0u);
  EXPECT_EQ(printed[1].rfind("HEART frame of 16 bytes -> {\"__packet_meta__\":", 0), 0u);
}

}  // namespace
