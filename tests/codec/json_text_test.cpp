/*
 * Checks the functions that append doubles, strings and unsigned integers to a string as JSON
 * text. Doubles must appear in plain notation with a fraction digit and read back to the same
 * value. Fixed tables cover the edge cases, and random values from fixed seeds, the same on every
 * run, are compared with digits built by hand or by the standard library.
 */
#include "codec/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qv::codec {
namespace {

TEST(JsonText, DoublesAreShortestPlainWithAFractionDigit) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Doubles near 9.2e14 are 0.125 apart, so 922337203685477.5807 is held as .625 and the single
  // digit .6 is enough to identify it.
  const Case cases[] = {
      {23.5, "23.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-0.0462, "-0.0462"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {5.0, "5.0"},
      {1013.25, "1013.25"},
      {1013.26, "1013.26"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9223372036854775807.0 / 10000.0, "922337203685477.6"},
      {-9223372036854775807.0 / 10000.0, "-922337203685477.6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e22, "10000000000000000000000.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The leading "x" shows that the text is appended, not assigned.
    std::string out = "x";
    append_json_double(out, c.value);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

// Every scaled reading k / 10000 with at most 15 significant digits must come out as exactly
// those digits (trailing zeros of the fraction dropped, one kept), and read back to itself.
TEST(JsonText, ScaledReadingsRoundTripWithTheirOwnDigits) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // A decimal of up to 15 significant digits survives the trip through a double, so the expected
    // text can be built from the integer alone.
    const int digits = 1 + static_cast<int>(rng() % 15);
    int64_t bound = 1;
    for (int d = 0; d < digits; ++d) bound *= 10;
    int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(bound));
    if (rng() & 1) k = -k;

    const uint64_t mag = static_cast<uint64_t>(k < 0 ? -k : k);
    std::string frac = std::to_string(mag % 10000);
    // For k = -462 the fraction "462" is padded to "0462", giving "-0.0462". For k = 50000 it is
    // "0000", trimmed to one zero, giving "5.0".
    frac.insert(0, 4 - frac.size(), '0');
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    const std::string want =
        (k < 0 && mag != 0 ? "-" : "") + std::to_string(mag / 10000) + "." + frac;

    std::string out;
    // k is below 10^15 and thus exact as a double, so the division gives the double nearest to the
    // decimal, the same one strtod finds.
    const double v = static_cast<double>(k) / 10000.0;
    append_json_double(out, v);
    ASSERT_EQ(out, want) << "k=" << k;
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

// Any finite double, of any magnitude, reads back as itself from plain notation.
TEST(JsonText, AnyFiniteDoubleRoundTripsInPlainNotation) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double v = 0;
    if (i % 2 == 0) {
      // Random bit patterns reach all exponents, which random integers would not. Infinities and
      // NaN have no JSON form and are skipped.
      const uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) continue;
    } else {
      // Scaled readings beyond 15 significant digits, up to the largest 64-bit magnitude.
      v = static_cast<double>(static_cast<int64_t>(rng())) / 10000.0;
    }
    std::string out;
    append_json_double(out, v);
    SCOPED_TRACE(out);
    // The allowed characters leave out "e", so an exponent fails here.
    ASSERT_EQ(out.find_first_not_of("-0123456789."), std::string::npos);
    const size_t point = out.find('.');
    ASSERT_NE(point, std::string::npos);
    ASSERT_LT(point + 1, out.size());
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), v);
  }
}

TEST(JsonText, StringsEscapeQuoteBackslashAndControlBytesOnly) {
  struct Case {
    std::string_view name, bytes, want;
  };
  // The control bytes carry an explicit length because the first is NUL, which would end a view
  // made from a plain literal.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls lowercase hex", std::string_view("\x00\x01\x0b\x1f", 4),
       R"("\u0000\u0001\u000b\u001f")"},
      {"slash, DEL and UTF-8 as they are", "/\x7f\xc3\xa9\xe2\x82\xac", "\"/\x7f\xc3\xa9\xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.bytes);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonText, UnsignedIntegersArePlainDigits) {
  std::string out;
  append_json_uint(out, 0);
  out.push_back(',');
  append_json_uint(out, 18446744073709551615u);
  EXPECT_EQ(out, "0,18446744073709551615");

  // Around every power of ten (where the digit count changes) and 2^32 (where the writer
  // changes its arithmetic), against the standard library's digits.
  std::vector<uint64_t> values = {4294967295u, 4294967296u, 4294967297u};
  for (uint64_t p = 1; p <= 10000000000000000000u; p *= 10) {
    // For p = 10^19, 2 * p - 1 and 9 * p wrap; the results are still valid inputs, since the
    // expected text comes from the wrapped value.
    for (uint64_t v : {p - 1, p, p + 1, 2 * p - 1, 9 * p}) values.push_back(v);
    // Another multiplication would wrap to a value below the loop's limit, so the loop condition
    // alone would not stop it.
    if (p == 10000000000000000000u) break;
  }
  std::mt19937_64 rng(7);
  // The random shift varies the number of digits, since unshifted draws would nearly all have 18
  // to 20.
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (const uint64_t v : values) {
    out.clear();
    append_json_uint(out, v);
    EXPECT_EQ(out, std::to_string(v));
  }
}

}  // namespace
}  // namespace qv::codec
