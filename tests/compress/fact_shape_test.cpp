// FactShape and FactShapeCache against compress_fact and decompose_compact_text: Facts of one
// shape with numbers whose texts change length, texts holding separators, shapes that are not
// kept.
#include "compress/fact_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_text.h"
#include "compress/line_decomposer.h"
#include "record_builder.h"

namespace {

using qv::compress::Compressor;
using qv::compress::FactShapeCache;
using qv::testing::FactSpec;
using qv::testing::fact_blob;

Compressor compressor(uint64_t serial) {
  // Codes that hold separators, so that a mapped text can move the line's split.
  auto c = qv::compress::parse_compressor_config(qv::testing::config_blob(
      2, 1, {{"degC", "C"}, {"w", "|"}}, {{"ok", "0"}, {"on", ";"}}));
  EXPECT_TRUE(c.has_value());
  c->serial = serial;
  return *c;
}

// The line and, for a shape that decomposes in place, the decomposition, as the reference
// gives them.
void expect_reference(const Compressor& c, FactShapeCache& cache, const std::string& fact) {
  const auto line = qv::compress::compress_fact(c, fact);
  std::string shaped;
  ASSERT_EQ(qv::compress::compress_fact_shaped(c, fact, shaped, cache), line.has_value());
  if (!line) return;
  EXPECT_EQ(shaped, *line);
  const qv::compress::FactShape* shape = cache.shape_of(c, fact);
  ASSERT_NE(shape, nullptr);
  if (!shape->decomposes_in_place()) return;
  qv::compress::DecomposedLine want;
  ASSERT_TRUE(qv::compress::decompose_compact_text(*line, want));
  EXPECT_EQ(shape->signature(), want.signature);
  qv::compress::FactNumbers numbers;
  shape->read_numbers(c, fact, numbers);
  EXPECT_EQ(std::string_view(numbers.token, 8), want.token);
  ASSERT_EQ(want.slots.size(), 2 * shape->value_count());
  for (size_t i = 0; i < shape->value_count(); ++i) {
    EXPECT_EQ(shape->status_slot(i), want.slots[2 * i]);
    EXPECT_EQ(numbers.value_text(i), want.slots[2 * i + 1]);
  }
}

TEST(FactShape, EqualsTheReferenceWhateverTheNumbersAndTexts) {
  struct Case {
    const char* name;
    FactSpec fact;
    bool in_place;
  };
  std::vector<Case> cases = {
      {"clean", {"dev", "ok", 1700000000.5, {{"t", "ok", 21.5, "degC"}, {"e", "ok", 2, "1000W"}},
                 "u33d", "https://x.example/a", "door open"}, true},
      {"no sensors", {"dev", "ok", 1, {}}, true},
      {"device id with |", {"a|b", "ok", 1, {{"t", "ok", 1, "degC"}}}, false},
      {"status code ; before the token", {"dev", "on", 1, {{"t", "ok", 1, "degC"}}}, true},
      {"sensor id with ; after the token", {"dev", "ok", 1, {{"a;b", "ok", 1, "degC"}}}, false},
      {"sensor id with >", {"dev", "ok", 1, {{"x>y", "ok", 1, "degC"}}}, true},
      {"unit code |", {"dev", "ok", 1, {{"t", "ok", 1, "w"}}}, false},
      {"geohash that reads as a sensor",
       {"dev", "ok", 1, {{"t", "ok", 1, "degC"}}, "a>b:c"}, false},
  };
  const Compressor c = compressor(4242);
  FactShapeCache cache;
  const double numbers[] = {0, 21.5, -3.25, 1e-9, 123456789.123, 1e300, -1e300,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 61.4, 0.125};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t n = 0; n < std::size(numbers); ++n) {
      SCOPED_TRACE(n);
      FactSpec f = k.fact;
      // Timestamps in seconds and in milliseconds, negative ones and NaN among them.
      const double step = static_cast<double>(n);
      f.timestamp = n % 3 == 0 ? 1.7e12 + step : (n % 3 == 1 ? 1.7e9 + step : numbers[n] * 1e3);
      for (size_t s = 0; s < f.sensors.size(); ++s) {
        f.sensors[s].value = numbers[(n + s) % std::size(numbers)];
      }
      const std::string fact = fact_blob(f);
      expect_reference(c, cache, fact);
      EXPECT_EQ(cache.shape_of(c, fact)->decomposes_in_place(), k.in_place);
    }
  }
}

