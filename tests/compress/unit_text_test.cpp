#include "compress/unit_text.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/utf8.h"
#include "written.h"

namespace qv::compress {
namespace {

using qv::testing::written;

struct Case {
  std::string_view unit, want;
};

void expect_units(const CodeTable& codes, uint64_t scale, const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->unit);
    EXPECT_EQ(written([&](LineWriter& w) { encode_unit(codes, scale, c->unit, w); }), c->want);
  }
}

TEST(EncodeUnit, SymbolsPiecesAndTrimming) {
  CodeTable codes;
  codes.insert("degC", "C");
  codes.insert("unknown", "U");
  const Case cases[] = {
      {"unknown", "Z"},
      {"", "Z"},
      {"Unknown", "U"},  // only the exact lower-case word is special
      {" unknown", "U"},
      {"degC", "C"},
      {"DEGC2", "C2"},
      {"m2", "m2"},
      {"m/s2", "m/s2"},
      {" m / s ", "m/s"},
      {"m//s", "m//s"},
      {"m/", "m/"},
      {"/", "/"},
      {" ", ""},
      {"\xC2\xA0" "degC" "\xE3\x80\x80", "C"},            // U+00A0, U+3000
      {"\xC2\x85m\xE2\x80\xA9/\te\xE2\x80\x8A", "m/e"},    // U+0085, U+2029, tab, U+200A
      {"\xE2\x80\x8Bm", "\xE2\x80\x8Bm"},                   // U+200B is not white space
      {"\xE1\xA0\x8Em", "\xE1\xA0\x8Em"},                   // nor is U+180E
      {"m\xE1\x9A\x80", "m"},                               // U+1680 is
  };
  expect_units(codes, 100, std::begin(cases), std::end(cases));
}

TEST(EncodeUnit, LeadingNumbersAndPrefixes) {
  CodeTable codes;
  codes.insert("kwh", "E");
  const Case cases[] = {
      {"1500W", "2q,daW"},  // not whole thousands, but whole tens
      {"2000000000Hz", "2,GHz"},
      {"3000000m", "3,Mm"},
      {"1000W", "1,kW"},
      {"10x", "1,dax"},
      {"9x", "9,x"},
      {"5kg", "5,kg"},
      {"+5kg", "5,kg"},
      {"0.5m", "O,m"},  // not whole: scaled like a value
      {"1234W", "jU,W"},
      {"-1000W", "-g8,W"},  // negatives take no prefix
      {"1e3W", "1,kW"},
      {"1500W2", "2q,daW2"},
      {"1000Wh", "1,E"},  // the prefixed symbol is what is looked up
      {"100", "100"},
      {"2.5", "25"},  // "5" is the trailing exponent, "2." the whole number
      {"0x10W", "0,x10W"},
      {"1_000W", "1,_000W"},
      {"1 000W", "1, 000W"},
      {"nanoW", "0,oW"},
      {"Infinity", "0"},
      {"1e400W", "0,W"},
      {"-1e-400W", "0,W"},
      {"ms-1", "ms-1"},
  };
  expect_units(codes, 100, std::begin(cases), std::end(cases));
}

TEST(EncodeUnit, EmptyNameCodeServesAllDigitPieces) {
  CodeTable codes;
  codes.insert("", "E");
  const Case cases[] = {{"100", "E100"}, {"m/100", "m/E100"}, {" 7 ", "E7"}};
  expect_units(codes, 100, std::begin(cases), std::end(cases));
}

TEST(EncodeUnit, CutsSymbolsTo68BytesOnCharacterBoundaries) {
  const CodeTable none;
  const std::string as(100, 'a');
  struct Cut {
    std::string unit, want;
  };
  const std::string e40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
    return s;
  }();
  const Cut cases[] = {
      {"7" + as, "7," + as.substr(0, 68)},
      {"1000" + as, "1,k" + as.substr(0, 67)},
      {"20" + as, "2,da" + as.substr(0, 66)},
      // "x" and 33 two-byte characters are 67 bytes; the 68th byte starts the 34th character.
      {"7x" + e40, "7,x" + e40.substr(0, 66)},
      {"7" + e40, "7," + e40.substr(0, 68)},
      {"1000" + e40, "1,k" + e40.substr(0, 66)},
  };
  for (const Cut& c : cases) {
    SCOPED_TRACE(c.unit);
    const std::string out =
        written([&](LineWriter& w) { encode_unit(none, 100, c.unit, w); });
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(codec::is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace qv::compress
