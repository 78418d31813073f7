/*
 * Checks the frame builder and the header parser against fixed bytes and against each other. The
 * build and parse helpers turn a refused call into an empty vector, so a test can compare whole
 * results. Built frames and hand-written ones both go through parse, which hands back the slots
 * that the C function filled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/packet_frame.h"
#include "quorvantelix_vextil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes build(uint8_t cmd, uint32_t aid, uint32_t tid, std::string_view token, std::string_view body) {
  const auto f = qv::codec::build_packet_frame(cmd, aid, tid, token, body);
  if (!f) return {};
  return Bytes(f->begin(), f->end());
}

std::vector<uint64_t> parse(const Bytes& frame, size_t slots = 9) {
  // The 0xDEAD fill makes a slot left unwritten by a successful parse show up in the comparison.
  std::vector<uint64_t> out(slots, 0xDEAD);
  if (qv_parse_header_min(frame.data(), frame.size(), out.data(), slots) != 1) return {};
  return out;
}

// Command 63, address count 1, address 42 high byte first, tid 24, six timestamp bytes, one zero
// byte after the empty body, then a two-byte CRC.
const Bytes kFullFrame = {0x3F, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x18, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0x56};

TEST(PacketFrame, BuildsTheReferenceFrames) {
  EXPECT_EQ(build(63, 42, 24, "AAAAAAAA", ""), kFullFrame);
  // The token "AAAAAABk" decodes to 1 * 64 + 36 = 100, the 0x64 just before the body bytes 0x41
  // 0x42.
  const Bytes diff = {0xAA, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x18, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x64, 0x41, 0x42, 0x87, 0x9E, 0x9A};
  EXPECT_EQ(build(170, 42, 24, "AAAAAABk", "AB"), diff);
}

TEST(PacketFrame, EmptyBodyFrameLayout) {
  const Bytes f = build(127, 0xFFFFFFFF, 255, "________", "");
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(f[13], 0x00);
  // The CRC covers all 14 bytes before it and is stored high byte first.
  const uint16_t crc = qv_crc16_ccitt(f.data(), 14, 0x1021, 0xFFFF);
  EXPECT_EQ(f[14], crc >> 8);
  EXPECT_EQ(f[15], crc & 0xFF);
}

TEST(PacketFrame, RejectsLargeTidAndBadTokens) {
  // A token must be exactly eight characters of the URL-safe base64 alphabet, so padding and '+'
  // are refused.
  for (const char* token : {"AAAAAAA", "AAAAAAAAAAAA", "AAAAAA==", "AAAA+AAA", "", "AAAAAAA="}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(qv::codec::build_packet_frame(63, 1, 24, token, "").has_value());
  }
  EXPECT_FALSE(qv::codec::build_packet_frame(63, 1, 256, "AAAAAAAA", "").has_value());
  EXPECT_TRUE(qv::codec::build_packet_frame(63, 1, 255, "AAAAAAAA", "").has_value());
}

TEST(ParseHeader, ReadsTheNineSlots) {
  EXPECT_EQ(parse(kFullFrame), (std::vector<uint64_t>{63, 63, 0, 1, 6, 42, 24, 0, 1}));

  Bytes secure = kFullFrame;
  // Byte 0 changes but the CRC does not, so the last slot drops to 0.
  secure[0] = 0x40;
  EXPECT_EQ(parse(secure), (std::vector<uint64_t>{64, 63, 1, 1, 6, 42, 24, 0, 0}));

  const Bytes ts = build(171, 7, 3, "AAAAAABk", "xyz");
  EXPECT_EQ(parse(ts), (std::vector<uint64_t>{171, 170, 1, 1, 6, 7, 3, 100, 1}));
}

TEST(ParseHeader, LengthRulesAndBadArguments) {
  // A frame needs 12 + 4 * count bytes, here 16 for one address.
  Bytes fifteen(15, 0);
  fifteen[1] = 1;
  EXPECT_TRUE(parse(fifteen).empty());

  Bytes twelve(12, 0);  // r = 0: the shortest frame
  const auto s = parse(twelve);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[3], 0u);
  EXPECT_EQ(s[4], 2u);
  EXPECT_EQ(s[5], 0u);

  Bytes huge(20, 0);
  huge[1] = 255;  // needs 1032 bytes
  EXPECT_TRUE(parse(huge).empty());

  std::vector<uint64_t> out(9, 0xDEAD);
  EXPECT_EQ(qv_parse_header_min(kFullFrame.data(), kFullFrame.size(), out.data(), 8), 0);
  EXPECT_EQ(out[0], 0xDEADu);
  EXPECT_EQ(qv_parse_header_min(nullptr, 16, out.data(), 9), 0);
  EXPECT_EQ(qv_parse_header_min(kFullFrame.data(), 4, out.data(), 9), 0);
  EXPECT_EQ(qv_parse_header_min(kFullFrame.data(), 16, nullptr, 9), 0);
  EXPECT_EQ(out[0], 0xDEADu);
}

TEST(ParseHeader, MultipleAddressesReportTheLast) {
  // Two addresses move the tid to offset 2 + 4 * 2 = 10.
  Bytes f = {170, 2, 0, 0, 0, 1, 0, 0, 0, 9, 24, 0, 0, 0, 0, 0, 5, 0, 0, 0};
  const auto s = parse(f);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[4], 10u);
  EXPECT_EQ(s[5], 9u);
  EXPECT_EQ(s[6], 24u);
  EXPECT_EQ(s[7], 5u);
}

}  // namespace
