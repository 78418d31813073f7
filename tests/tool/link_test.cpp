// vextil receive --readings and the UDP link, run as programs: readings come back in the schema
// send reads with names mapped back; frames cross a loopback UDP link over IPv4 and IPv6; a lost
// FULL frame shows in the summary and --full-every brings the receiver back; the allow list and
// the HMAC tags drop what they must before the library sees it. Every receiver here listens on a
// loopback address, names its port on stderr before the sender starts, and ends by --count or
// SIGINT; a receiver that does not end within a minute is killed and the test fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tool/tool_run.h"

namespace {

namespace fs = std::filesystem;
using vextil_test::kTool;
using vextil_test::lines_of;
using vextil_test::read_file;
using vextil_test::ToolRun;
using vextil_test::write_file;

constexpr int kPatienceMs = 60000;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A receiver started in the background; its stderr is a pipe read up to "listening on".
struct Listening {
  pid_t pid = -1;
  int err_fd = -1;
  std::string err;  // stderr so far
  std::string port;
  fs::path out;
};

class Link : public vextil_test::Vextil {
 protected:
  static std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
  }

  // Reads the receiver's stderr until it holds `until` or the pipe ends; false on a timeout.
  static bool read_err(Listening& l, std::string_view until) {
    char buf[4096];
    while (until.empty() || l.err.find(until) == std::string::npos) {
      pollfd p{l.err_fd, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0) return false;
      const ssize_t n = ::read(l.err_fd, buf, sizeof buf);
      if (n <= 0) return until.empty();
      l.err.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Starts `vextil receive ARGS -o FILE` and waits until it names the port it listens on.
  Listening listen(const std::vector<std::string>& args) {
    Listening l;
    l.out = path("received_" + std::to_string(++receivers_));
    std::vector<std::string> words = {kTool, "receive"};
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), {"-o", l.out.string()});
    auto argv = argv_of(words);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return l;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (posix_spawn(&l.pid, kTool, &actions, nullptr, argv.data(), environ) != 0) l.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    l.err_fd = fds[0];
    if (l.pid > 0 && read_err(l, "listening on ")) {
      const size_t line_end = l.err.find('\n', l.err.find("listening on "));
      if (line_end != std::string::npos) {
        const std::string line = l.err.substr(0, line_end);
        l.port = line.substr(line.rfind(':') + 1);
      }
    }
    return l;
  }

  // Waits for the receiver to end (after SIGINT when interrupt), killing it after a minute.
  ToolRun finish(Listening& l, bool interrupt = false) {
    ToolRun r;
    if (l.pid <= 0) return r;
    if (interrupt) ::kill(l.pid, SIGINT);
    const bool ended = read_err(l, {});
    if (!ended) ::kill(l.pid, SIGKILL);
    int wstatus = 0;
    ::waitpid(l.pid, &wstatus, 0);
    ::close(l.err_fd);
    EXPECT_TRUE(ended) << "the receiver did not end; stderr so far:\n" << l.err;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(l.out);
    r.err = l.err;
    return r;
  }

  fs::path key_file(const std::string& name, std::string_view bytes, mode_t mode = 0600) {
    const fs::path p = path(name);
    write_file(p, bytes);
    ::chmod(p.c_str(), mode);
    return p;
  }

  int receivers_ = 0;
};

// The frames of a stream as send writes it: each after its 4-byte length prefix.
std::vector<std::string> frames_of(const std::string& stream) {
  std::vector<std::string> frames;
  for (size_t at = 0; at + 4 <= stream.size();) {
    const size_t n = (size_t{static_cast<unsigned char>(stream[at + 2])} << 8) |
                     static_cast<unsigned char>(stream[at + 3]);
    frames.push_back(stream.substr(at + 4, n));
    at += 4 + n;
  }
  return frames;
}

// The timestamp a reading comes back with: milliseconds, seconds below 1e11 converted.
uint64_t millis(double t) { return static_cast<uint64_t>(t < 1e11 ? t * 1000 : t); }