TEST(FactShape, FactsOfAShapeShareItOthersDoNot) {
  const Compressor c = compressor(4343);
  FactShapeCache cache;
  FactSpec f = {"dev", "ok", 1700000000, {{"t", "ok", 1, "degC"}}};
  const auto* first = cache.shape_of(c, fact_blob(f));
  f.timestamp += 60;
  f.sensors[0].value = 1e6;
  EXPECT_EQ(cache.shape_of(c, fact_blob(f)), first) << "only the numbers changed";
  f.sensors[0].status = "on";
  const std::string other = fact_blob(f);
  EXPECT_FALSE(first->matches(c, other)) << "a text changed";
  expect_reference(c, cache, other);
  EXPECT_FALSE(first->matches(compressor(4444), fact_blob(f))) << "another compressor";
}

TEST(FactShape, UnkeptShapesAndRejectedFacts) {
  FactShapeCache cache;
  // A compressor built by hand (serial 0), and a Fact too large to keep: right every time.
  for (const uint64_t serial : {uint64_t{0}, uint64_t{4545}}) {
    const Compressor c = compressor(serial);
    for (int round = 0; round < 2; ++round) {
      const double r = round;
      expect_reference(c, cache, fact_blob({"dev", "ok", 1.0 + r, {{"t", "ok", r, "degC"}}}));
      expect_reference(c, cache, fact_blob({std::string(600, 'd'), "ok", 1.0 + round, {}}));
    }
  }
  // Rejected records fail as compress_fact fails, also after their shape's twin was kept.
  const Compressor c = compressor(4646);
  const std::string fact = fact_blob({"dev", "ok", 1, {{"t", "ok", 1, "degC"}}});
  ASSERT_NE(cache.shape_of(c, fact), nullptr);
  std::string out;
  EXPECT_FALSE(qv::compress::compress_fact_shaped(c, fact.substr(0, fact.size() - 1), out, cache));
  EXPECT_FALSE(qv::compress::compress_fact_shaped(c, fact + "x", out, cache));
  EXPECT_FALSE(qv::compress::compress_fact_shaped(c, "", out, cache));
  std::string not_utf8 = fact;
  not_utf8[4] = '\xFF';  // the device id's first byte
  EXPECT_FALSE(qv::compress::compress_fact_shaped(c, not_utf8, out, cache));
}

TEST(FactShape, RejectedFactsEvictNothing) {
  // Four shapes of one device fill its set; Facts of that device that are rejected must leave
  // all four kept (a rejected Fact used to take the least recently used way).
  const Compressor c = compressor(4747);
  FactShapeCache cache;
  std::vector<std::string> facts;
  std::vector<const qv::compress::FactShape*> kept;
  for (int sensors = 0; sensors < 4; ++sensors) {
    FactSpec f = {"dev", "ok", 1700000000, {}};
    for (int s = 0; s < sensors; ++s) f.sensors.push_back({"t", "ok", 1, "degC"});
    facts.push_back(fact_blob(f));
    kept.push_back(cache.shape_of(c, facts.back()));
    ASSERT_NE(kept.back(), nullptr);
  }
  std::string out;
  for (const std::string& fact : facts) {
    const std::string cut = fact.substr(0, fact.size() - 1);
    EXPECT_FALSE(qv::compress::compress_fact_shaped(c, cut, out, cache));
  }
  for (size_t i = 0; i < facts.size(); ++i) {
    EXPECT_TRUE(kept[i]->matches(c, facts[i])) << i;
    EXPECT_EQ(cache.shape_of(c, facts[i]), kept[i]) << i;
  }
}

}  // namespace
