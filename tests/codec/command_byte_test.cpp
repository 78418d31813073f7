/*
 * Holds the command byte functions to one rule over all 256 values: 63, 127 and 170 are plain data
 * commands, and each has its secure variant one above.
 */
#include <gtest/gtest.h>

#include "quorvantelix_vextil.h"

namespace {

TEST(CommandByte, ClassifiesEveryByte) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const auto b = static_cast<uint8_t>(c);
    const bool plain = c == 63 || c == 127 || c == 170;
    const bool secure = c == 64 || c == 128 || c == 171;
    EXPECT_EQ(qv_cmd_is_data(b), plain || secure ? 1 : 0);
    EXPECT_EQ(qv_cmd_normalize_data(b), secure ? c - 1 : c);
    EXPECT_EQ(qv_cmd_secure_variant(b), plain ? c + 1 : c);
    if (plain) {
      EXPECT_EQ(qv_cmd_normalize_data(qv_cmd_secure_variant(b)), b);
    }
  }
}

}  // namespace
