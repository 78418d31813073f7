// Readings plans against the straightforward road: which signatures get a plan, that a plan
// writes exactly the object of the rebuilt line (line_to_json plus "__packet_meta__"), and that
// it gives way to values that would change how the line splits.
#include "fusion/decode/readings_plan.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/compact_json_object.h"
#include "codec/utf8.h"
#include "fusion/decode/line_to_json.h"
#include "fusion/decode/template_decoder.h"

namespace qv::fusion {
namespace {

using registry::ValueList;

// These tests hold ReadingsPlan to the slower way of answering a frame: rebuild the line from
// signature, token and values, then turn it into JSON. reference() builds that expected text and
// frame() supplies matching frame fields, so a plan's output can be compared byte for byte. One
// test settles which signatures get a plan, the next compares the output, the third checks that
// write_object returns false for values it must leave to the other road, and the last bounds the
// plan's memory. A plan is made once from a signature and its slot count, then used with values
// that change.
constexpr uint32_t kAid = 598726283;
constexpr uint32_t kTid = 24;

ReadingsPlan::Frame frame(uint8_t command = 170, uint64_t timestamp = 1709251200138) {
  // A deque does not move its elements when it grows at the end, so what refers to an earlier
  // token stays valid while later frames are made.
  static std::deque<std::string> tokens;  // each frame's token stays where it was put
  uint8_t six[6];
  // The low 48 bits go out highest byte first, and six bytes make eight Base64 characters without
  // padding. Timestamp 200, for example, gives AAAAAADI.
  for (int i = 0; i < 6; ++i) six[i] = static_cast<uint8_t>(timestamp >> (40 - 8 * i));
  const std::string& token = tokens.emplace_back(
      codec::base64url_encode(std::string_view(reinterpret_cast<char*>(six), 6)));
  // The secure commands are one above their base: 64 belongs to 63, 128 to 127 and 171 to 170. A
  // command equal to its base is therefore not secure.
  const uint8_t base = command == 64 || command == 128 || command == 171 ? command - 1 : command;
  return {command, base, base != command, kAid, kTid, timestamp, token};
}

// The object the straightforward road answers with.
std::string reference(const ReadingsPlan::Frame& f, std::string_view signature,
                      const ValueList& values) {
  std::string line;
  // This text is no JSON object, so a plan that writes something for a line that cannot be rebuilt
  // fails the comparison.
  if (!rebuild_line(signature, f.token, values, line)) return "<no line>";
  // Invalid UTF-8 is no error here: the line is emptied and converted all the same, and if that
  // yields no keys the answer is the meta object alone.
  if (!codec::is_valid_utf8(line)) line.clear();
  codec::CompactJsonObject o;
  line_to_json(line, o);
  std::string readings;
  o.append_to(readings);
  std::string want = "{\"__packet_meta__\":{\"base_cmd\":" + std::to_string(f.base_command) +
                     ",\"cmd\":" + std::to_string(f.command) + ",\"crc16_ok\":true,\"secure\":" +
                     (f.secure ? "true" : "false") + ",\"source_aid\":" +
                     std::to_string(f.source_aid) + ",\"tid\":" + std::to_string(f.tid) +
                     ",\"timestamp_raw\":" + std::to_string(f.timestamp) + "}";
  // Both parts are joined by dropping the opening brace of the readings: {"id":"x"} is added as
  // ,"id":"x"} and its last brace closes the outer object. Empty readings add only the closing
  // brace, without a comma.
  return want + (readings == "{}" ? "}" : "," + readings.substr(1));
}

size_t slot_marks(std::string_view signature) {
  size_t n = 0;
  for (const char c : signature) n += c == '\x01' ? 1 : 0;
  return n;
}

// Byte 0x01 marks a slot, and each sensor has two: status and unit first, then the value. Three
// sensors make the six slots that kPowerValues fills in the same order.
const std::string kPowerMeter = "pm-0064.1.{TS}|v>\x01:\x01|i>\x01:\x01|e>\x01:\x01|";
const ValueList kPowerValues = {"k.V", "9FTy", "k.A", "-1qI", "k.E", "l7bcO"};

TEST(ReadingsPlan, SignaturesOfTheCompressedShapeGetOne) {
  struct Case {
    const char* name;
    std::string signature;
    bool planned;
  };
  const std::string url = "#" + codec::base64url_encode("fleet.example.com/v/1");
  // The planned cases end the header in ".{TS}" and keep slots to the sensor form id>slot:slot.
  // The refused ones each break one such condition, so a change to the accepted shape should show
  // up here by name.
  const std::vector<Case> cases = {
      {"sensors", kPowerMeter, true},
      {"geohash, url and message", "trk.p.{TS}|bat>\x01:\x01|&u337nvz|" + url + "|@aGk|", true},
      {"no sensor", "dev.s.{TS}|&u337|", true},
      {"head without a dot", "dev.{TS}|t>\x01:\x01|", true},
      {"head with three pieces", "a.b.AAAAAABk.{TS}|t>\x01:\x01|", true},
      {"skipped pieces", "a.b.{TS}|junk|x>y|t>\x01:\x01|", true},
      {"slots after the message", "a.b.{TS}|@aGk|t>\x01:\x01|", true},
      {"no {TS}", "a.b.AAAAAABk|t>\x01:\x01|", false},
      {"{TS} without a dot before it", "a.b{TS}|t>\x01:\x01|", false},
      {"{TS} in the head first", "a.{TS}x.{TS}|t>\x01:\x01|", false},
      {"{TS} not ending the header", "a.b.{TS}x|t>\x01:\x01|", false},
      {"semicolon", "y;a.b.{TS}|t>\x01:\x01|", false},
      {"at sign in the head", "a@b.c.{TS}|t>\x01:\x01|", false},
      {"slot in the head", "a\x01.b.{TS}|t>\x01:\x01|", false},
      {"slot in a url piece", "a.b.{TS}|#x>\x01:\x01|", false},
      {"slot in the message", "a.b.{TS}|@x\x01|", false},
      {"other sensor layout", "a.b.{TS}|t>\x01\x01:|", false},
      {"sensor without slots", "a.b.{TS}|t>ok:5|", false},
      {"invalid UTF-8", "a.\xff.{TS}|t>\x01:\x01|", false},
      {"too long", "a.b.{TS}|" + std::string(ReadingsPlan::kMaxSignature, 'x') + "|", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot count is taken from the signature itself, so a refusal comes from its text. make
    // returns an object even then, and planned() tells whether it can be used.
    const auto plan = ReadingsPlan::make(kAid, kTid, c.signature, slot_marks(c.signature));
    EXPECT_EQ(plan->planned(), c.planned);
  }
  // A slot count other than the signature's.
  EXPECT_FALSE(ReadingsPlan::make(kAid, kTid, kPowerMeter, 4)->planned());
}

TEST(ReadingsPlan, WritesTheObjectOfTheRebuiltLine) {
  struct Case {
    const char* name;
    std::string signature;
    ValueList values;
    // The call is qualified because inside this struct the plain name frame means the member being
    // initialized.
    ReadingsPlan::Frame frame = qv::fusion::frame();
  };
  // Eleven sensors bring in two-digit key numbers. As text "s10_id" sorts before "s1_id", because
  // '0' comes before '_', so key order and sensor order differ from here on.
  std::string eleven = "dev.s.{TS}|";
  ValueList eleven_values;
  for (int i = 0; i < 11; ++i) {
    eleven += "s" + std::to_string(i) + ">\x01:\x01|";
    eleven_values.push_back("k.u" + std::to_string(i));
    eleven_values.push_back(std::to_string(i));
  }
  const std::string url = "#" + codec::base64url_encode("fleet.example.com/v/1");
  const std::string url_with_scheme = "#" + codec::base64url_encode("ftp://x/\"q\"");
  const std::vector<Case> cases = {
      {"power meter", kPowerMeter, kPowerValues},
      {"heart, secure", kPowerMeter, kPowerValues, frame(128)},
      {"diff, secure", kPowerMeter, kPowerValues, frame(171, 0)},
      {"eleven sensors in key order", eleven, eleven_values},
      {"tracker", "trk.p.{TS}|bat>\x01:\x01|spd>\x01:\x01|&u337nvz|" + url + "|",
       {"k.%", "3jvW", "k.km/h", "0"}},
      {"url naming its scheme, two geohashes", "t.p.{TS}|&a|" + url_with_scheme + "|&b|", {}},
      {"message, then slots that are only checked", "a.b.{TS}|t>\x01:\x01|@aGk|u>\x01:\x01|",
       {"x", "1", "y:\"\x01", "2"}},
      {"undecodable message and url", "a.b.{TS}|#%|@aGk=|", {}},
      {"head without a dot: the token is the status", "dev.{TS}|t>\x01:\x01|", {"ok", "1"}},
      {"constant timestamp", "a.b.AAAAAADI.{TS}|t>\x01:\x01|", {"ok", "1"}},
      {"constant that is no timestamp", "a.b.AAAA.{TS}|t>\x01:\x01|", {"ok", "1"}},
      {"escaped ids", "a\"\\\x1f.b.{TS}|t\"\x02>\x01:\x01|", {"ok", "1"}},
      {"status and unit forms", "a.b.{TS}|t>\x01:\x01|u>\x01:\x01|w>\x01:\x01|",
       {"", "1", "ok", "2", "k.k.Pa:>#&", "3"}},
      {"values", "a.b.{TS}|p>\x01:\x01|q>\x01:\x01|r>\x01:\x01|s>\x01:\x01|t>\x01:\x01|",
       {"", "", ".", "-", "a", "--1", "b", "1.5", "c", "aZl8N0y58M7"}},
      {"large values", "a.b.{TS}|p>\x01:\x01|q>\x01:\x01|r>\x01:\x01|",
       {"", "aZl8N0y58M70", "", "-aZl8N0y58M7", "", "ZZZZZZZZ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of values serves as the slot count, so a case whose values do not match its
    // signature stops at planned() and is not compared.
    const auto plan = ReadingsPlan::make(kAid, kTid, c.signature, c.values.size());
    ASSERT_TRUE(plan->planned());
    std::string got;
    // The return value must be checked first: false means the plan gave way, and then there is no
    // object to compare.
    ASSERT_TRUE(plan->write_object(c.frame, c.values, got));
    EXPECT_EQ(got, reference(c.frame, c.signature, c.values));
  }
}

TEST(ReadingsPlan, GivesWayToValuesThatMoveTheSplit) {
  struct Case {
    const char* name;
    size_t slot;
    std::string value;
    bool writes;
  };
  // A "|" in slot 0 turns the piece v>k.V:9FTy into v>k and x:9FTy, which no longer matches the
  // planned pieces. Quotes, control bytes and non-ASCII bytes also make the plan give way in a
  // status or unit, while a quote in a value does not. The literal before "C" is split because C
  // is a hex digit and would otherwise join the \xb0 escape.
  const Case cases[] = {
      {"bar in a status", 0, "k|x", false},     {"semicolon in a value", 1, "9F;y", false},
      {"at sign in a unit", 2, "k.A@", false},  {"colon in a value", 3, "1:2", false},
      {"quote in a status", 4, "k\".E", false}, {"control byte in a unit", 0, "k.V\x01", false},
      {"non-ASCII", 0, "k.\xc2\xb0" "C", false}, {"colon in a status", 0, "k:x.V", true},
      {"dots and > in a unit", 2, "k.>.A", true}, {"quote in a value", 1, "9F\"y", true},
  };
  const auto plan = ReadingsPlan::make(kAid, kTid, kPowerMeter, kPowerValues.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good values and changes one slot, so the outcome depends on that
    // slot alone.
    ValueList values = kPowerValues;
    values[c.slot] = c.value;
    std::string got;
    EXPECT_EQ(plan->write_object(frame(), values, got), c.writes);
    if (c.writes) {
      EXPECT_EQ(got, reference(frame(), kPowerMeter, values));
    }
  }
  std::string got;
  const std::string after_message = "a.b.{TS}|t>\x01:\x01|@aGk|u>\x01:\x01|";
  // A slot after the message is not written, but a "|" in it still splits the line.
  EXPECT_FALSE(ReadingsPlan::make(kAid, kTid, after_message, 4)
                   ->write_object(frame(), {"x", "1", "y", "2|"}, got));
  // Five values for six slots must be refused before the plan reaches for the sixth.
  const ValueList one_short(kPowerValues.begin(), kPowerValues.end() - 1);
  EXPECT_FALSE(plan->write_object(frame(), one_short, got));
  ReadingsPlan::Frame other = frame();
  other.tid = kTid + 1;  // a plan is its Template's alone
  EXPECT_FALSE(plan->write_object(other, kPowerValues, got));
}

TEST(ReadingsPlan, MemoryStaysWithinTheStatedBound) {
  // The bound of the header: 6 bytes per signature byte, 50 per slot and 200 more for the
  // text, 6 per step, and the object. Ids of control bytes take the most text per byte.
  std::string worst = "\x01\x02.\x03.{TS}|";
  size_t slots = 0;
  while (slots + 2 <= ReadingsPlan::kMaxSlots &&
         worst.size() + 5 + 10 <= ReadingsPlan::kMaxSignature) {
    worst += std::string(10, '\x1f') + ">\x01:\x01|";
    slots += 2;
  }
  worst[0] = 'a';  // no slot mark in the head
  for (const std::string& sig : {kPowerMeter, worst}) {
    const size_t n = slot_marks(sig);
    const auto plan = ReadingsPlan::make(kAid, kTid, sig, n);
    ASSERT_TRUE(plan->planned());
    // One step is counted per sensor and three more. For the power meter, with 33 bytes and 6
    // slots, that makes 6 steps and a bound of 36 + 198 + 300 + 200 = 734 bytes beyond the object.
    const size_t steps = n / 2 + 3;
    EXPECT_LE(plan->memory_size(),
              sizeof(ReadingsPlan) + 6 * steps + 6 * sig.size() + 50 * n + 200);
  }
}

}  // namespace
}  // namespace qv::fusion
