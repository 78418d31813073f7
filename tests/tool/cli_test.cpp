// The vextil command-line tool, run as a program on small fixtures: send then receive gives
// the readings back, inspect explains known frames, bad input is refused with the line and a
// non-zero exit, the demo's round-trip check passes on the committed sample slice, and the
// generator is deterministic.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <set>
#include <string>
#include <vector>

#include "tool/tool_run.h"

namespace {

using namespace vextil_test;

// Readings of two devices: a first reading, a changed value (DIFF), only a new time (HEART), a
// new status and an added sensor (a new shape: FULL), and a second device with an aid of its
// own, a timestamp in milliseconds, an empty unit and a negative value.
const char* kReadings =
    R"({"device":"st-1","status":"online","timestamp":1709251200,"sensors":[{"id":"t","status":"ok","value":21.5,"unit":"degC"},{"id":"p","status":"ok","value":1013.25,"unit":"hPa"}],"geohash":"u33dc0c","url":"https://example.com/st-1","msg":"door opened"})"
    "\n"
    R"({"device":"st-1","status":"online","timestamp":1709251260,"sensors":[{"id":"t","status":"ok","value":21.6,"unit":"degC"},{"id":"p","status":"ok","value":1013.25,"unit":"hPa"}],"geohash":"u33dc0c","url":"https://example.com/st-1","msg":"door opened"})"
    "\n\n"
    R"({"device":"st-1","status":"online","timestamp":1709251320.5,"sensors":[{"id":"t","status":"ok","value":21.6,"unit":"degC"},{"id":"p","status":"ok","value":1013.25,"unit":"hPa"}],"geohash":"u33dc0c","url":"https://example.com/st-1","msg":"door opened"})"
    "\n"
    R"({"device":"st-1","status":"maintenance","timestamp":1709251380,"sensors":[{"id":"t","status":"stale","value":21.6,"unit":"degC"},{"id":"p","status":"ok","value":1013.2,"unit":"hPa"},{"id":"uv","status":"ok","value":0.5,"unit":"UVI"}]})"
    "\n"
    R"({"device":"m-2","status":"online","timestamp":1709251200123,"sensors":[{"id":"pf","status":"ok","value":-3.25,"unit":""}],"aid":42})"
    "\n";

struct Sensor {
  std::string id, status, unit;
  double value;
};
struct Expected {
  int cmd;
  std::string id, status;
  uint64_t t_raw;
  std::vector<Sensor> sensors;
  bool extras;  // geohash, url and msg of the first device
};

// The objects kReadings come back as, with the default code tables (online 1, maintenance m,
// ok k, stale s; degC C, hPa P; an empty unit is written Z).
const std::vector<Expected> kExpected = {
    {63, "st-1", "1", 1709251200000, {{"t", "k", "C", 21.5}, {"p", "k", "P", 1013.25}}, true},
    {170, "st-1", "1", 1709251260000, {{"t", "k", "C", 21.6}, {"p", "k", "P", 1013.25}}, true},
    {127, "st-1", "1", 1709251320500, {{"t", "k", "C", 21.6}, {"p", "k", "P", 1013.25}}, true},
    {63,
     "st-1",
     "m",
     1709251380000,
     {{"t", "s", "C", 21.6}, {"p", "k", "P", 1013.2}, {"uv", "k", "UVI", 0.5}},
     false},
    {63, "m-2", "1", 1709251200123, {{"pf", "k", "Z", -3.25}}, false},
};

void expect_objects(const std::string& output, const std::vector<Expected>& want) {
  const auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), want.size()) << output;
  simdjson::dom::parser parser;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("object " + std::to_string(i + 1) + ": " + lines[i]);
    simdjson::dom::element o;
    ASSERT_EQ(parser.parse(lines[i]).get(o), simdjson::SUCCESS);
    const Expected& w = want[i];
    EXPECT_EQ(int64_t(o["__packet_meta__"]["cmd"]), w.cmd);
    EXPECT_EQ(std::string_view(o["id"]), w.id);
    EXPECT_EQ(std::string_view(o["s"]), w.status);
    EXPECT_EQ(uint64_t(o["t_raw"]), w.t_raw);
    for (size_t k = 0; k < w.sensors.size(); ++k) {
      const std::string s = "s" + std::to_string(k + 1);
      EXPECT_EQ(std::string_view(o[s + "_id"]), w.sensors[k].id);
      EXPECT_EQ(std::string_view(o[s + "_s"]), w.sensors[k].status);
      EXPECT_EQ(std::string_view(o[s + "_u"]), w.sensors[k].unit);
      EXPECT_DOUBLE_EQ(double(o[s + "_v"]), w.sensors[k].value);
    }
    EXPECT_TRUE(o["s" + std::to_string(w.sensors.size() + 1) + "_id"].error());
    if (w.extras) {
      EXPECT_EQ(std::string_view(o["geohash"]), "u33dc0c");
      EXPECT_EQ(std::string_view(o["url"]), "https://example.com/st-1");
      EXPECT_EQ(std::string_view(o["msg"]), "door opened");
    } else {
      EXPECT_TRUE(o["geohash"].error());
      EXPECT_TRUE(o["msg"].error());
    }
  }
}