// Compares readings sent with readings received: texts exactly (but "aid", which never comes
// back), timestamps as milliseconds and values to 4 decimal places.
void expect_same_readings(const std::string& sent, const std::string& received) {
  const auto a = lines_of(sent), b = lines_of(received);
  ASSERT_EQ(a.size(), b.size());
  simdjson::dom::parser pa, pb;
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("reading " + std::to_string(i + 1) + "\n sent " + a[i] + "\n back " + b[i]);
    simdjson::dom::element x, y;
    ASSERT_EQ(pa.parse(a[i]).get(x), simdjson::SUCCESS);
    ASSERT_EQ(pb.parse(b[i]).get(y), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(x["device"]), std::string_view(y["device"]));
    EXPECT_EQ(std::string_view(x["status"]), std::string_view(y["status"]));
    EXPECT_EQ(millis(double(x["timestamp"])), uint64_t(y["timestamp"]));
    simdjson::dom::array xs = x["sensors"], ys = y["sensors"];
    ASSERT_EQ(xs.size(), ys.size());
    for (size_t k = 0; k < xs.size(); ++k) {
      simdjson::dom::element u = xs.at(k), v = ys.at(k);
      EXPECT_EQ(std::string_view(u["id"]), std::string_view(v["id"]));
      EXPECT_EQ(std::string_view(u["status"]), std::string_view(v["status"]));
      EXPECT_EQ(std::string_view(u["unit"]), std::string_view(v["unit"]));
      EXPECT_EQ(std::llround(double(u["value"]) * 1e4), std::llround(double(v["value"]) * 1e4));
    }
    for (const char* key : {"geohash", "url", "msg"}) {
      EXPECT_EQ(x[key].error(), y[key].error()) << key;
      if (!x[key].error()) {
        EXPECT_EQ(std::string_view(x[key]), std::string_view(y[key])) << key;
      }
    }
    EXPECT_TRUE(y["aid"].error());
  }
}

TEST_F(Link, ReadingsComeBackInTheSchemaSendReads) {
  const std::string slice = std::string(QV_SOURCE_DIR) + "/data/sample_small.jsonl";
  const ToolRun sent = run({"send", slice, "-o", path("frames.bin")});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const ToolRun back = run({"receive", "--readings", path("frames.bin")});
  ASSERT_EQ(back.status, 0) << back.err;
  expect_same_readings(read_file(slice), back.out);

  // Units the default tables have no code for ("V", "km/h") travel as they are, units and
  // statuses with codes ("degC", "ok") as their codes; all come back without a note.
  EXPECT_EQ(occurrences(back.err, "unit"), 0u) << back.err;
  EXPECT_EQ(occurrences(back.err, "status"), 0u) << back.err;
}

TEST_F(Link, CodesAndUnitFormsComeBackAsSent) {
  // "k" is shared by two names, "m2" is the code of "sqm", "s" has a code, so "m/s2" travels
  // as "m/S2"; "Online" has no code here. Whatever would not come back as itself travels
  // escaped, so every text comes back as sent.
  write_file(path("config.json"), R"({"units":{"degC":"C","sqm":"m2","s":"S"},)"
                                  R"("statuses":{"fault":"F","ok":"k","good":"k"}})");
  struct Case {
    std::string status, unit;
  };
  const std::vector<Case> cases = {
      {"fault", "degC"}, {"FAULT", ""},  {"Online", "unknown"}, {"ok", "m/s2"},
      {"good", "W/m2"},  {"F", "W/sqm"}, {"Online", "0.5m"},    {"fault", "1000W"},
      {"fault", "sqm"},  {"k", "m2"},
  };
  std::string readings;
  for (size_t i = 0; i < cases.size(); ++i) {
    readings += R"({"device":"d)" + std::to_string(i) + R"(","status":")" + cases[i].status +
                R"(","timestamp":1709251200,"sensors":[{"id":"x","status":"ok","value":1,)"
                R"("unit":")" +
                cases[i].unit + "\"}]}\n";
  }
  write_file(path("readings.jsonl"), readings);
  ASSERT_EQ(run({"send", "--config", path("config.json"), path("readings.jsonl"), "-o",
                 path("frames.bin")})
                .status,
            0);
  const ToolRun back =
      run({"receive", "--readings", "--config", path("config.json"), path("frames.bin")});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(occurrences(back.err, "status"), 0u) << back.err;
  const auto lines = lines_of(back.out);
  ASSERT_EQ(lines.size(), cases.size()) << back.out;
  simdjson::dom::parser parser;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status + " / " + cases[i].unit + ": " + lines[i]);
    simdjson::dom::element o;
    ASSERT_EQ(parser.parse(lines[i]).get(o), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(o["status"]), cases[i].status);
    EXPECT_EQ(std::string_view(o["sensors"].at(0)["status"]), "ok");
    EXPECT_EQ(std::string_view(o["sensors"].at(0)["unit"]), cases[i].unit);
  }

  // Read with another configuration (the defaults), "Online" cannot have been sent as it is:
  // the defaults write it "1".
  const ToolRun other = run({"receive", "--readings", path("frames.bin")});
  EXPECT_NE(other.err.find(R"(status "Online" is written for no status by this configuration)"),
            std::string::npos)
      << other.err;
}

