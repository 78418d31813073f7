/*
 * Feeds single text lines to line_to_json and compares the resulting JSON byte for byte. Most
 * checks go through to_json, which fills a new object and writes it out, with run_cases looping
 * over tables of lines and expected texts. The tables follow a line from its prefix and header
 * through sensor segments and value texts to url, geohash and message. The last tests parse the
 * output again to check key order with many sensors, and refill one object to show that nothing is
 * carried over.
 */
#include "fusion/decode/line_to_json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "codec/base64.h"

namespace qv::fusion {
namespace {

std::string to_json(std::string_view line) {
  codec::CompactJsonObject o;
  line_to_json(line, o);
  std::string out;
  o.append_to(out);
  return out;
}

// AAAAAABk is 100 in Base64url and aGk is "hi". Sensor values are base 62 with digits 0-9, a-z,
// A-Z, counted in ten-thousandths: Z8k is 61 * 3844 + 8 * 62 + 20 = 235000, so 23.5.
constexpr std::string_view kExample = "7.ON.AAAAAABk|t>ON.C:Z8k|p>OK.hPa:GvVq|&u4pruyd|@aGk";
// Members stand in byte order of their keys, not in line order: geohash comes first although its
// segment follows both sensors.
constexpr std::string_view kExampleJson =
    R"({"geohash":"u4pruyd","id":"7","msg":"hi","s":"ON","s1_id":"t","s1_s":"ON","s1_u":"C",)"
    R"("s1_v":23.5,"s2_id":"p","s2_s":"OK","s2_u":"hPa","s2_v":1013.25,"t_raw":100})";

struct Case {
  std::string_view name, line, want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.line), c.want) << "line: " << c.line;
  }
}

TEST(LineToJson, WorkedExampleInKeyOrder) {
  EXPECT_EQ(to_json(kExample), kExampleJson);
  // A URL segment adds "url", written last.
  const std::string with_url = "7.ON.AAAAAABk|t>ON.C:Z8k|p>OK.hPa:GvVq|&u4pruyd|#" +
                               codec::base64url_encode("example.org/a?b=\"c\"") + "|@aGk";
  // Drops the closing brace so that the url member can be appended; "url" sorts after "t_raw", so
  // the end is its place.
  std::string want(kExampleJson);
  want.pop_back();
  want += R"(,"url":"https://example.org/a?b=\"c\""})";
  EXPECT_EQ(to_json(with_url), want);
}

TEST(LineToJson, PrefixAndHeader) {
  // A timestamp token must be eight Base64url characters, giving 6 bytes: eight '_' are 48 one
  // bits, 2^48 - 1 = 281474976710655. A token that is too short, padded or in the standard
  // alphabet loses just t_raw, while id and status stay. A header without a dot yields no members,
  // and the first segment is the header whatever character it starts with.
  run_cases({
      {"empty", "", "{}"},
      {"only separators", "|||", "{}"},
      {"only a message", "@x", "{}"},
      {"only a prefix", "7;", "{}"},
      {"prefix dropped", "7;7.ON.AAAAAABk|t>ON.C:Z8k|",
       R"({"id":"7","s":"ON","s1_id":"t","s1_s":"ON","s1_u":"C","s1_v":23.5,"t_raw":100})"},
      {"only the first ; ends the prefix", "a;b.c;d", R"({"id":"b","s":"c;d"})"},
      {"one header piece", "A1", "{}"},
      {"id and status", "A1.U", R"({"id":"A1","s":"U"})"},
      {"timestamp", "A1.U.AAAAAABk", R"({"id":"A1","s":"U","t_raw":100})"},
      {"pieces after the third ignored", "A1.U.AAAAAABk.x", R"({"id":"A1","s":"U","t_raw":100})"},
      {"largest timestamp", "A1.U.________", R"({"id":"A1","s":"U","t_raw":281474976710655})"},
      {"3-byte token", "A1.U.AAAA", R"({"id":"A1","s":"U"})"},
      {"padded token", "A1.U.AAAAAAB=", R"({"id":"A1","s":"U"})"},
      {"standard alphabet token", "A1.U.AAAAAA+k", R"({"id":"A1","s":"U"})"},
      {"empty token", "A1.U.", R"({"id":"A1","s":"U"})"},
      {"empty pieces kept", "..", R"({"id":"","s":""})"},
      {"# first is the header", "#x.y|&g", R"({"geohash":"g","id":"#x","s":"y"})"},
      {"& first is the header", "&g.y", R"({"id":"&g","s":"y"})"},
      {"header text escaped", "a\"\\\x01.b\t", R"({"id":"a\"\\\u0001","s":"b\t"})"},
  });
}

