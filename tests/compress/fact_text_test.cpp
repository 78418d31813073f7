/*
 * Checks the compact line that compress_fact writes for a Fact record, and the records it must
 * refuse. FactSpec values are turned into bytes by fact_blob, while RecordBuilder makes records
 * whose counts and lengths are wrong on purpose. The fixture holds one compressor shared by its
 * tests, and its compress helper returns the line or nothing. The last test builds its own
 * compressors to vary precision and the timestamp setting.
 */
#include "compress/fact_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "record_builder.h"

namespace qv::compress {
namespace {

using qv::testing::config_blob;
using qv::testing::fact_blob;
using qv::testing::FactSpec;
using qv::testing::RecordBuilder;

// The compressor of the worked example: precision 2, seconds converted, "degC" -> "C",
// "online" -> "1", "ok" -> "0".
class FactTextTest : public ::testing::Test {
 protected:
  // Dereferences the parse result unchecked, so the config here must stay valid.
  FactTextTest()
      : compressor_(*parse_compressor_config(
            config_blob(2, 1, {{"degC", "C"}}, {{"online", "1"}, {"ok", "0"}}))) {}

  // Returns a new copy on each call, so a test can change fields without affecting the others.
  static FactSpec example() {
    return {"dev42", "online", 1700000000.5,
            {{"t1", "ok", 23.456, "degC"}, {"e1", "ok", 1500, "1000W"}}};
  }

  std::optional<std::string> compress(const std::string& fact) const {
    return compress_fact(compressor_, fact);
  }

  Compressor compressor_;
};

// 1500 scaled by 100 is 150000, which is 39 * 3844 + 1 * 62 + 22, or "D1m" in base 62.
TEST_F(FactTextTest, WorkedExample) {
  EXPECT_EQ(compress(fact_blob(example())), "dev42.1.AYvP5Wn0|t1>0.C:BQ|e1>0.1,kW:D1m|");
}

TEST_F(FactTextTest, HeaderSensorsAndOptionalFields) {
  struct Case {
    const char* name;
    FactSpec fact;
    std::string_view want;
  };
  // -0.125 scaled by 100 is -12.5, which rounds to the even -12, or "-c". A timestamp already in
  // milliseconds, such as 1700000000500, isn't multiplied again.
  const Case cases[] = {
      {"no sensors, statuses as given when unmapped",
       {"d", "Offline", 1700000000500.0, {}}, "d.Offline.AYvP5Wn0|"},
      {"status look-up ignores ASCII case",
       {"d", "ONLINE", 0, {{"s", "Ok", -0.125, "unknown"}}}, "d.1.AAAAAAAA|s>0.Z:-c|"},
      {"separators are copied, not escaped",
       {"a|b.c", ">", 0, {{"x:y", "", 1, ""}}}, "a|b.c.>.AAAAAAAA|x:y>.Z:1C|"},
      {"all optional fields",
       {"d", "ok", 0, {}, "u33d", "https://ab", "hi"}, "d.0.AAAAAAAA|&u33d|#YWI|@aGk"},
      {"empty geohash, url without https", {"d", "ok", 0, {}, "", "http://ab", std::nullopt},
       "d.0.AAAAAAAA|&|#aHR0cDovL2Fi|"},
      {"url of exactly https://, empty msg", {"d", "ok", 0, {}, std::nullopt, "https://", ""},
       "d.0.AAAAAAAA|#|@"},
      {"upper-case scheme is encoded whole",
       {"d", "ok", 0, {}, std::nullopt, "HTTPS://", std::nullopt}, "d.0.AAAAAAAA|#SFRUUFM6Ly8|"},
      {"short url", {"d", "ok", 0, {}, std::nullopt, "https:/", std::nullopt},
       "d.0.AAAAAAAA|#aHR0cHM6Lw|"},
      {"msg longer than one 48-byte chunk",
       {"d", "ok", 0, {}, std::nullopt, std::nullopt,
        "geofence exit: depot; driver 17 reports a flat tyre"},
       "d.0.AAAAAAAA|@Z2VvZmVuY2UgZXhpdDogZGVwb3Q7IGRyaXZlciAxNyByZXBvcnRzIGEgZmxhdCB0eXJl"},
      {"multi-byte texts", {"d\xC3\xA9", "ok", 0, {{"s", "ok", 0, "\xC2\xB5m"}}, std::nullopt,
                            std::nullopt, "\xC3\xA9"},
       "d\xC3\xA9.0.AAAAAAAA|s>0.\xC2\xB5m:0|@w6k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compress(fact_blob(c.fact)), c.want);
  }
}

TEST_F(FactTextTest, RejectsMalformedRecords) {
  const std::string good = fact_blob(example());
  // Every proper prefix must fail, including those cut between two fields, since no field may be
  // missing at the end.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(compress(good.substr(0, n)), std::nullopt);
  }
  // Bytes left over after the last field are refused too.
  EXPECT_EQ(compress(good + '\0'), std::nullopt);

  // Starts from the valid example and alters one field, so that field alone explains the refusal.
  const auto with = [](auto change) {
    FactSpec f = example();
    change(f);
    return fact_blob(f);
  };
  // 0xC3 opens a two-byte UTF-8 sequence, but '(' is not a continuation byte.
  const std::string bad = "\xC3(";
  struct Case {
    const char* name;
    std::string fact;
  };
  // The RecordBuilder rows promise more than the bytes that follow: 4 billion sensors in 64 bytes,
  // or a text of 5 bytes with only 4 present.
  const Case cases[] = {
      {"device id not UTF-8", with([&](FactSpec& f) { f.device_id = bad; })},
      {"device status not UTF-8", with([&](FactSpec& f) { f.status = bad; })},
      {"sensor id not UTF-8", with([&](FactSpec& f) { f.sensors[1].id = bad; })},
      {"sensor status not UTF-8", with([&](FactSpec& f) { f.sensors[0].status = bad; })},
      {"unit is a surrogate", with([&](FactSpec& f) { f.sensors[0].unit = "\xED\xA0\x80"; })},
      {"geohash not UTF-8", with([&](FactSpec& f) { f.geohash = bad; })},
      {"url not UTF-8", with([&](FactSpec& f) { f.url = "https://" + bad; })},
      {"msg not UTF-8", with([&](FactSpec& f) { f.msg = bad; })},
      {"count above the entries present",
       RecordBuilder().str("d").str("s").f64(0).u32(2).str("t").str("ok").f64(1).str("m")
           .u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).bytes()},
      {"count of 4 billion in a small record",
       RecordBuilder().str("d").str("s").f64(0).u32(0xFFFFFFFFu).raw(std::string(64, '\0'))
           .bytes()},
      {"optional fields missing",
       RecordBuilder().str("d").str("s").f64(0).u32(0).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).bytes()},
      {"optional length past the end",
       RecordBuilder().str("d").str("s").f64(0).u32(0).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu)
           .u32(5).raw("abcd").bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compress(c.fact), std::nullopt);
  }
}