// Readings of two devices: a FULL, a DIFF, a HEART, and a second device's FULL and DIFF.
const char* kReadings =
    R"({"device":"st-1","status":"online","timestamp":1709251200,"sensors":[{"id":"t","status":"ok","value":21.5,"unit":"degC"}],"msg":"door opened"})"
    "\n"
    R"({"device":"st-1","status":"online","timestamp":1709251260,"sensors":[{"id":"t","status":"ok","value":21.6,"unit":"degC"}],"msg":"door opened"})"
    "\n"
    R"({"device":"st-1","status":"online","timestamp":1709251320,"sensors":[{"id":"t","status":"ok","value":21.6,"unit":"degC"}],"msg":"door opened"})"
    "\n"
    R"({"device":"m-2","status":"stale","timestamp":1709251200123,"sensors":[{"id":"pf","status":"ok","value":-3.25,"unit":"V"}]})"
    "\n"
    R"({"device":"m-2","status":"stale","timestamp":1709251260123,"sensors":[{"id":"pf","status":"ok","value":-3.5,"unit":"V"}]})"
    "\n";

TEST_F(Link, FramesCrossUdpOverIpv4AndIpv6) {
  write_file(path("readings.jsonl"), kReadings);
  const fs::path key = key_file("key", "0123456789abcdef0123456789abcdef");
  struct Case {
    std::string name, listen, host;
    std::vector<std::string> receive_options, send_options;
  };
  const std::vector<Case> cases = {
      {"IPv4, objects", "127.0.0.1:0", "127.0.0.1", {}, {}},
      {"IPv6, readings, tagged, paced",
       "[::1]:0",
       "[::1]",
       {"--readings", "--key-file", key},
       {"--key-file", key, "--rate", "200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--udp", c.listen, "--count", "5"};
    args.insert(args.end(), c.receive_options.begin(), c.receive_options.end());
    Listening l = listen(args);
    ASSERT_FALSE(l.port.empty()) << l.err;
    std::vector<std::string> send = {"send", "--udp", c.host + ":" + l.port,
                                     path("readings.jsonl")};
    send.insert(send.end(), c.send_options.begin(), c.send_options.end());
    const ToolRun sent = run(send);
    const ToolRun got = finish(l);
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.err.find("5 of 5 frames sent to " + c.host + ":" + l.port), std::string::npos)
        << sent.err;
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("5 frames, 181 B: FULL 2, DIFF 2, HEART 1; 0 withheld; 0 failed; 0 "
                           "datagrams dropped"),
              std::string::npos)
        << got.err;
    if (c.receive_options.empty()) {
      const auto objects = lines_of(got.out);
      ASSERT_EQ(objects.size(), 5u);
      EXPECT_NE(objects[2].find(R"("cmd":127)"), std::string::npos) << objects[2];
      EXPECT_NE(objects[4].find(R"("id":"m-2","s":"s","s1_id":"pf","s1_s":"k","s1_u":"V",)"
                                R"("s1_v":-3.5,"t_raw":1709251260123})"),
                std::string::npos)
          << objects[4];
    } else {
      expect_same_readings(kReadings, got.out);
    }
  }
}

TEST_F(Link, IdleReceiverStops) {
  Listening l = listen({"--udp", "127.0.0.1:0", "--idle", "0.2"});
  ASSERT_FALSE(l.port.empty()) << l.err;
  const ToolRun got = finish(l);
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.err.find("0 frames, 0 B"), std::string::npos) << got.err;
}