TEST_F(Vextil, SendThenReceiveGivesTheReadingsBackInBothFrameForms) {
  write_file(path("readings.jsonl"), kReadings);
  const ToolRun binary = run({"send", path("readings.jsonl"), "-o", path("frames.bin")});
  ASSERT_EQ(binary.status, 0) << binary.err;
  EXPECT_NE(binary.err.find("5 readings, frames: FULL 3, DIFF 1, HEART 1"), std::string::npos)
      << binary.err;
  const std::string frames = read_file(path("frames.bin"));
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0], '\0');  // length-prefixed

  const ToolRun received = run({"receive", path("frames.bin")});
  ASSERT_EQ(received.status, 0) << received.err;
  expect_objects(received.out, kExpected);

  const ToolRun text = run({"send", "--base64", "-q"}, kReadings);  // from standard input
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.err.empty());
  EXPECT_EQ(lines_of(text.out).size(), 5u);
  const ToolRun received_text = run({"receive", "-q"}, text.out);
  ASSERT_EQ(received_text.status, 0) << received_text.err;
  EXPECT_EQ(received_text.out, received.out);
}

// A url comes back as it was sent, whatever its scheme: https travels without its scheme and
// gets it back, any other scheme travels whole and is kept.
TEST_F(Vextil, UrlsComeBackAsSentWithAnyScheme) {
  const std::vector<std::string> urls = {"https://example.com/a", "http://example.com/b",
                                         "coap://[fe80::1]/s", "example.com/c"};
  std::string readings;
  for (size_t i = 0; i < urls.size(); ++i) {
    readings += R"({"device":"u-)" + std::to_string(i) +
                R"(","status":"online","timestamp":1709251200,"sensors":[{"id":"t","status":"ok","value":1,"unit":"degC"}],"url":")" +
                urls[i] + "\"}\n";
  }
  const ToolRun sent = run({"send", "--base64", "-q"}, readings);
  ASSERT_EQ(sent.status, 0) << sent.err;
  const ToolRun received = run({"receive", "-q"}, sent.out);
  ASSERT_EQ(received.status, 0) << received.err;
  const auto objects = lines_of(received.out);
  ASSERT_EQ(objects.size(), urls.size());
  simdjson::dom::parser parser;
  for (size_t i = 0; i < urls.size(); ++i) {
    simdjson::dom::element o;
    ASSERT_EQ(parser.parse(objects[i]).get(o), simdjson::SUCCESS);
    const std::string want = i == 3 ? "https://" + urls[i] : urls[i];
    EXPECT_EQ(std::string_view(o["url"]), want);
  }
}