TEST_F(FactTextTest, ReusedOutputHoldsOnlyTheNewLine) {
  std::string line;
  FactSpec big = example();
  // Makes the first line far longer than the 13 characters of the second, so leftovers would show.
  big.msg = std::string(500, 'm');
  ASSERT_TRUE(compress_fact(compressor_, fact_blob(big), line));
  ASSERT_TRUE(compress_fact(compressor_, fact_blob({"d", "ok", 0, {}}), line));
  EXPECT_EQ(line, "d.0.AAAAAAAA|");
}

TEST(FactText, UsesTheCompressorsPrecisionAndTimestampSetting) {
  const FactSpec fact{"d", "s", 1700000000.5, {{"v", "s", 61.6, "0.5m"}}};
  struct Case {
    uint32_t precision;
    uint8_t seconds_to_ms;
    std::string_view want;
  };
  // At precision 0, 61.6 rounds to 62, or "10", and the token holds plain seconds. At precision 4,
  // 0.5 becomes 5000 ("1iE") and 61.6 becomes 616000 ("2Afu").
  const Case cases[] = {
      {0, 0, "d.s.AABlU_EA|v>s.0,m:10|"},  // 0.5 at scale 1 rounds to the even 0
      {4, 1, "d.s.AYvP5Wn0|v>s.1iE,m:2Afu|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.precision);
    const auto compressor =
        parse_compressor_config(config_blob(c.precision, c.seconds_to_ms, {}, {}));
    ASSERT_TRUE(compressor.has_value());
    EXPECT_EQ(compress_fact(*compressor, fact_blob(fact)), c.want);
  }
}

}  // namespace
}  // namespace qv::compress
