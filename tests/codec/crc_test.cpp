/*
 * Checks the CRC-8 and CRC-16 functions against known values, on empty input, and against slow
 * references on random data. The references take the polynomial and starting register as
 * arguments, as the tested functions do, so the same comparison runs for several polynomials.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/crc.h"
#include "quorvantelix_vextil.h"

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The bit-serial definition, kept here as the oracle for the table-driven routines.
uint16_t crc16_reference(const std::string& d, uint16_t poly, uint16_t reg) {
  for (unsigned char b : d) {
    // The byte enters at the top of the register, and each step shifts out one bit, XORing in the
    // polynomial when that bit was 1. With polynomial 0x1021, 0x8000 becomes 0x1021, the cast
    // dropping bit 16.
    reg = static_cast<uint16_t>(reg ^ (b << 8));
    for (int i = 0; i < 8; ++i)
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ poly) : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}
uint8_t crc8_reference(const std::string& d, uint8_t poly, uint8_t reg) {
  for (unsigned char b : d) {
    reg = static_cast<uint8_t>(reg ^ b);
    for (int i = 0; i < 8; ++i)
      reg = (reg & 0x80) ? static_cast<uint8_t>((reg << 1) ^ poly) : static_cast<uint8_t>(reg << 1);
  }
  return reg;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(qv_crc8(kCheck, 9, 0x07, 0x00), 0xF4);
  EXPECT_EQ(qv_crc16_ccitt_pub(kCheck, 9, 0x1021, 0xFFFF), 0x29B1);
  EXPECT_EQ(qv_crc16_ccitt_pub(kCheck, 9, 0x1021, 0x0000), 0x31C3);
  EXPECT_EQ(qv_crc16_ccitt(kCheck, 9, 0x1021, 0xFFFF), 0x29B1);
}

// A null pointer counts as empty input even when the length says 9.
TEST(Crc, EmptyOrNullInputGivesInitialValue) {
  EXPECT_EQ(qv_crc16_ccitt_pub(nullptr, 9, 0x1021, 0x1234), 0x1234);
  EXPECT_EQ(qv_crc16_ccitt(kCheck, 0, 0x1021, 0x1234), 0x1234);
  EXPECT_EQ(qv_crc8(nullptr, 5, 0x07, 0xAB), 0xAB);
  EXPECT_EQ(qv_crc8(kCheck, 0, 0x07, 0xAB), 0xAB);
}

TEST(Crc, FastPathsEqualTheBitSerialDefinition) {
  std::mt19937 rng(7);
  const uint16_t polys16[] = {0x1021, 0x8005, 0x3D65, 0x0001};
  const uint8_t polys8[] = {0x07, 0x31, 0x9B, 0x01};
  // The lengths straddle 8 and 64, and 1031 is a long input that is a multiple of neither, so
  // leftover bytes are exercised too.
  for (size_t len : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 200u, 1031u}) {
    std::string d(len, '\0');
    for (auto& ch : d) ch = static_cast<char>(rng());
    const auto* p = reinterpret_cast<const uint8_t*>(d.data());
    for (uint16_t poly : polys16) {
      const auto init = static_cast<uint16_t>(rng());
      ASSERT_EQ(qv_crc16_ccitt_pub(p, len, poly, init), crc16_reference(d, poly, init))
          << "len " << len << " poly " << poly;
    }
    for (uint8_t poly : polys8) {
      const auto init = static_cast<uint8_t>(rng());
      ASSERT_EQ(qv_crc8(p, len, poly, init), crc8_reference(d, poly, init))
          << "len " << len << " poly " << int{poly};
    }
  }
}

}  // namespace