TEST_F(Link, LostFullFrameIsReportedAndFullEveryBringsTheReceiverBack) {
  // Eight readings of one device; FULL frames are forced on the 1st and 5th, and the 1st
  // datagram is lost: frames 2 to 4 are withheld, from the 5th on all are applied. The sender
  // has read all its input before the collector's refresh request arrives.
  std::string readings;
  for (int i = 0; i < 8; ++i) {
    readings += R"({"device":"st-1","status":"online","timestamp":)" +
                std::to_string(1709251200 + 60 * i) +
                R"(,"sensors":[{"id":"t","status":"ok","value":)" + std::to_string(20 + i) +
                R"(,"unit":"degC"}]})" + "\n";
  }
  write_file(path("readings.jsonl"), readings);
  Listening l = listen({"--udp", "127.0.0.1:0", "--count", "7", "--readings"});
  ASSERT_FALSE(l.port.empty()) << l.err;
  const ToolRun sent = run({"send", "--udp", "127.0.0.1:" + l.port, "--full-every", "4",
                            "--drop-datagrams", "1", path("readings.jsonl")});
  const ToolRun got = finish(l);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("frames: FULL 2, DIFF 6, HEART 0"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("7 of 8 frames sent to 127.0.0.1:" + l.port), std::string::npos);
  EXPECT_NE(sent.err.find("1 held back by the test seams"), std::string::npos) << sent.err;

  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.err.find("7 frames, 183 B: FULL 1, DIFF 3, HEART 0; 3 withheld (3 out of step, 0 "
                         "late; 1 refresh requests sent); 0 failed; 0 datagrams dropped"),
            std::string::npos)
      << got.err;
  EXPECT_NE(got.err.find("frame 1 from 127.0.0.1:"), std::string::npos) << got.err;
  EXPECT_NE(got.err.find(": template_out_of_step: agent "), std::string::npos) << got.err;
  const auto lines = lines_of(readings);
  expect_same_readings(lines[4] + "\n" + lines[5] + "\n" + lines[6] + "\n" + lines[7] + "\n",
                       got.out);
}

TEST_F(Link, KeyFilesAreGuardedAndNeverShown) {
  write_file(path("readings.jsonl"), kReadings);
  const std::string secret = "my-secret-key-do-not-print-me!!";
  struct Case {
    std::string name;
    mode_t mode;
    std::string bytes, message;
  };
  const std::vector<Case> cases = {
      {"readable by others", 0644, secret, "may be read or written by group or others (mode 644)"},
      {"writable by group", 0620, secret, "(mode 620)"},
      {"too short", 0600, "short", "holds 5 bytes; a key is 16 to 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path key = key_file("key", c.bytes, c.mode);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"send", "--udp", "127.0.0.1:9", "--key-file", key, path("readings.jsonl")},
             {"receive", "--udp", "127.0.0.1:0", "--key-file", key}}) {
      const ToolRun r = run(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

std::string hmac16(std::string_view key, std::string_view frame) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), 16);
}