TEST_F(Vextil, RegistryRootsAndForcedFullFrames) {
  const auto readings = lines_of(kReadings);
  const std::string sender = path("sender"), receiver = path("receiver");
  const ToolRun first = run({"send", "--base64", "--registry", sender}, readings[0] + "\n");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(run({"receive", "--registry", receiver}, first.out).status, 0);

  // A new sender process told not to begin with FULL frames finds the template in its files
  // and sends a DIFF, which a new receiver process decodes from its own files.
  const ToolRun second =
      run({"send", "--base64", "--no-full-first", "--registry", sender}, readings[1] + "\n");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("FULL 0, DIFF 1"), std::string::npos) << second.err;
  const ToolRun got = run({"receive", "--registry", receiver}, second.out);
  ASSERT_EQ(got.status, 0) << got.err;
  expect_objects(got.out, {kExpected[1]});

  // A receiver without those files cannot decode it, and says why.
  const ToolRun lost = run({"receive"}, second.out);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "{\"error\":\"fusion_receive_apply_failed\"}\n");
  EXPECT_NE(lost.err.find("frame 1: fusion_receive_apply_failed: a DIFF or HEART frame for a "
                          "template this receiver has not learned"),
            std::string::npos)
      << lost.err;

  // --full-first brings such a receiver up to date: the run starts with a FULL frame.
  const ToolRun resync =
      run({"send", "--base64", "--registry", sender, "--full-first"}, readings[1] + "\n");
  EXPECT_NE(resync.err.find("FULL 1, DIFF 0"), std::string::npos) << resync.err;
  const ToolRun caught_up = run({"receive"}, resync.out);
  ASSERT_EQ(caught_up.status, 0) << caught_up.err;
  expect_objects(
      caught_up.out,
      {{63, "st-1", "1", 1709251260000, {{"t", "k", "C", 21.6}, {"p", "k", "P", 1013.25}}, true}});

  // --full-every 2 forces FULL on each agent's 1st, 3rd, ... reading (st-1's 4th is a new shape).
  const ToolRun every = run({"send", "--base64", "--full-every", "2"}, kReadings);
  EXPECT_NE(every.err.find("5 readings, frames: FULL 4, DIFF 1, HEART 0"), std::string::npos)
      << every.err;
}

