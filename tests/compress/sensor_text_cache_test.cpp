#include "compress/sensor_text_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compress/fact_text.h"
#include "record_builder.h"

namespace qv::compress {
namespace {

using qv::testing::config_blob;
using qv::testing::fact_blob;
using qv::testing::FactSpec;

// Lines made with one cache shared by two compressors that code the same names differently
// must equal lines made afresh, over more distinct (status, unit) pairs than the cache holds,
// pairs too long to keep and texts too long to keep.
TEST(SensorTextCache, LinesEqualThoseBuiltAfresh) {
  const std::string long_code(200, 'L');
  const Compressor a = *parse_compressor_config(config_blob(
      2, 1, {{"degC", "C"}, {"kwh", "E"}, {"huge", long_code}}, {{"ok", "0"}, {"warn", "1"}}));
  const Compressor b = *parse_compressor_config(config_blob(
      0, 0, {{"degC", "c"}, {"kw", "W"}}, {{"ok", "good"}, {"WARN", "w"}}));
  ASSERT_NE(a.serial, b.serial);

  const std::vector<std::string> statuses = {"ok", "OK", "warn", "fail", "", std::string(70, 's')};
  std::vector<std::string> units = {"degC", "DEGC", "kWh", "1000W", "m/s2", " m / s ", "unknown",
                                    "", "100", "huge", "2huge", "\xC2\xB5m", std::string(60, 'u')};
  for (int i = 0; i < 300; ++i) units.push_back("u" + std::to_string(i));

  SensorTextCache cache;
  std::string cached, fresh;
  uint32_t rng = 12345;
  for (int round = 0; round < 3000; ++round) {
    rng = rng * 1103515245u + 12345u;
    FactSpec fact{"dev", "ok", 1700000000.0 + round, {}};
    for (int s = 0; s < 4; ++s) {
      rng = rng * 1103515245u + 12345u;
      fact.sensors.push_back({"s" + std::to_string(s), statuses[(rng >> 8) % statuses.size()],
                              0.01 * round, units[(rng >> 16) % units.size()]});
    }
    const Compressor& c = (round % 3 == 0) ? b : a;
    const std::string record = fact_blob(fact);
    ASSERT_TRUE(compress_fact(c, record, cached, &cache));
    ASSERT_TRUE(compress_fact(c, record, fresh));
    ASSERT_EQ(cached, fresh) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::compress