// A UDP socket of the test itself, on 127.0.0.1.
struct TestSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  explicit TestSocket(uint32_t address = INADDR_LOOPBACK) {
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    socklen_t size = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  }
  ~TestSocket() { ::close(fd); }
  std::string port() const { return std::to_string(ntohs(at.sin_port)); }
  bool receive(std::string& datagram) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    datagram.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return n > 0;
  }
  void send_to(const std::string& port, std::string_view datagram) const {
    sockaddr_in to = at;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

TEST_F(Link, TagsAndTheAllowListDropDatagramsBeforeTheLibrary) {
  write_file(path("readings.jsonl"), kReadings);
  const std::string key_bytes = "0123456789abcdef0123456789abcdef";
  const fs::path key = key_file("key", key_bytes);
  const fs::path other = key_file("other", "fedcba9876543210fedcba9876543210");

  // A datagram is the frame, exactly as send writes it, then its sequence number per agent and
  // template (2 bytes), then the first 16 bytes of the HMAC-SHA-256 of both.
  ASSERT_EQ(run({"send", path("readings.jsonl"), "-o", path("frames.bin")}).status, 0);
  const std::string stream = read_file(path("frames.bin"));
  const std::vector<std::string> frames = frames_of(stream);
  ASSERT_EQ(frames.size(), 5u);
  TestSocket socket;
  ASSERT_EQ(run({"send", "--udp", "127.0.0.1:" + socket.port(), "--key-file", key,
                 path("readings.jsonl")})
                .status,
            0);
  std::vector<std::string> datagrams(frames.size());
  const char* const sequences[] = {"\0\0", "\0\1", "\0\2", "\0\0", "\0\1"};
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(socket.receive(datagrams[i]));
    const std::string carried = frames[i] + std::string(sequences[i], 2);
    EXPECT_EQ(datagrams[i], carried + hmac16(key_bytes, carried)) << "datagram " << i + 1;
  }

  // A receiver with the key drops datagrams without a tag, with another key's tag, or altered
  // (one bit of the frame: a library would have answered "CRC16 mismatch"), and takes the good
  // ones. It stops on SIGINT after the datagrams already waiting.
  {
    Listening l = listen({"--udp", "127.0.0.1:0", "--key-file", key});
    ASSERT_FALSE(l.port.empty()) << l.err;
    ASSERT_EQ(run({"send", "--udp", "127.0.0.1:" + l.port, path("readings.jsonl")}).status, 0);
    ASSERT_EQ(
        run({"send", "--udp", "127.0.0.1:" + l.port, "--key-file", other, path("readings.jsonl")})
            .status,
        0);
    std::string altered = datagrams[0];
    altered[10] ^= 1;
    socket.send_to(l.port, altered);
    socket.send_to(l.port, datagrams[0]);
    socket.send_to(l.port, datagrams[0].substr(0, 16));  // a tag and nothing else
    const ToolRun got = finish(l, true);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("1 frames, 69 B: FULL 1, DIFF 0, HEART 0; 0 withheld; 0 failed; 12 "
                           "datagrams dropped (0 from senders not allowed, 12 with a bad tag)"),
              std::string::npos)
        << got.err;
    EXPECT_EQ(occurrences(got.err, "whose tag does not verify"), 1u) << got.err;
    EXPECT_EQ(got.err.find("CRC16"), std::string::npos) << got.err;
    EXPECT_EQ(lines_of(got.out).size(), 1u) << got.out;
  }

  // A collector without the key tells an operator what is missing.
  {
    Listening l = listen({"--udp", "127.0.0.1:0", "--count", "1"});
    ASSERT_FALSE(l.port.empty()) << l.err;
    socket.send_to(l.port, datagrams[0]);
    const ToolRun got = finish(l);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("the sender seems to sign its datagrams: give --key-file"),
              std::string::npos)
        << got.err;
  }

  // A bare port listens on both loopback addresses; --allow lets ::1 in and drops 127.0.0.1
  // (seen by the system as an IPv4 sender).
  {
    Listening l = listen({"--udp", "0", "--allow", "10.0.0.0/8", "--allow", "::1"});
    ASSERT_FALSE(l.port.empty()) << l.err;
    EXPECT_NE(l.err.find("listening on 127.0.0.1:" + l.port + " and [::1]:" + l.port),
              std::string::npos)
        << l.err;
    ASSERT_EQ(run({"send", "--udp", "127.0.0.1:" + l.port, path("readings.jsonl")}).status, 0);
    ASSERT_EQ(run({"send", "--udp", "[::1]:" + l.port, path("readings.jsonl")}).status, 0);
    const ToolRun got = finish(l, true);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("5 frames, 181 B: FULL 2, DIFF 2, HEART 1; 0 withheld; 0 failed; 5 "
                           "datagrams dropped (5 from senders not allowed, 0 with a bad tag)"),
              std::string::npos)
        << got.err;
    EXPECT_EQ(lines_of(got.out).size(), 5u);
  }
}

