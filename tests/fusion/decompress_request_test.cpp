// The plain reader of the receiving call's request against the JSON reader: what it reads, the
// JSON reader reads the same; what it leaves, the JSON reader decides.
#include "fusion/decode/decompress_request.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/base64.h"

namespace qv::fusion {
namespace {

TEST(DecompressRequest, PlainFormReadsAsTheJsonReaderDoes) {
  struct Case {
    const char* name;
    std::string json;
    // False means no more than that the plain reader must return no value; whether the JSON reader
    // then accepts the request is not checked for that row.
    bool plain;
  };
  // The ctx_id limit follows from digit counts: nineteen nines still fit in 64 bits, whose
  // maximum, 18446744073709551615, has twenty digits. A twenty-digit number may overflow, so even
  // that maximum is left to the JSON reader.
  const Case cases[] = {
      {"usual", R"({"ctx_id":5,"packet_b64":"qgEAAAAHGAAAAAAAyAgER3ZYMhmTeQ=="})", true},
      {"any order, root, white space", " {\n\t\"packet_b64\" : \"fwEAAAAHGAAAAAABLADhnQ==\" ,"
                                       "\"registry_root\":\"/var/lib/q v\", \"ctx_id\" :0 }\r\n",
       true},
      {"null root, no ctx_id", R"({"registry_root":null,"packet_b64":""})", true},
      {"largest plain ctx_id", R"({"ctx_id":9999999999999999999,"packet_b64":"AA=="})", true},
      // Left to the JSON reader, which accepts these:
      {"twenty digits", R"({"ctx_id":18446744073709551615,"packet_b64":"AA=="})", false},
      {"unknown member", R"({"packet_b64":"AA==","x":[1,{"a":2}]})", false},
      {"array", R"([5,"AA=="])", false},
      {"escaped key", R"({"ctx\u005fid":5,"packet_b64":"AA=="})", false},
      {"escaped root", R"({"packet_b64":"AA==","registry_root":"a\/b"})", false},
      {"non-ASCII root", "{\"packet_b64\":\"AA==\",\"registry_root\":\"\xc3\xa9\"}", false},
      // ... and these it rejects, or reads another way:
      {"bad Base64", R"({"packet_b64":"AA="})", false},
      {"escape in the packet", R"({"packet_b64":"AA\u003d="})", false},
      {"duplicate", R"({"packet_b64":"AA==","packet_b64":"AA=="})", false},
      {"no packet", R"({"ctx_id":5})", false},
      {"leading zero", R"({"ctx_id":05,"packet_b64":"AA=="})", false},
      {"fraction", R"({"ctx_id":5.0,"packet_b64":"AA=="})", false},
      {"exponent", R"({"ctx_id":5e0,"packet_b64":"AA=="})", false},
      {"negative", R"({"ctx_id":-1,"packet_b64":"AA=="})", false},
      {"null ctx_id", R"({"ctx_id":null,"packet_b64":"AA=="})", false},
      {"trailing comma", R"({"packet_b64":"AA==",})", false},
      {"trailing text", R"({"packet_b64":"AA=="}x)", false},
      {"control byte in the root", "{\"packet_b64\":\"AA==\",\"registry_root\":\"a\tb\"}", false},
      {"unterminated", R"({"packet_b64":"AA==)", false},
      {"empty", "", false},
  };
  codec::JsonReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so bytes of an earlier case cannot make a later comparison pass.
    std::string frame;
    const auto plain = read_plain_decompress_request(c.json, frame);
    EXPECT_EQ(plain.has_value(), c.plain);
    // A declined request leaves nothing to compare, and `plain` must hold a value before it is
    // dereferenced below.
    if (!plain) continue;
    const auto general = read_fusion_decompress_request(c.json, reader);
    // Fatal, because the next lines dereference `general`.
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(*plain, *general);
    // The decoded bytes come back through `frame`, outside the compared structs, so they are
    // checked apart, against a decode of the Base64 text the JSON reader found.
    EXPECT_EQ(frame, codec::base64_decode(general->packet_b64).value());
  }
}

}  // namespace
}  // namespace qv::fusion
