// wire_vectors: makes the test vectors for peer implementers (docs/wire-vectors.json) with the
// library itself, through its public C interface: sample readings of a few agents sent over
// several rounds (compact line, frame, the receiver's answer), frames built by hand for the
// receiving rules a sender never exercises, damaged frames, and the registry files of the run.
//   wire_vectors FILE          writes the vectors to FILE
//   wire_vectors --check FILE  makes them again and compares them with FILE byte for byte
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_calls.h"
#include "quorvantelix_vextil.h"
#include "sample_run.h"
#include "vector_file.h"

namespace wire_vectors {
namespace {

namespace fs = std::filesystem;

// Status 2 means that the vectors could not be made or compared; it stays apart from the 1 that
// --check returns for a difference.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "wire_vectors: %s\n", what.c_str());
  std::exit(2);
}

// ---- inputs ------------------------------------------------------------------------------

std::string config_json(const Config& c) {
  // A generic lambda, so that one body serves both tables. The entries keep the order in which the
  // config holds them.
  const auto table = [](const auto& entries) {
    Object o;
    for (const auto& [name, code] : entries) o.add_string(name, code);
    return o.render_inline();
  };
  return Object()
      .add("precision", std::to_string(c.precision))
      .add("seconds_to_ms", c.seconds_to_ms ? "true" : "false")
      .add("units", table(c.units))
      .add("statuses", table(c.statuses))
      .render_inline();
}

// Timestamp and values go in through add() as the number text of the sample, so the vectors show
// the same digits that fact_record() parses for the library. Optional fields that are not set are
// left out rather than written as null.
std::string reading_json(const Reading& r) {
  std::vector<std::string> sensors;
  for (const SensorReading& s : r.sensors) {
    sensors.push_back(Object()
                          .add_string("id", s.id)
                          .add_string("status", s.status)
                          .add("value", s.value)
                          .add_string("unit", s.unit)
                          .render_inline());
  }
  std::string list = "[";
  // The comma goes before every element but the first, so a reading without sensors gives "[]".
  for (size_t i = 0; i < sensors.size(); ++i) list += (i > 0 ? "," : "") + sensors[i];
  list += "]";
  Object o;
  o.add_string("device", r.device).add_string("status", r.status).add("timestamp", r.timestamp);
  o.add("sensors", list);
  if (r.geohash) o.add_string("geohash", *r.geohash);
  if (r.url) o.add_string("url", *r.url);
  if (r.msg) o.add_string("msg", *r.msg);
  return o.render_inline();
}

// Looks at the first byte alone, so a frame under another command byte, such as the 64 and 128 of
// frame_checks(), would be "other". An empty frame means that the sender gave none.
const char* kind_of(std::string_view frame) {
  if (frame.empty()) return "none";
  switch (static_cast<uint8_t>(frame[0])) {
    case 63:
      return "FULL";
    case 170:
      return "DIFF";
    case 127:
      return "HEART";
    default:
      return "other";
  }
}

// ---- file system -------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X in place, so it needs a writable buffer of our
    // own.
    std::string pattern = (fs::temp_directory_path() / "wire_vectors.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error_code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Reads in binary mode, since the registry texts are compared byte for byte; a file that cannot be
// opened ends the run.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The registry file of an agent, relative to the registry root.
std::string registry_path(uint32_t aid) {
  // Ten digits hold the largest uint32_t, 4294967295, and the eleventh char is the terminating
  // zero. The folders come from the padded digits, the file name from the plain number: agent 7
  // gives 00/00/7.json, agent 1234567890 gives 12/34/1234567890.json.
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", aid);
  return std::string(digits, 2) + "/" + std::string(digits + 2, 2) + "/" + std::to_string(aid) +
         ".json";
}

// ---- sequences ---------------------------------------------------------------------------

struct Sequence {
  std::string name, note;
  std::vector<std::string> items;  // rendered objects
};

// Making an item also runs the frame through rx. What rx learned from earlier items can shape this
// answer, so the order of the calls is part of the vectors.
std::string frame_item(const std::string& note, const std::string& frame, const Receiver& rx) {
  return Object()
      .add_string("note", note)
      .add_string("frame", hex(frame))
      .add_string("answer", rx.receive(frame))
      .render(8);
}

struct Exchange {
  Sequence sequence;
  // One rendered object per agent, sorted by agent number.
  std::vector<std::string> registry_files;
  std::vector<std::string> frames;  // per step; empty where the sender gave none
};

// Runs the sample steps through sender and receiver, records each step, and ends the run if the
// two sides' registry files differ. It must come before frame_checks(), which alters the frames
// collected here.
Exchange exchange(const Compressor& compressor, const TempDir& tmp) {
  Exchange x;
  x.sequence.name = "exchange";
  x.sequence.note =
      "Sender steps in order. One sender (registry context 1, registry root S) sends each "
      "reading as agent aid; at the step marked sender_restarted it starts again from its "
      "registry files alone (a new context on root S). Every frame goes to one receiver.";
  // Two roots, so that the receiver's files can come only from the frames it was given; otherwise
  // the comparison at the end would prove nothing.
  const std::string sender_root = tmp.sub("sender"), receiver_root = tmp.sub("receiver");
  // The receivers use contexts 101, 102 and 103, and one request uses 104, so no sequence starts
  // with templates learned in another.
  const Receiver rx(101, receiver_root);

  const SampleRun run = sample_run();
  const std::vector<Step>& steps = run.steps;
  const size_t restart_at = run.restart_at;

  // Both senders share the root but not the context, so what the second one knows of the earlier
  // steps has to come from the registry files.
  const Sender first(compressor, 1, sender_root), restarted(compressor, 2, sender_root);
  std::vector<uint32_t> aids;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // restart_at counts from 0 while the written step numbers count from 1: a restart_at of 4
    // marks step 5.
    const Sender& tx = i < restart_at ? first : restarted;
    const std::string frame = tx.send(s.aid, s.force, s.reading);
    // Empty frames are kept as well, so that index i stays step i + 1; frame_checks() finds its
    // frames by these positions.
    x.frames.push_back(frame);
    Object o;
    o.add("step", std::to_string(i + 1));
    if (!s.note.empty()) o.add_string("note", s.note);
    if (i == restart_at) o.add("sender_restarted", "true");
    o.add("aid", std::to_string(s.aid)).add("force_full", s.force ? "true" : "false");
    o.add("reading", reading_json(s.reading)).add_string("line", compressor.line(s.reading));
    o.add_string("kind", kind_of(frame)).add_string("frame", hex(frame));
    // A step without a frame never reaches the receiver and gets a plain JSON null, not a string.
    o.add("answer", frame.empty() ? "null" : json_string(rx.receive(frame)));
    x.sequence.items.push_back(o.render(8));
    // Collects each agent once; the sort below then makes the order of the registry files
    // independent of the order of the steps.
    if (std::find(aids.begin(), aids.end(), s.aid) == aids.end()) aids.push_back(s.aid);
  }

  std::sort(aids.begin(), aids.end());
  for (const uint32_t aid : aids) {
    const std::string path = registry_path(aid);
    const std::string text = read_file(sender_root + "/" + path);
    // Because the two texts must be equal, the one text written to the vectors stands for both
    // sides.
    if (read_file(receiver_root + "/" + path) != text) {
      fail("the receiver's registry file " + path + " differs from the sender's");
    }
    x.registry_files.push_back(Object()
                                   .add("aid", std::to_string(aid))
                                   .add_string("path", path)
                                   .add_string("text", text)
                                   .render(4));
  }
  return x;
}

// Works on its own copy, so the caller's frame stays intact. Flipping the lowest bit always
// changes the byte, for instance "j" (6A) to "k" (6B).
std::string flip_bit(std::string frame, size_t at) {
  frame[at] = static_cast<char>(frame[at] ^ 0x01);
  return frame;
}

// Frames of the exchange under their secure command bytes, and damaged. Steps 1, 6 and 11 are
// agent 7's FULL, DIFF and HEART.
Sequence frame_checks(const std::vector<std::string>& frames) {
  Sequence q;
  q.name = "frame checks";
  q.note = "Frames of the exchange (agent 7, tid 24), changed by hand, to a fresh receiver.";
  const Receiver rx(102, "");
  const std::string& full = frames.at(0);
  const std::string& diff = frames.at(5);
  const std::string& heart = frames.at(10);
  // The positions are fixed numbers, so a change to the sample run could move other kinds of
  // frames there. This check stops the run before the notes below become untrue; at() already
  // throws when there are too few steps.
  if (std::string(kind_of(full)) != "FULL" || std::string(kind_of(diff)) != "DIFF" ||
      std::string(kind_of(heart)) != "HEART") {
    fail("steps 1, 6 and 11 are not agent 7's FULL, DIFF and HEART");
  }
  // Changes the command byte and leaves the CRC-16 stale. Wrapping the result in with_crc16() or
  // not decides which of the two checks the frame meets.
  const auto command = [](std::string f, uint8_t c) {
    f[0] = static_cast<char>(c);
    return f;
  };
  auto& items = q.items;
  // The FULL has to come first: the receiver is new, and the DIFF and HEART frames of tid 24 build
  // on its template.
  items.push_back(frame_item("step 1 under the secure command byte 64, CRC-16 recomputed",
                             with_crc16(command(full, 64)), rx));
  items.push_back(frame_item("step 11 (HEART) under 128, CRC-16 recomputed",
                             with_crc16(command(heart, 128)), rx));
  // With one address the header takes 1 + 1 + 4 + 1 + 6 = 13 bytes, so index 14 is the second byte
  // of the body.
  items.push_back(frame_item("step 6 (DIFF) with one bit of its body flipped: the CRC-16 fails",
                             flip_bit(diff, 14), rx));
  items.push_back(frame_item("4 bytes", heart.substr(0, 4), rx));
  // The minimum is command, address count, r addresses of 4 bytes, tid, 6 bytes of timestamp,
  // CRC-8 and CRC-16: 1 + 1 + 4r + 1 + 6 + 1 + 2 = 12 + 4r, which is 16 for one address.
  items.push_back(
      frame_item("15 bytes, one address: shorter than 12 + 4r", heart.substr(0, 15), rx));
  {
    std::string f = heart;
    // Byte 1 is the address count. Three addresses need at least 12 + 12 = 24 bytes, and this
    // HEART has 16.
    f[1] = 3;
    items.push_back(frame_item("three addresses announced, 16 bytes: shorter than 12 + 4r", f, rx));
  }
  // A HEART has an empty body, so its CRC-8 directly follows the 13-byte header, at index 13.
  items.push_back(frame_item("step 11 with a wrong CRC-8 byte, CRC-16 recomputed: accepted",
                             with_crc16(flip_bit(heart, 13)), rx));
  items.push_back(frame_item("command 16, CRC-16 recomputed", with_crc16(command(heart, 16)), rx));
  items.push_back(frame_item("command 16, CRC-16 not recomputed: the CRC is checked first",
                             command(heart, 16), rx));
  {
    std::string f = heart;
    // After the command, the count and one 4-byte address, the tid is at index 6.
    f[6] = 26;
    items.push_back(frame_item("tid 26, never learned", with_crc16(f), rx));
  }
  // The body is the mask 02, the length 04 and the three bytes "jfy". The length passed to
  // std::string is the real 5 bytes, not the announced value length.
  items.push_back(frame_item("DIFF whose value runs past the body (length 4, 3 bytes there)",
                             build_frame(170, {7}, 24, kStartMs, std::string("\x02\x04jfy", 5)),
                             rx));
  items.push_back(frame_item("DIFF with an empty body: no room for its 1-byte mask",
                             build_frame(170, {7}, 24, kStartMs, ""), rx));
  // Must stay last: its answer shows the state of the template after all the frames before it.
  items.push_back(frame_item("step 6 as sent: the failed DIFFs changed nothing", diff, rx));
  return q;
}

// Frames built by hand for agent 9, for the receiving rules that the library's sender does
// not exercise.
Sequence receiver_rules() {
  Sequence q;
  q.name = "receiver rules";
  q.note = "Frames built by hand (mostly agent 9), to a fresh receiver.";
  const Receiver rx(103, "");
  const uint64_t t1 = kStartMs, t2 = kStartMs + 300000;  // tokens AY33T4QA and AY33VBfg
  const auto full = [&](uint8_t tid, std::string_view line, uint64_t t = kStartMs) {
    return build_frame(63, {9}, tid, t, line);
  };
  // HEART frames carry t2 while the FULL lines hold the token of t1, so an answer shows whether
  // its time came from the frame or from the template.
  const auto heart = [&](uint8_t tid) { return build_frame(127, {9}, tid, t2, ""); };
  auto& items = q.items;
  // Items run in the order of these calls. Most rules have a tid of their own, so that one
  // template does not replace another, and a HEART must follow the FULL of its tid.
  const auto add = [&](const std::string& note, const std::string& frame) {
    items.push_back(frame_item(note, frame, rx));
  };

  add("values that do not decode give 0.0; a slot without \".\" is all status",
      full(30,
           "9;v.1.AY33T4QA|a>k.Z:|b>k.Z:-|c>k.Z:+1|d>k.Z:1*|e>k.Z:-aZl8N0y58M8|"
           "f>k.Z:aZl8N0y58M7|g>k.Z:-aZl8N0y58M7|h>:1|i>k:2|j>.x:-0|"));
  add("HEART of tid 30: the line rebuilt with the frame's token", heart(30));
  add("url pieces: the last one that decodes (strict Base64url, UTF-8) gives the url; "
      "a message that is not UTF-8 is left out",
      full(31, "9;u.1.AY33T4QA|#aGk|#ZXhhbXBsZS5jb20vYQ|#aGk=|#aGj|#_w|@_w"));
  add("a message with padding is left out; a url naming its own scheme",
      full(32, "9;u.1.AY33T4QA|#ZnRwOi8vZmlsZXMuZXhhbXBsZS5jb20|@aGk="));
  add("a url whose scheme does not start with a letter gets https:// in front",
      full(40, "9;u.1.AY33T4QA|#MWFiOi8veA|"));
  add("the message starts at the first \"@\" and ends at the next \"|\": the sensor after it "
      "is not read",
      full(33, "9;z.1.AY33T4QA@aGk|t>k.C:iZq|"));
  add("HEART of tid 33: its signature has no message, the rebuilt line has the sensor", heart(33));
  add("an \"@\" inside the header: the header before it has no \".\", so no id and no s; the "
      "body does not decompose either, and nothing is learned",
      full(34, "9;m@aGk|x>k.C:1|"));
  add("a message before any piece: the line yields nothing, not even the message",
      full(41, "9;@aGk|x.1.AY33T4QA|t>k.C:1|"));
  // This item and the next three belong together: a good FULL, two FULLs that must not replace its
  // template, and a HEART that shows which template is in force.
  add("tid 35 learned", full(35, "9;y.1.AY33T4QA|t>k.C:iZq|"));
  add("a FULL for tid 35 that does not decompose (no \".\" in its header): the answer holds "
      "what parses, tid 35 keeps its template",
      full(35, "9;y|t>k.C:jfy|"));
  // The byte FF never occurs in valid UTF-8.
  add("a FULL for tid 35 that is not UTF-8: only the meta, nothing learned",
      full(35, std::string("9;y.1.AY33T4QA|t>k.C:\xff|")));
  add("HEART of tid 35: still the first template", heart(35));
  add("two header pieces: id and s, no t_raw", full(36, "9;x.1|t>k.C:1|"));
  add("HEART of tid 36: the token takes the second piece", heart(36));
  add("four header pieces: t_raw from the third", full(37, "9;x.1.AY33T4QA.z|t>k.C:1|"));
  add("HEART of tid 37: t_raw still from the third piece, not the frame's timestamp", heart(37));
  add("a third piece that is not 6 bytes: no t_raw", full(38, "9;x.1.AY33|t>k.C:1|"));
  add("odd pieces: the last \":\" splits a sensor piece, pieces without \">\" are skipped, the "
      "last \"&\" piece gives the geohash",
      full(39, "9;p.1.AY33T4QA|a>b.c:d:1|k||x:y>z|&g1|&g2|q>:|"));
  // F2 is 1111 0010: bit 1 names a slot, bits 4 to 7 lie beyond the four slots. Then come the
  // length 01, the value "2" and the surplus "zz". The literal is split because "\x012" would be
  // read as one hex escape.
  add("DIFF of tid 39 (4 slots, 1-byte mask F2): bits 4 to 7 name no slot, bytes after the last "
      "value are ignored",
      build_frame(170, {9}, 39, t2,
                  std::string("\xf2\x01"
                              "2zz",
                              5)));
  // Uses tid 39 again, which was learned for agent 9, the second address here.
  add("two addresses: the last one is the agent", build_frame(127, {5, 9}, 39, t1, ""));
  add("no address: agent 0", build_frame(63, {}, 24, t1, "n.1.AY33T4QA|t>k.C:1|"));
  return q;
}

Sequence requests() {
  Sequence q;
  q.name = "requests";
  q.note =
      "Requests of the library's receiving call (not frames): the request text and its answer.";
  // These texts go to decompress_request() directly, since the request itself is under test and
  // Receiver would build a well-formed one. The second packet is the fourth without its "=="
  // padding; the third is just its first four characters, which makes 3 bytes.
  for (const std::string request :
       {"[", "{\"packet_b64\":\"fwEAAAAHGAGN91irwABEZw\"}", "{\"packet_b64\":\"fwEA\"}",
        "{\"ctx_id\":104,\"packet_b64\":\"fwEAAAAHGAGN91irwABEZw==\",\"registry_root\":null}"}) {
    q.items.push_back(Object()
                          .add_string("request", request)
                          .add_string("answer", decompress_request(request))
                          .render(8));
  }
  return q;
}

std::string render_sequence(const Sequence& s) {
  return Object()
      .add_string("name", s.name)
      .add_string("note", s.note)
      .add("items", render_array(s.items, 6))
      .render(4);
}

// Builds the whole file as one string. The registry files are read into x while tmp exists, and
// they are listed by relative path, so the random folder name does not get into those entries.
std::string make_vectors() {
  char version[32];
  if (qv_vextil_version(version, sizeof version) != 1) fail("no version");
  const Config config = sample_config();
  const Compressor compressor(config);
  const TempDir tmp;
  Exchange x = exchange(compressor, tmp);
  // Elements of a braced list are evaluated from left to right, so the sequences run in the order
  // in which they are written.
  const std::vector<Sequence> sequences = {x.sequence, frame_checks(x.frames), receiver_rules(),
                                           requests()};
  std::vector<std::string> rendered;
  for (const Sequence& s : sequences) rendered.push_back(render_sequence(s));
  return Object()
             .add_string("about",
                         "Test vectors for peers of quorvantelix_vextil, made by the library "
                         "(tools/wire_vectors); docs/wire-format.md says how to use them.")
             .add_string("library", version)
             .add_string("bytes", "frames as lowercase hex")
             .add("config", config_json(config))
             .add("sequences", render_array(rendered, 2))
             .add("registry_files", render_array(x.registry_files, 2))
             .render(0) +
         "\n";
}

}  // namespace
}  // namespace wire_vectors

int main(int argc, char** argv) {
  // Any other first word with three arguments falls through to the usage message.
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: wire_vectors FILE | wire_vectors --check FILE\n");
    return 2;
  }
  const std::string path = argv[argc - 1];
  // Made before the output file is opened: opening truncates it, so a failure in the library
  // leaves the existing vectors as they were.
  const std::string text = wire_vectors::make_vectors();
  if (!check) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return out.good() ? 0 : 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "wire_vectors: cannot read %s\n", path.c_str());
    return 2;
  }
  std::ostringstream s;
  s << in.rdbuf();
  const std::string committed = s.str();
  if (committed == text) return 0;
  size_t at = 0, line = 1;
  while (at < committed.size() && at < text.size() && committed[at] == text[at]) {
    if (text[at++] == '\n') ++line;
  }
  std::fprintf(stderr,
               "wire_vectors: %s differs from what the library makes now, first at line %zu; "
               "if the change is intended, run: wire_vectors %s\n",
               path.c_str(), line, path.c_str());
  return 1;
}
