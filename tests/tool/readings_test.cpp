// Readings come back as they were sent through `vextil send | vextil receive --readings`: values
// at every precision a configuration allows, timestamps in either setting of seconds_to_ms,
// numbers written the way the input wrote them (plain decimals, integers as integers), and
// every status and unit byte for byte, codes and raw texts that look like codes alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tool/tool_run.h"

namespace {

using namespace vextil_test;

// n / 10^precision as a plain decimal without trailing zeros: "230.6", "-0.0002", "17".
std::string decimal(int64_t n, uint32_t precision) {
  const bool negative = n < 0;
  std::string digits = std::to_string(negative ? 0 - static_cast<uint64_t>(n) : n);
  if (precision > 0) {
    if (digits.size() <= precision) digits.insert(0, precision + 1 - digits.size(), '0');
    digits.insert(digits.size() - precision, ".");
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
  }
  return (negative && digits != "0" ? "-" : "") + digits;
}

// One reading line as the tool writes it, sensors named s1, s2, ... with the given values.
std::string reading_line(const std::string& device, const std::string& timestamp,
                         const std::vector<std::string>& values) {
  std::string s = R"({"device":")" + device + R"(","status":"online","timestamp":)" + timestamp +
                  R"(,"sensors":[)";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ",";
    s += R"({"id":"s)" + std::to_string(i + 1) + R"(","status":"ok","value":)" + values[i] +
         R"(,"unit":"degC"})";
  }
  return s + "]}";
}