TEST_F(Link, LostRepeatedAndLateDatagramsNeverApplyOutOfStep) {
  write_file(path("readings.jsonl"), kReadings);
  ASSERT_EQ(run({"send", path("readings.jsonl"), "-o", path("frames.bin")}).status, 0);
  const std::string stream = read_file(path("frames.bin"));
  const std::vector<std::string> frames = frames_of(stream);
  ASSERT_EQ(frames.size(), 5u);
  // st-1 sends FULL, DIFF, HEART (sequence 0, 1, 2), m-2 FULL, DIFF (0, 1). st-1's HEART
  // arrives before its DIFF: withheld, since the DIFF's values are missing; the DIFF, still the
  // next frame after the FULL, is applied when it comes, and again is a repeat. m-2's FULL
  // arriving again after its DIFF is late.
  const uint16_t sequence[] = {0, 1, 2, 0, 1};
  Listening l = listen({"--udp", "127.0.0.1:0", "--count", "7"});
  ASSERT_FALSE(l.port.empty()) << l.err;
  TestSocket socket;
  for (const size_t i : {0, 2, 1, 1, 3, 4, 3}) {
    socket.send_to(l.port, frames[i] + char(sequence[i] >> 8) + char(sequence[i] & 0xFF));
  }
  const ToolRun got = finish(l);
  EXPECT_EQ(got.status, 1);
  const auto objects = lines_of(got.out);
  ASSERT_EQ(objects.size(), 6u) << got.out;
  EXPECT_NE(objects[1].find(R"("cmd":127,)"), std::string::npos) << objects[1];
  EXPECT_NE(objects[1].find(R"(},"error":"template_out_of_step"})"), std::string::npos)
      << objects[1];
  EXPECT_NE(objects[2].find(R"("cmd":170,)"), std::string::npos) << objects[2];
  EXPECT_EQ(objects[2].find("error"), std::string::npos) << objects[2];
  EXPECT_NE(objects[5].find(R"(},"error":"late_frame"})"), std::string::npos) << objects[5];
  EXPECT_NE(got.err.find("frame 2 from 127.0.0.1:" + socket.port() +
                         ": template_out_of_step: agent "),
            std::string::npos)
      << got.err;
  EXPECT_NE(got.err.find("FULL 2, DIFF 2, HEART 0; 2 withheld (1 out of step, 1 late; 1 refresh "
                         "requests sent), 1 repeated (ignored); 0 failed"),
            std::string::npos)
      << got.err;
  // The refresh request came back to the sender's address: "vR", aid, tid, an 8-byte nonce.
  std::string request;
  ASSERT_TRUE(socket.receive(request));
  ASSERT_EQ(request.size(), 15u);
  EXPECT_EQ(request.substr(0, 2), "vR");
  EXPECT_EQ(request.substr(2, 5), frames[2].substr(frames[2][1] * 4 - 2, 5));

  // A sender's registry directory is refused for receiving over UDP too.
  ASSERT_EQ(run({"send", "--registry", path("tx"), path("readings.jsonl"), "-o", path("f")}).status,
            0);
  const ToolRun refused = run({"receive", "--udp", "127.0.0.1:0", "--registry", path("tx")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("belongs to a sender"), std::string::npos) << refused.err;
}

TEST_F(Link, GatewaysWithTheSameAgentIdsKeepTheirTemplatesApart) {
  // Two gateways send one device each under agent 17, one shape: both templates are tid 24.
  // Their frames arrive interleaved from 127.0.0.1 and 127.0.0.2; each reading must come back
  // with its own device and values.
  std::vector<std::string> sent[2], frames[2];
  for (int g = 0; g < 2; ++g) {
    std::string lines;
    for (int i = 0; i < 4; ++i) {
      const std::string line =
          R"({"device":"gw)" + std::to_string(g + 1) + R"(-dev","status":"online","timestamp":)" +
          std::to_string(1709251200 + 60 * i) + R"(,"sensors":[{"id":"t","status":"ok","value":)" +
          std::to_string(10 * (g + 1) + i) + R"(,"unit":"degC"}],"aid":17})";
      sent[g].push_back(line);
      lines += line + "\n";
    }
    write_file(path("gw" + std::to_string(g)), lines);
    ASSERT_EQ(run({"send", path("gw" + std::to_string(g)), "-o", path("f" + std::to_string(g))})
                  .status,
              0);
    frames[g] = frames_of(read_file(path("f" + std::to_string(g))));
    ASSERT_EQ(frames[g].size(), 4u);
  }
  Listening l = listen({"--udp", "127.0.0.1:0", "--count", "8", "--readings"});
  ASSERT_FALSE(l.port.empty()) << l.err;
  const TestSocket gateways[2] = {TestSocket(INADDR_LOOPBACK), TestSocket(INADDR_LOOPBACK + 1)};
  for (uint16_t i = 0; i < 4; ++i) {
    for (int g = 0; g < 2; ++g) gateways[g].send_to(l.port, frames[g][i] + char(0) + char(i));
  }
  const ToolRun got = finish(l);
  EXPECT_EQ(got.status, 0) << got.err;
  const auto back = lines_of(got.out);
  ASSERT_EQ(back.size(), 8u) << got.out;
  for (int g = 0; g < 2; ++g) {
    std::string mine;
    for (const std::string& line : back) {
      if (line.find("gw" + std::to_string(g + 1) + "-dev") != std::string::npos) mine += line + "\n";
    }
    std::string expected;
    for (const std::string& line : sent[g]) expected += line + "\n";
    expect_same_readings(expected, mine);
  }

  // A collector keeps at most --max-senders apart: the second gateway's datagrams are dropped
  // and counted, the first's all applied.
  Listening one = listen({"--udp", "127.0.0.1:0", "--max-senders", "1", "--idle", "0.5"});
  ASSERT_FALSE(one.port.empty()) << one.err;
  for (uint16_t i = 0; i < 4; ++i) {
    for (int g = 0; g < 2; ++g) gateways[g].send_to(one.port, frames[g][i] + char(0) + char(i));
  }
  const ToolRun capped = finish(one);
  EXPECT_EQ(capped.status, 1);
  EXPECT_NE(capped.err.find("4 frames, "), std::string::npos) << capped.err;
  EXPECT_NE(capped.err.find("4 datagrams dropped (0 from senders not allowed, 0 with a bad tag, 4 "
                            "from senders beyond --max-senders)"),
            std::string::npos)
      << capped.err;
}

TEST_F(Link, AGatewayWhoseCollectorIsNotThereSaysSoAndFails) {
  write_file(path("readings.jsonl"), kReadings);
  int closed_port = 0;
  {
    TestSocket gone;  // a port that was free a moment ago, now closed
    closed_port = std::stoi(gone.port());
  }
  const ToolRun sent = run({"send", "--udp", "127.0.0.1:" + std::to_string(closed_port), "--rate",
                            "200", path("readings.jsonl")});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_NE(sent.err.find("refused by its host"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("nothing listens on"), std::string::npos) << sent.err;
}

TEST_F(Link, ReadingsNotSentAreNamedTheFirstTenAndCounted) {
  // A reading whose frame is larger than a datagram is named with its line and device; of
  // fifteen malformed lines the first ten are named and the rest counted.
  const std::string big =
      R"({"device":"big-1","status":"online","timestamp":1709251200,"sensors":[],"msg":")" +
      std::string(60000, 'x') + "\"}\n";
  std::string input = big;
  for (int i = 0; i < 15; ++i) input += "not json\n";
  write_file(path("readings.jsonl"), input);
  TestSocket sink;
  const ToolRun sent =
      run({"send", "--udp", "127.0.0.1:" + sink.port(), path("readings.jsonl")});
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(sent.err.find("line 1: its frame of 80,"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("does not fit in a datagram (65,507 bytes at most) (device \"big-1\""),
            std::string::npos)
      << sent.err;
  EXPECT_EQ(occurrences(sent.err, "not valid JSON"), 9u) << sent.err;
  EXPECT_NE(sent.err.find("... and 6 more readings not sent"), std::string::npos) << sent.err;
}

TEST_F(Link, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"receive", "--udp", "1.2.3"}, "\"1.2.3\" is not a port number"},
      {{"receive", "--udp", "::1:9000"}, "write an IPv6 address in brackets"},
      {{"receive", "--udp", "[::1:9000"}, "is not [IPV6-ADDRESS]:PORT"},
      {{"receive", "--udp", "9000", "frames.bin"}, "reads no file"},
      {{"receive", "--udp", "9000", "--base64"}, "reads no file, --base64 or --binary"},
      {{"receive", "--udp", "9000", "--allow", "example.com"}, "names are not accepted"},
      {{"receive", "--udp", "9000", "--allow", "10.0.0.0/33"}, "prefix must be a number from 0"},
      {{"receive", "--udp", "9000", "--idle", "0"}, "--idle takes a number of seconds"},
      {{"receive", "--count", "3"}, "--count goes with --udp"},
      {{"receive", "--config", "c.json"}, "--config goes with --readings"},
      {{"send", "--rate", "10"}, "--rate goes with --udp"},
      {{"send", "--udp", "127.0.0.1:0"}, "not 0"},
      {{"send", "--udp", "127.0.0.1:9000", "--base64"}, "leave out -o and --base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
