/*
 * Checks the two halves of reading a leading number: number_prefix_length says how many bytes of a
 * text belong to it, and number_value turns such a text into a double. The value test first
 * asserts that the prefix spans the whole text, so the comparison with strtod covers identical
 * input.
 */
#include "compress/number_prefix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace qv::compress {
namespace {

TEST(NumberPrefix, LongestPrefixByTheGrammarOnly) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  // An incomplete tail falls back to the last complete number: "1e+" gives 1 and "infinit" gives
  // 3, for "inf". The no-break space case splits its literal because "\xA01" would be read as one
  // hex escape.
  const Case cases[] = {
      {"1000W", 4},    {"1.5.3", 3},     {"1e5x", 3},     {"1e", 1},        {"1e+", 1},
      {"1E-05s", 5},   {".5m", 2},       {"5.", 2},       {".", 0},         {"+", 0},
      {"-.e5", 0},     {"+-5", 0},       {"-7kg", 2},     {"infinit", 3},   {"INFINITYx", 8},
      {"-InFx", 4},    {"nanox", 3},     {"+NaN", 4},     {"in", 0},        {"degC", 0},
      {"0x1A", 1},     {"1_000", 1},     {" 1", 0},       {"1 000", 1},     {"", 0},
      {"12e3.5", 4},   {"1.e2x", 4},     {"\xC2\xA0" "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_prefix_length(c.text), c.want);
  }
}

// Every text the grammar accepts is read as the C library's strtod reads it, including
// magnitudes beyond the double range in both directions, which std::from_chars refuses.
TEST(NumberPrefix, ValueMatchesStrtod) {
  const char* numbers[] = {"1000",       "+5",       "-7",          ".5",           "5.",
                           "1.015",      "-0",       "1e3",         "1.5E+3",       "12e-2",
                           "1e400",      "-1e400",   "0.1e310",     "1e-400",       "-1e-400",
                           "12345e-330", "4e-320",   "2.4e-324",    "0e999999999",  "inf",
                           "-Infinity",  "0.0000000000000000000001e-310",
                           "100000000000000000000000000000000000000000000000000e300",
                           "1e99999999999999999999999999", "-1e-99999999999999999999999999"};
  for (const char* n : numbers) {
    SCOPED_TRACE(n);
    ASSERT_EQ(number_prefix_length(n), std::strlen(n));
    const double want = std::strtod(n, nullptr);
    const double got = number_value(n);
    // Zeros of either sign compare equal, so the sign bit is checked separately: "-1e-400" must
    // come out as -0.
    EXPECT_EQ(std::signbit(got), std::signbit(want));
    EXPECT_EQ(got, want);
  }
  // NaN equals nothing, itself included, so these two can't join the table above.
  EXPECT_TRUE(std::isnan(number_value("NaN")));
  EXPECT_TRUE(std::isnan(number_value("-nan")));
}

}  // namespace
}  // namespace qv::compress
