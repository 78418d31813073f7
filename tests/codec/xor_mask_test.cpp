/*
 * Checks how the payload mask is formed from key and offset, that masking twice restores the data,
 * and what happens with null or empty arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quorvantelix_vextil.h"

namespace {

TEST(XorPayload, KeyPositionAndOffsetMixing) {
  const uint8_t key[] = {0x10, 0x20, 0x30};
  // XOR with zeros leaves the mask itself in the output.
  const uint8_t zeros[4] = {0, 0, 0, 0};
  struct Case {
    uint8_t offset;
    std::vector<uint8_t> want;
  };
  // Offset 33 must act like 1: it is reduced to 1 before it picks the first key byte (1 mod 3, so
  // 0x20) and before it is mixed into each byte.
  const Case cases[] = {
      {1, {0x20 ^ 1, 0x30 ^ 1, 0x10 ^ 1, 0x20 ^ 1}},
      {33, {0x20 ^ 1, 0x30 ^ 1, 0x10 ^ 1, 0x20 ^ 1}},
      {0, {0x10, 0x20, 0x30, 0x10}},
      {31, {0x20 ^ 31, 0x30 ^ 31, 0x10 ^ 31, 0x20 ^ 31}},  // 31 mod 3 = 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.offset});
    std::vector<uint8_t> out(4, 0xEE);
    qv_xor_payload(zeros, 4, key, 3, c.offset, out.data());
    EXPECT_EQ(out, c.want);
  }
}

TEST(XorPayload, InPlaceTwiceGivesTheSourceBack) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<uint8_t> orig = data;
  const uint8_t key[] = {0xA5, 0x5A};
  // Source and destination may be the same buffer.
  qv_xor_payload(data.data(), data.size(), key, 2, 7, data.data());
  EXPECT_NE(data, orig);
  qv_xor_payload(data.data(), data.size(), key, 2, 7, data.data());
  EXPECT_EQ(data, orig);
}

TEST(XorPayload, DegenerateArguments) {
  const uint8_t src[] = {1, 2, 3};
  uint8_t dst[3] = {9, 9, 9};
  qv_xor_payload(src, 3, nullptr, 5, 1, dst);  // no key: copy
  EXPECT_EQ(dst[2], 3);
  uint8_t untouched[3] = {9, 9, 9};
  const uint8_t key[] = {1};
  qv_xor_payload(src, 0, key, 1, 1, untouched);
  // A null source or destination must return without writing, as a zero length does.
  qv_xor_payload(nullptr, 3, key, 1, 1, untouched);
  qv_xor_payload(src, 3, key, 1, 1, nullptr);
  EXPECT_EQ(untouched[0], 9);
}

}  // namespace