TEST(LineToJson, SensorSegments) {
  // Numbers go to accepted segments, so after "junk" and "t>no colon" the next sensor is still s1.
  // A segment is cut at its first '>', then at its last ':', then at the first '.' of what lies
  // between: "t>a:b.c:5" gives id t, value 5, status "a:b" and unit "c".
  run_cases({
      {"no final bar", "A1.U.AAAAAABk|t>U.C:Z8k",
       R"({"id":"A1","s":"U","s1_id":"t","s1_s":"U","s1_u":"C","s1_v":23.5,"t_raw":100})"},
      {"skipped segments take no number", "A1.U|junk|t>no colon|t>U.C:1|",
       R"({"id":"A1","s":"U","s1_id":"t","s1_s":"U","s1_u":"C","s1_v":0.0001})"},
      {"last colon splits", "A1.U|t>a:b.c:5",
       R"({"id":"A1","s":"U","s1_id":"t","s1_s":"a:b","s1_u":"c","s1_v":0.0005})"},
      {"empty status and unit", "A1.U|t>:1",
       R"({"id":"A1","s":"U","s1_id":"t","s1_s":"","s1_u":"","s1_v":0.0001})"},
      {"status without unit", "A1.U|t>U:1",
       R"({"id":"A1","s":"U","s1_id":"t","s1_s":"U","s1_u":"","s1_v":0.0001})"},
      {"first dot splits", "A1.U|t>U.k.Pa:1",
       R"({"id":"A1","s":"U","s1_id":"t","s1_s":"U","s1_u":"k.Pa","s1_v":0.0001})"},
      {"first > splits", "A1.U|x>y>U.C:1",
       R"({"id":"A1","s":"U","s1_id":"x","s1_s":"y>U","s1_u":"C","s1_v":0.0001})"},
      {"empty id", "A1.U|>U.C:",
       R"({"id":"A1","s":"U","s1_id":"","s1_s":"U","s1_u":"C","s1_v":0.0})"},
  });
}

TEST(LineToJson, ValueTexts) {
  struct ValueCase {
    std::string_view value, want;
  };
  // An unreadable or overflowing value becomes 0.0 and the sensor stays. Overflow is judged on the
  // magnitude before the sign, so -9223372036854775808 is refused although a signed 64-bit integer
  // could hold it. The largest value is 922337203685477.5807 after scaling; doubles of that size
  // are 0.125 apart, hence the printed 922337203685477.6. Zero loses its minus sign.
  const ValueCase cases[] = {
      {"Z8k", "23.5"},
      {"GvVq", "1013.25"},
      {"GvX2", "1013.26"},
      {"-7s", "-0.0462"},
      {"1", "0.0001"},
      {"0", "0.0"},
      {"-0", "0.0"},
      {"", "0.0"},
      {"-", "0.0"},
      {"--1", "0.0"},
      {"+5", "0.0"},
      {"1.5", "0.0"},
      {" 5", "0.0"},
      {"\xc3\xa9", "0.0"},
      {"aZl8N0y58M7", "922337203685477.6"},   // 9223372036854775807
      {"-aZl8N0y58M7", "-922337203685477.6"},
      {"aZl8N0y58M8", "0.0"},                 // 9223372036854775808 overflows
      {"-aZl8N0y58M8", "0.0"},
      {"aZl8N0y58M70", "0.0"},
      {"zzzzzzzzzzzz", "0.0"},
      {"00000000000000000000001", "0.0001"},  // leading zeros never overflow
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string line = "A1.U|t>U.C:" + std::string(c.value);
    EXPECT_EQ(to_json(line), R"({"id":"A1","s":"U","s1_id":"t","s1_s":"U","s1_u":"C","s1_v":)" +
                                 std::string(c.want) + "}");
  }
}

