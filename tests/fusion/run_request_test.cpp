// The plain reader of the sending call's request against the JSON reader: what it reads, the
// JSON reader reads the same; what it leaves, the JSON reader decides.
#include "fusion/encode/run_request.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::fusion {
namespace {

// Each case says whether the plain reader should take the text, and the two readers are compared
// where it does. For a text it should leave, the refusal itself is the expected result.
TEST(RunRequest, PlainFormReadsAsTheJsonReaderDoes) {
  struct Case {
    const char* name;
    std::string json;
    bool plain;
  };
  // The number cases sit on the limits. Any nineteen-digit number fits in 64 bits, since
  // 9999999999999999999 is below 18446744073709551615, while a twenty-digit one may not fit; so
  // even the largest 64-bit value is left to the JSON reader. For src_aid, 4294967295 is the last
  // value that fits in 32 bits and 4294967296 is one too many.
  const Case cases[] = {
      {"usual", R"({"ctx_id":5,"raw_input":"7;dev.AAAAAADI.|t>ok:1|"})", true},
      {"every member, any order, white space",
       " {\n\t\"strategy\" : \"FULL\" , \"src_aid\":42,\"registry_root\":\"/var/lib/q v\","
       "\"raw_input\":\"a.{TS}|\", \"ctx_id\" :0 }\r\n",
       true},
      {"nulls", R"({"src_aid":null,"registry_root":null,"raw_input":""})", true},
      {"null then a comma after space", R"({"src_aid":null ,"raw_input":"x"})", true},
      {"largest plain numbers", R"({"ctx_id":9999999999999999999,"src_aid":4294967295,"raw_input":"x"})",
       true},
      // Left to the JSON reader, which accepts these:
      {"twenty digits", R"({"ctx_id":18446744073709551615,"raw_input":"x"})", false},
      {"unknown member", R"({"raw_input":"x","y":[1,{"a":2}]})", false},
      {"array", R"([5,"x"])", false},
      {"escaped key", R"({"raw\u005finput":"x"})", false},
      {"escape in the line", R"({"raw_input":"a\u0001b"})", false},
      {"non-ASCII line", "{\"raw_input\":\"\xc3\xa9\"}", false},
      // ... and these it rejects, or reads another way:
      {"src_aid too large", R"({"src_aid":4294967296,"raw_input":"x"})", false},
      {"duplicate", R"({"raw_input":"x","raw_input":"y"})", false},
      {"no line", R"({"ctx_id":5})", false},
      {"leading zero", R"({"ctx_id":05,"raw_input":"x"})", false},
      {"fraction", R"({"src_aid":5.0,"raw_input":"x"})", false},
      {"exponent", R"({"ctx_id":5e0,"raw_input":"x"})", false},
      {"negative", R"({"ctx_id":-1,"raw_input":"x"})", false},
      {"null ctx_id", R"({"ctx_id":null,"raw_input":"x"})", false},
      {"null line", R"({"raw_input":null})", false},
      {"number as strategy", R"({"raw_input":"x","strategy":1})", false},
      {"trailing comma", R"({"raw_input":"x",})", false},
      {"trailing text", R"({"raw_input":"x"}x)", false},
      {"nullx", R"({"src_aid":nullx,"raw_input":"x"})", false},
      {"control byte", "{\"raw_input\":\"a\tb\"}", false},
      {"unterminated", R"({"raw_input":"x)", false},
      {"empty", "", false},
  };
  // One JSON reader serves all the cases, so each comparison also runs with whatever an earlier
  // text left in it.
  codec::JsonReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = read_plain_run_request(c.json);
    EXPECT_EQ(plain.has_value(), c.plain);
    // A text the plain reader left has no result to compare, and reading through the empty
    // optional below would be undefined.
    if (!plain) continue;
    const auto general = read_fusion_run_request(c.json, reader);
    ASSERT_TRUE(general.has_value());
    // Compares the whole request, so a member that was absent or null must come out the same from
    // both readers.
    EXPECT_EQ(*plain, *general);
  }
}

}  // namespace
}  // namespace qv::fusion