// The values a reading at `precision` can carry, across the range the tool accepts (the integer
// on the wire, value times 10^precision, below 9.2e18), each with at most 15 significant digits:
// the smallest step, whole numbers, the extremes, and random ones of every length and size.
std::vector<std::string> values_at(uint32_t precision, std::mt19937_64& rng) {
  std::vector<std::string> out = {"0",
                                  decimal(1, precision),
                                  decimal(-7, precision),
                                  "1",
                                  "-1",
                                  decimal(999'999'999'999'999, precision),
                                  decimal(-9'199'999'999'999'990'000, precision)};
  for (int i = 0; i < 30; ++i) {
    int64_t n = static_cast<int64_t>(rng() % 1'000'000'000'000'000);
    for (uint64_t cut = rng() % 15; cut > 0; --cut) n /= 10;  // fewer digits
    for (uint64_t zeros = rng() % 4; zeros > 0; --zeros) n *= 10;  // up to 10^18
    out.push_back(decimal(i % 2 == 0 ? n : -n, precision));
  }
  return out;
}

TEST_F(Vextil, ValuesComeBackAtEveryPrecision) {
  std::mt19937_64 rng(24);
  for (uint32_t precision = 0; precision <= 18; ++precision) {
    SCOPED_TRACE("precision " + std::to_string(precision));
    const std::string config = path("config.json");
    write_file(config, R"({"precision":)" + std::to_string(precision) + "}");
    std::string input;
    for (int reading = 0; reading < 3; ++reading) {  // a FULL, then DIFF frames
      input += reading_line("d", std::to_string(1709251200000 + reading * 1000),
                            values_at(precision, rng)) +
               "\n";
    }
    const ToolRun sent = run({"send", "--base64", "-q", "--config", config}, input);
    ASSERT_EQ(sent.status, 0) << sent.err;
    const ToolRun back = run({"receive", "--readings", "-q", "--config", config}, sent.out);
    ASSERT_EQ(back.status, 0) << back.err;
    const auto want = lines_of(input), got = lines_of(back.out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  }
}

TEST_F(Vextil, NumbersComeBackAsPlainDecimals) {
  struct Case {
    std::string name, config, timestamp_in, value_in, timestamp_out, value_out;
  };
  const Case cases[] = {
      {"milliseconds with trailing zeros", "{}", "1709258000000", "0.0002", "1709258000000",
       "0.0002"},
      {"seconds become milliseconds", "{}", "1709251200", "1e-4", "1709251200000", "0.0001"},
      {"a fraction of a second", "{}", "1709251208.822", "-0.5", "1709251208822", "-0.5"},
      {"seconds kept when not converted", R"({"seconds_to_ms":false})", "1709251200", "12.30",
       "1709251200", "12.3"},
      {"exponent input, precision 10", R"({"precision":10})", "1709258000000", "2.5E-9",
       "1709258000000", "0.0000000025"},
      {"rounded to the precision", R"({"precision":2})", "1709258000000", "230.605",
       "1709258000000", "230.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("config.json"), c.config);
    const ToolRun sent = run({"send", "--base64", "-q", "--config", path("config.json")},
                             reading_line("d", c.timestamp_in, {c.value_in}) + "\n");
    ASSERT_EQ(sent.status, 0) << sent.err;
    const ToolRun back =
        run({"receive", "--readings", "-q", "--config", path("config.json")}, sent.out);
    EXPECT_EQ(back.out, reading_line("d", c.timestamp_out, {c.value_out}) + "\n") << back.err;
  }
}

// Every unit of the SenML registries (primary and secondary), every unit and status the demo
// generator uses, the default tables' codes sent as raw texts, other spellings of table names,
// and texts that the unit rules rewrite (numbers, SI prefixes, "unknown", blanks, "Z", "~").
const std::vector<std::string> kUnits = {
    // SenML
    "m", "kg", "g", "s", "A", "K", "cd", "mol", "Hz", "rad", "sr", "N", "Pa", "J", "W", "C", "V",
    "F", "Ohm", "S", "Wb", "T", "H", "Cel", "lm", "lx", "Bq", "Gy", "Sv", "kat", "m2", "m3", "l",
    "m/s", "m/s2", "m3/s", "l/s", "W/m2", "cd/m2", "bit", "bit/s", "lat", "lon", "pH", "dB",
    "dBW", "Bspl", "count", "/", "%", "%RH", "%EL", "EL", "1/s", "1/min", "beat/min", "beats",
    "S/m", "B", "VA", "VAs", "var", "vars", "J/m", "kg/m3", "deg", "ms", "min", "h", "MHz", "kW",
    "kVA", "kvar", "Ah", "Wh", "kWh", "varh", "kvarh", "kVAh", "Wh/km", "KiB", "GB", "Mbit/s",
    "B/s", "MB/s", "mV", "mA", "dBm", "ug/m3", "mm/h", "m/h", "ppm", "/100m", "mm", "cm", "km",
    "km/h",
    // the demo generator
    "degC", "percent", "hPa", "UVI", "",
    // codes, spellings and rewritten texts
    "P", "E", "D", "Z", "z", "DEGC", "Percent", "unknown", "Unknown", "1000W", "1kW", "0.5m",
    "15", "1.5", " m", "m ", "m / s", "~", "~JQ", "\u00b0C", "µs", "m\u00a0"};
const std::vector<std::string> kStatuses = {
    "online", "offline", "ok", "degraded", "maintenance", "fault", "stale", "moving", "parked",
    "1", "0", "k", "d", "m", "f", "s", "v", "p", "ONLINE", "Ok", "", "unknown", "Z", "~", "~MQ",
    "on line", "\u00e9tat"};

TEST_F(Vextil, EveryStatusAndUnitComesBackAsSent) {
  std::mt19937_64 rng(8428);
  const auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> devices = {"ws-0001", "pm 7", "\u00fcber-\u2603", "1", "Z"};
  std::string input;
  for (int i = 0; i < 400; ++i) {
    std::string line = R"({"device":")" + pick(devices) + R"(","status":")" + pick(kStatuses) +
                       R"(","timestamp":)" + std::to_string(1709251200000 + i * 250) +
                       R"(,"sensors":[)";
    const int sensors = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < sensors; ++k) {
      if (k > 0) line += ",";
      const int64_t n = static_cast<int64_t>(rng() % 2'000'000'000) - 1'000'000'000;
      line += R"({"id":"s)" + std::to_string(k) + R"(","status":")" + pick(kStatuses) +
              R"(","value":)" + decimal(n, 4) + R"(,"unit":")" + pick(kUnits) + R"("})";
    }
    input += line + "]}\n";
  }
  // With the default tables, with empty ones, and with tables whose codes are each other's
  // names.
  const std::string configs[] = {
      "{}", R"({"units":{},"statuses":{}})",
      R"({"units":{"Cel":"C","C":"Cel","m":"s","s":"m"},"statuses":{"ok":"1","1":"ok"}})"};
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    write_file(path("config.json"), config);
    const ToolRun sent = run({"send", "--base64", "-q", "--config", path("config.json")}, input);
    ASSERT_EQ(sent.status, 0) << sent.err;
    const ToolRun back =
        run({"receive", "--readings", "-q", "--config", path("config.json")}, sent.out);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "") << "nothing to note when every text comes back";
    const auto want = lines_of(input), got = lines_of(back.out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  }
}

}  // namespace