// A url that already names its scheme was sent whole and comes back as it is; anything else
// lost its "https://" on the way and gets it back.
TEST(LineToJson, UrlSchemeKeptOrHttpsAdded) {
  struct UrlCase {
    const char* sent;
    const char* want;
  };
  // A scheme counts when a letter, followed by letters, digits, '+', '-' or '.', leads up to
  // "://". So "a:b" and "a:/b" lack the slashes, "1ab" starts with a digit, "a b" contains a space
  // and "://x" has no name; these get the prefix, as does the empty text.
  const UrlCase cases[] = {
      {"http://example.com/x", "http://example.com/x"},
      {"coap://[fe80::1]/s", "coap://[fe80::1]/s"},
      {"mqtt+ssl://h:8883", "mqtt+ssl://h:8883"},
      {"A1.b-c://x", "A1.b-c://x"},
      {"example.com/x", "https://example.com/x"},
      {"a:b", "https://a:b"},
      {"a:/b", "https://a:/b"},
      {"1ab://x", "https://1ab://x"},
      {"://x", "https://://x"},
      {"a b://x", "https://a b://x"},
      {"http", "https://http"},
      {"", "https://"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(to_json("A.U|#" + codec::base64url_encode(c.sent)),
              std::string(R"({"id":"A","s":"U","url":")") + c.want + "\"}");
  }
}

TEST(LineToJson, UrlGeohashAndMessage) {
  const std::string ok = codec::base64url_encode("a.b");
  // The byte 0xFF occurs in no valid UTF-8 text, so this decodes as Base64 and fails at the later
  // check.
  const std::string not_utf8 = codec::base64url_encode("\xff");
  // A url or message that fails to decode drops that member alone, and an earlier good url
  // survives a later bad one. The first '@' ends the main part, even inside the header, so sensors
  // after it are not read.
  run_cases({
      {"url", "A.U|#" + ok, R"({"id":"A","s":"U","url":"https://a.b"})"},
      {"# alone", "A.U|#", R"({"id":"A","s":"U","url":"https://"})"},
      {"url not Base64", "A.U|#a+b", R"({"id":"A","s":"U"})"},
      {"url padded", "A.U|#YQ==", R"({"id":"A","s":"U"})"},
      {"url not UTF-8", "A.U|#" + not_utf8, R"({"id":"A","s":"U"})"},
      {"later url wins", "A.U|#" + ok + "|#" + codec::base64url_encode("c"),
       R"({"id":"A","s":"U","url":"https://c"})"},
      {"a later url that does not decode keeps the earlier", "A.U|#" + ok + "|#!",
       R"({"id":"A","s":"U","url":"https://a.b"})"},
      {"later geohash wins", "A.U|&u4|&u5", R"({"geohash":"u5","id":"A","s":"U"})"},
      {"& alone", "A.U|&", R"({"geohash":"","id":"A","s":"U"})"},
      {"geohash escaped", "A.U|&g\"\\\x01\t\xc3\xa9",
       R"({"geohash":"g\"\\\u0001\t)" "\xc3\xa9" R"(","id":"A","s":"U"})"},
      {"message", "A.U|@aGk", R"({"id":"A","msg":"hi","s":"U"})"},
      {"empty message", "A.U|@", R"({"id":"A","msg":"","s":"U"})"},
      {"message padded", "A.U|@aGk=", R"({"id":"A","s":"U"})"},
      {"message not UTF-8", "A.U|@" + not_utf8, R"({"id":"A","s":"U"})"},
      {"second @ ends the message", "A.U|@aGk@junk|t>U.C:1", R"({"id":"A","msg":"hi","s":"U"})"},
      {"message with control bytes", "A.U|@" + codec::base64url_encode("a\nb"),
       R"({"id":"A","msg":"a\nb","s":"U"})"},
      {"@ inside the header ends the main part", "A.U@aGk|t>U.C:1",
       R"({"id":"A","msg":"hi","s":"U"})"},
  });
}

// A line rebuilt from a template closes every segment with "|", the message tail included; the
// message piece ends at that "|", so the rebuilt line yields the same object as the sent one.
TEST(LineToJson, MessageEndsAtTheBarOfARebuiltLine) {
  EXPECT_EQ(to_json(std::string(kExample) + "|"), kExampleJson);
  EXPECT_EQ(to_json("A.U|@aGk|@x|"), R"({"id":"A","msg":"hi","s":"U"})");
  EXPECT_EQ(to_json("A.U|@aGk|t>U.C:1|"), R"({"id":"A","msg":"hi","s":"U"})");
}

// With ten or more sensors, "s10_id" sorts before "s1_id"; every key of every sensor must be
// present once and the object must parse with its keys strictly ascending.
TEST(LineToJson, ManySensorsKeepByteOrderedKeys) {
  // The counts surround the step from one to two digits, where numeric and byte order part, and
  // 123 adds three-digit numbers.
  for (int count : {9, 10, 11, 123}) {
    SCOPED_TRACE(count);
    std::string line = "D.OK.AAAAAABk|";
    for (int i = 1; i <= count; ++i) line += "x" + std::to_string(i) + ">OK.u:" + std::to_string(i) + "|";
    const std::string json = to_json(line);

    simdjson::dom::parser parser;
    simdjson::dom::object obj;
    ASSERT_EQ(parser.parse(json).get(obj), simdjson::SUCCESS) << json;
    std::string prev;
    size_t members = 0;
    for (auto field : obj) {
      const std::string key(field.key);
      // The first key has no predecessor to compare with.
      if (members > 0) {
        EXPECT_LT(prev, key);
      }
      prev = key;
      ++members;
      if (key.size() > 3 && key.ends_with("_id")) {
        // "s" N "_id" names sensor "x" N.
        EXPECT_EQ(std::string_view(field.value.get_string().value()),
                  "x" + key.substr(1, key.size() - 4));
      }
    }
    // Three members come from the header (id, s, t_raw) and four from each sensor (id, s, u, v):
    // 123 sensors give 3 + 492 = 495.
    EXPECT_EQ(members, 3u + 4u * static_cast<size_t>(count));
  }
  const std::string eleven = to_json(
      "D.OK|a>S:1|b>S:1|c>S:1|d>S:1|e>S:1|f>S:1|g>S:1|h>S:1|i>S:1|j>S:1|k>S:1|");
  // "s" is a prefix of the sensor keys and so sorts first. '0' and '1' sort before '_', which puts
  // s10_ and s11_ ahead of s1_; j is the tenth sensor and a the first.
  EXPECT_NE(eleven.find(R"("s":"OK","s10_id":"j")"), std::string::npos) << eleven;
  EXPECT_NE(eleven.find(R"("s11_v":0.0001,"s1_id":"a")"), std::string::npos) << eleven;
}

// The object is reused: a refill must not keep members or copied values of the previous line.
TEST(LineToJson, ReusedObjectHoldsOnlyTheLastLine) {
  codec::CompactJsonObject o;
  std::string out;
  line_to_json(kExample, o);
  // This line has no sensors, geohash or timestamp, so a member left from the fuller example would
  // show up in the output.
  line_to_json("A.U|@aGk", o);
  o.append_to(out);
  EXPECT_EQ(out, R"({"id":"A","msg":"hi","s":"U"})");
  // append_to adds to the string, so the earlier text must go before the next comparison.
  out.clear();
  line_to_json("", o);
  o.append_to(out);
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace qv::fusion
