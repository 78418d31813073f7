#include "codec/compact_json_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv::codec {
namespace {

std::string text_of(CompactJsonObject& o) {
  std::string out;
  o.append_to(out);
  return out;
}

TEST(CompactJsonObject, EmptyObject) {
  CompactJsonObject o;
  EXPECT_EQ(text_of(o), "{}");
}

// Keys compare as unsigned bytes, a prefix first, whatever the order they were added in; the
// insertion path (few members out of place) and the sorting path (many) must agree.
TEST(CompactJsonObject, MembersComeOutInByteOrderOfKeys) {
  const std::vector<std::string_view> sorted = {
      "A", "__packet_meta__", "error", "id", "s", "s10_id", "s1_id", "s1_idx", "s1_s",
      "s2_id", "t_raw", "url", "z", "\xc3\xa9"};
  const std::string want = [&] {
    std::string w = "{";
    for (size_t i = 0; i < sorted.size(); ++i) {
      w += (i ? ",\"" : "\"") + std::string(sorted[i]) + "\":" + std::to_string(i);
    }
    return w + "}";
  }();
  struct Case {
    std::string_view name;
    std::vector<size_t> order;  // indices into sorted, in the order they are added
  };
  const Case cases[] = {
      {"already sorted", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"one member last", {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1}},
      {"a few out of place", {13, 1, 0, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12}},
      {"reversed", {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  CompactJsonObject o;  // reused across cases
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    o.clear();
    for (size_t i : c.order) o.add_uint(sorted[i], i);
    EXPECT_EQ(text_of(o), want);
  }
}

TEST(CompactJsonObject, ValueKindsAndNestedObject) {
  CompactJsonObject meta;
  meta.add_uint("tid", 24);
  meta.add_bool("secure", false);
  meta.add_bool("crc16_ok", true);  // out of order inside the nested object
  CompactJsonObject o;
  o.add_double("s1_v", 23.5);
  o.add_string("s1_id", "t\"1");
  o.add_string("url", "https://", "a.b/\x01");
  o.add_object("__packet_meta__", meta);
  EXPECT_EQ(text_of(o),
            R"({"__packet_meta__":{"crc16_ok":true,"secure":false,"tid":24},)"
            R"("s1_id":"t\"1","s1_v":23.5,"url":"https://a.b/\u0001"})");
  CompactJsonObject empty;
  o.clear();
  o.add_object("e", empty);
  EXPECT_EQ(text_of(o), R"({"e":{}})");
}

// Keys and values are copied when added: they may change or die afterwards; a refill after
// clear() holds only the new members, and writing twice gives the same text.
TEST(CompactJsonObject, MembersAreCopiedAndClearForgetsThem) {
  CompactJsonObject o;
  {
    std::string key = "k", value = "first";
    o.add_string(key, value);
    key = "zzz";
    value.assign(100, 'x');
  }
  EXPECT_EQ(text_of(o), R"({"k":"first"})");
  o.clear();
  o.add_string("b", "second");
  o.add_string("a", "third");
  EXPECT_EQ(text_of(o), R"({"a":"third","b":"second"})");
  EXPECT_EQ(text_of(o), R"({"a":"third","b":"second"})");
}

// Keys whose JSON text needs escapes still sort by their raw bytes: '"' (0x22) before '#'.
TEST(CompactJsonObject, EscapedKeysSortByTheirRawBytes) {
  CompactJsonObject o;
  o.add_uint("#", 2);
  o.add_uint("\"", 1);
  o.add_uint(std::string_view("\x00", 1), 0);
  EXPECT_EQ(text_of(o), R"({"\u0000":0,"\"":1,"#":2})");
}

// A run of members rendered by the caller sorts as one unit by its first key.
TEST(CompactJsonObject, RunsSortByTheirFirstKey) {
  CompactJsonObject o;
  o.add_uint("z", 3);
  const std::string_view run = R"(,"m":1,"n":2)";
  char* dst = o.reserve_run(run.size());
  std::memcpy(dst, run.data(), run.size());
  o.add_run("m", dst + run.size());
  o.add_run("q", o.reserve_run(0));  // empty: adds nothing
  o.add_bool("a", true);
  EXPECT_EQ(text_of(o), R"({"a":true,"m":1,"n":2,"z":3})");
}

}  // namespace
}  // namespace qv::codec