TEST_F(Vextil, BadReadingsNameTheLineAndStopTheRun) {
  const std::string good = lines_of(kReadings)[0];
  std::string many = R"({"device":"a","status":"ok","timestamp":1,"sensors":[)";
  for (int i = 0; i < 65; ++i)
    many += std::string(i ? "," : "") + R"({"id":"s","status":"ok","value":1,"unit":""})";
  many += "]}";
  struct Case {
    const char* name;
    std::string line;
    const char* message;
  } cases[] = {
      {"not JSON", R"({"device":"a",)", "not valid JSON"},
      {"not an object", "[1,2]", "a reading must be a JSON object, got an array"},
      {"missing key", R"({"device":"a","status":"ok","sensors":[]})", "missing \"timestamp\""},
      {"unknown key", R"({"device":"a","status":"ok","timestamp":1,"sensors":[],"extra":1})",
       "unknown key \"extra\""},
      {"duplicate key", R"({"device":"a","device":"b","status":"ok","timestamp":1,"sensors":[]})",
       "the key \"device\" is given twice"},
      {"wrong type",
       R"({"device":"a","status":"ok","timestamp":1,"sensors":[{"id":"t","status":"ok","value":"x","unit":"C"}]})",
       "sensors[0].value must be a number, got a string"},
      {"incomplete sensor",
       R"({"device":"a","status":"ok","timestamp":1,"sensors":[{"id":"t","status":"ok","value":1}]})",
       "sensors[0] has no \"unit\""},
      {"separator", R"({"device":"a|b","status":"ok","timestamp":1,"sensors":[]})",
       "device \"a|b\" contains '|', which a compact line cannot carry"},
      {"dot in a status", R"({"device":"a","status":"o.k","timestamp":1,"sensors":[]})",
       "status \"o.k\" contains '.'"},
      // A signature holds these texts as they are: its placeholders would garble the rebuilt line.
      {"timestamp placeholder in the header",
       R"({"device":"a{TS}","status":"ok","timestamp":1,"sensors":[]})",
       "device \"a{TS}\" contains \"{TS}\", which a template uses as a placeholder"},
      {"value placeholder in a sensor id",
       R"({"device":"a","status":"ok","timestamp":1,"sensors":[{"id":"t\u0001","status":"ok","value":1,"unit":""}]})",
       "sensors[0].id \"t\\u0001\" contains the byte 01"},
      {"url marker",
       R"({"device":"a","status":"ok","timestamp":1,"sensors":[{"id":"#t","status":"ok","value":1,"unit":""}]})",
       "sensors[0].id \"#t\" starts with '#'"},
      {"negative time", R"({"device":"a","status":"ok","timestamp":-1,"sensors":[]})",
       "timestamp must not be negative"},
      {"aid out of range",
       R"({"device":"a","status":"ok","timestamp":1,"sensors":[],"aid":4294967296})",
       "aid must be an integer from 0 to 4294967295"},
      {"too many sensors", many, "sensors holds 65 entries; at most 64"},
      {"value beyond the precision",
       R"({"device":"a","status":"ok","timestamp":1,"sensors":[{"id":"t","status":"ok","value":1e300,"unit":""}]})",
       "sensors[0].value 1e+300 is too large for the configured precision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank line before the bad one: line numbers count every line of the file.
    write_file(path("in.jsonl"), good + "\n\n" + c.line + "\n" + good + "\n");
    const ToolRun r = run({"send", "--base64", "--stop-on-error", path("in.jsonl")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in.jsonl, line 3: " + std::string(c.message)), std::string::npos)
        << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 1u) << "the reading before the bad line is still sent";
  }
}

TEST_F(Vextil, ConfigurationFiles) {
  const std::string reading = lines_of(kReadings)[5];  // value -3.25 (line 3 is blank)
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  } refused[] = {
      {"precision out of range", R"({"precision":19})",
       "precision must be an integer from 0 to 18"},
      {"unknown key", R"({"precison":4})", "unknown key \"precison\""},
      {"unit with a slash", R"({"units":{"m/s":"v"}})", "a name with '/' never matches"},
      {"unit with an exponent", R"({"units":{"m2":"q"}})",
       "trailing digits of a unit are an exponent"},
      {"status code with a dot", R"({"statuses":{"ok":"o.k"}})", "contains '.'"},
      {"status code with a placeholder", R"({"statuses":{"ok":"{TS}"}})",
       "holds the byte 01 or \"{TS}\""},
      {"code that looks like an escape", R"({"statuses":{"ok":"~k"}})",
       "must not begin with \"~\""},
      {"name that looks like an escape", R"({"units":{"~deg":"D"}})",
       "must not begin with \"~\""},
      {"not JSON", "{", "not valid JSON"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    write_file(path("config.json"), c.json);
    const ToolRun r = run({"send", "--base64", "--config", path("config.json")}, reading + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }

  // The defaults, printed and read back, send the same frames as the built-in defaults.
  const ToolRun printed = run({"send", "--print-config"});
  ASSERT_EQ(printed.status, 0);
  write_file(path("defaults.json"), printed.out);
  EXPECT_EQ(run({"send", "--base64", "--config", path("defaults.json")}, kReadings).out,
            run({"send", "--base64"}, kReadings).out);

  // Another precision is warned about: the result objects' values come out 100 times too small
  // (receive --readings reads them right, see readings_test.cpp).
  write_file(path("p2.json"), R"({"precision":2,"units":{}})");
  const ToolRun p2 = run({"send", "--base64", "--config", path("p2.json")}, reading + "\n");
  ASSERT_EQ(p2.status, 0);
  EXPECT_NE(p2.err.find("warning: precision 2: the library's receiving call always divides "
                        "values by 10000, so the result objects of `vextil receive` hold values "
                        "100 times too small"),
            std::string::npos)
      << p2.err;
  EXPECT_NE(run({"receive"}, p2.out).out.find("\"s1_v\":-0.0325"), std::string::npos);
}

// The FULL, DIFF and HEART frames of one template (aid 7, tid 24) in Base64.
const char* kWorkedFrames =
    "PwEAAAAHGAAAAAAAZDc7Ny5PTi5BQUFBQUFCa3x0Pk9OLkM6WjhrfHA+T0suaFBhOkd2VnF8JfNM\n"
    "qgEAAAAHGAAAAAAAyAgER3ZYMhmTeQ==\n"
    "fwEAAAAHGAAAAAABLADhnQ==\n";

TEST_F(Vextil, InspectExplainsFramesAndFindsDamage) {
  const ToolRun r = run({"inspect"}, kWorkedFrames);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want :
       {"frame 1: 57 bytes at offset 0\n  command    63 FULL\n  agent      7\n  tid        24\n"
        "  timestamp  100 (1970-01-01 00:00:00.100 UTC)\n  body       41 bytes, CRC-8 25 ok\n"
        "  trailer    CRC-16 F34C ok\n  line       7;7.ON.AAAAAABk|t>ON.C:Z8k|p>OK.hPa:GvVq|\n"
        "  template   7.ON.{TS}|t>{}:{}|p>{}:{}|  (4 value slots)\n",
        "  command    170 DIFF\n",
        "  changes    mask 08 (template of 4 value slots)\n             slot 3 = \"GvX2\"\n",
        "  command    127 HEART\n",
        "  values     unchanged since the last frame of this template\n",
        "3 frames, 95 B: FULL 1, DIFF 1, HEART 1, other 0; 0 damaged or unreadable\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << r.out;
  }

  // A DIFF alone: no FULL frame tells the mask length, so it is guessed (and found).
  const ToolRun diff = run({"inspect"}, lines_of(kWorkedFrames)[1] + "\n");
  EXPECT_EQ(diff.status, 0);
  EXPECT_NE(diff.out.find("mask 08 (mask length guessed"), std::string::npos) << diff.out;

  struct Case {
    const char* name;
    std::string input;
    const char* message;
  } damaged[] = {
      {"trailer", "PwEAAAAHGAAAAAAAZDc7Ny5PTi5BQUFBQUFCa3x0Pk9OLkM6WjhrfHA+T0suaFBhOkd2VnF8JfNN\n",
       "trailer    CRC-16 F34D DAMAGED (computed F34C)"},
      {"too short", "AAAA\n", "3 bytes are too short for a frame with 0 addresses (needs 12)"},
      {"not Base64", "not*base64\n", "frame 1 (the line at byte offset 0): not valid Base64"},
      {"binary cut short", std::string("\0\0\0\x39\x3F\x01", 6),
       "frame 1 at byte offset 0: 57 bytes announced, but the stream ends after 2"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    const ToolRun d = run({"inspect"}, c.input);
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.out.find(c.message), std::string::npos) << d.out;
  }
}

TEST_F(Vextil, ReceiveAnswersEveryFrameAndReportsTheBadOnes) {
  const auto worked = lines_of(kWorkedFrames);
  const std::string damaged =
      "PwEAAAAHGAAAAAAAZDc7Ny5PTi5BQUFBQUFCa3x0Pk9OLkM6WjhrfHA+T0suaFBhOkd2VnF8JfNN";
  // The DIFF comes once before its template was learned (the FULL was damaged) and once after.
  const ToolRun r = run({"receive", "--base64"}, damaged + "\nnot*base64\n" + worked[1] + "\n" +
                                                     worked[0] + "\n" + worked[1] + "\n");
  EXPECT_EQ(r.status, 1);
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  EXPECT_NE(out[0].find(R"("crc16_ok":false)"), std::string::npos);
  EXPECT_NE(out[0].find(R"("error":"CRC16 mismatch")"), std::string::npos);
  EXPECT_EQ(out[1], R"({"error":"invalid_packet_b64"})");
  EXPECT_EQ(out[2], R"({"error":"fusion_receive_apply_failed"})");
  EXPECT_NE(out[3].find(R"("s2_v":1013.25)"), std::string::npos);
  EXPECT_NE(out[4].find(R"("s2_v":1013.26)"), std::string::npos);
  for (const char* want :
       {"frame 1: CRC16 mismatch: the frame is damaged",
        "frame 2 (the line at byte offset 77): invalid_packet_b64: not valid Base64",
        "frame 3: fusion_receive_apply_failed", "5 frames: FULL 1, DIFF 1, HEART 0; 3 failed"}) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }

  const ToolRun cut = run({"receive"}, std::string("\0\0\0\x39\x3F\x01", 6));
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("57 bytes announced, but the stream ends after 2"), std::string::npos);
}

TEST_F(Vextil, DemoRoundTripOnTheCommittedSlice) {
  const std::string slice = std::string(QV_SOURCE_DIR) + "/data/sample_small.jsonl";
  const ToolRun r = run({"demo", "--sample", slice});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("readings     600 from 12 devices"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("round trip   all 600 readings came back as sent (values to 4 decimal places)"),
      std::string::npos)
      << r.out;

  // The check is not blind: with precision 2 every value comes back wrong, and it says so.
  write_file(path("p2.json"), R"({"precision":2})");
  const ToolRun wrong = run({"demo", "--sample", slice, "--config", path("p2.json")});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("round trip   FAILED: "), std::string::npos) << wrong.out;
  EXPECT_NE(wrong.out.find("_v\""), std::string::npos) << wrong.out;

  // With registry roots the demo writes both sides' files and still round-trips.
  const ToolRun files = run({"demo", "--sample", slice, "--registry", path("reg")});
  ASSERT_EQ(files.status, 0) << files.out;
  EXPECT_TRUE(fs::exists(path("reg") / "sender"));
  EXPECT_TRUE(fs::exists(path("reg") / "receiver"));
}

