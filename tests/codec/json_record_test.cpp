/*
 * Checks the JSON reading helpers: strict unsigned integers, records written as an object or an
 * array, refusal of malformed text, and separate documents per purpose. Inputs go through
 * parse_json, and the root element is then handed to json_uint or read_record where a value is
 * wanted.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "codec/json_record.h"

namespace {

using qv::codec::JsonPurpose;
using qv::codec::json_uint;
using qv::codec::parse_json;

TEST(JsonRecord, PlainIntegersOnly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The largest accepted value is 2^64 - 1, and one more must be refused rather than wrap to 0.
  // 1.0 and 1e3 are whole numbers but not plain integers.
  const Case cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto root = parse_json(c.text, JsonPurpose::kRequest);
    if (!root) {
      EXPECT_FALSE(c.want.has_value());  // rejected by the parser itself
      continue;
    }
    EXPECT_EQ(json_uint(*root), c.want);
  }
}

TEST(JsonRecord, ObjectAndArrayForms) {
  const std::array<std::string_view, 3> names = {"a", "b", "c"};
  // The cases share these arrays, so the all-false expectation after the first case also requires
  // read_record to clear flags set earlier.
  std::array<simdjson::dom::element, 3> fields;
  std::array<bool, 3> found{};
  struct Case {
    const char* text;
    bool ok;
    std::array<bool, 3> found;
  };
  // Keys match by exact case, unknown ones are skipped, null counts as found, and a repeated key
  // fails. Array elements fill the names in order, so a fourth element is one too many.
  const Case cases[] = {
      {R"({"b":1,"x":[1,{"y":2}],"c":null})", true, {false, true, true}},
      {R"({"b":1,"b":2})", false, {}},
      {R"({"B":1})", true, {false, false, false}},
      {R"([1,"two"])", true, {true, true, false}},
      {R"([1,2,3,4])", false, {}},
      {R"([])", true, {false, false, false}},
      {R"("text")", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto root = parse_json(c.text, JsonPurpose::kRequest);
    ASSERT_TRUE(root.has_value());
    ASSERT_EQ(qv::codec::read_record(*root, names, fields, found), c.ok);
    if (c.ok) {
      EXPECT_EQ(found, c.found);
    }
  }
}

TEST(JsonRecord, ParserRejectsTrailingTextAndBadBytes) {
  for (const char* text : {"{} x", "{}{}", "[1,]", "{\"a\":tru}", "\"\xC3(\"", "", "  "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json(text, JsonPurpose::kRequest).has_value());
  }
  EXPECT_TRUE(parse_json(" \t\r\n{}\n ", JsonPurpose::kRequest).has_value());
  EXPECT_FALSE(parse_json(std::string(100000, '['), JsonPurpose::kRequest).has_value());
}

// A simdjson element refers to its parser's document, which a later parse by the same parser
// overwrites. Both roots are therefore read only after the second parse.
TEST(JsonRecord, PurposesKeepSeparateDocuments) {
  const auto req = parse_json(R"({"k":"request"})", JsonPurpose::kRequest);
  const auto file = parse_json(R"({"k":"file"})", JsonPurpose::kRegistryFile);
  ASSERT_TRUE(req && file);
  EXPECT_EQ(std::string_view((*req)["k"]), "request");
  EXPECT_EQ(std::string_view((*file)["k"]), "file");
}

}  // namespace