TEST_F(Vextil, GeneratorIsDeterministic) {
  const std::string slice = read_file(std::string(QV_SOURCE_DIR) + "/data/sample_small.jsonl");
  const ToolRun again = run({"generate", "--readings", "600", "--devices", "12", "--seed", "7"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, slice) << "data/sample_small.jsonl is this command's output";
  const ToolRun other = run({"generate", "--readings", "600", "--devices", "12", "--seed", "8"});
  EXPECT_NE(other.out, slice);

  // The default sample: 100,000 readings of 300 devices of every kind, each line a reading
  // that send accepts.
  ASSERT_EQ(run({"generate", "-o", path("sample.jsonl")}).status, 0);
  const auto lines = lines_of(read_file(path("sample.jsonl")));
  EXPECT_EQ(lines.size(), 100000u);
  std::set<std::string> devices;
  for (const auto& l : lines) devices.insert(l.substr(11, l.find('"', 11) - 11));
  EXPECT_EQ(devices.size(), 300u);
  EXPECT_TRUE(devices.count("ws-0120") && devices.count("pm-0105") && devices.count("trk-0075"));
}

TEST_F(Vextil, HelpAndUsageErrors) {
  for (const char* command : {"send", "receive", "inspect", "demo", "generate"}) {
    SCOPED_TRACE(command);
    const ToolRun help = run({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: vextil ") + command, 0), 0u) << help.out;
    const ToolRun bad = run({command, "--no-such-option"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown option --no-such-option"), std::string::npos) << bad.err;
  }
  EXPECT_EQ(run({"--help"}).status, 0);
  const ToolRun unknown = run({"sned"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown command \"sned\""), std::string::npos);
  EXPECT_EQ(run({"send", "--chunk", "0"}).status, 2);
  EXPECT_EQ(run({"send", "--context"}).status, 2);
}

}  // namespace
