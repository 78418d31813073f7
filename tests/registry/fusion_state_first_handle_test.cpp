// Alone in its program, so that these are the first fusion states of the process.
#include <gtest/gtest.h>

#include "quorvantelix_vextil.h"

TEST(FusionStateHandles, FirstHandlesAre1000000And1000001) {
  EXPECT_EQ(qv_fusion_state_create_v1(), 1000000u);
  EXPECT_EQ(qv_fusion_state_create_v1(), 1000001u);
  EXPECT_EQ(qv_fusion_state_free_v1(1000000), 1);
  EXPECT_EQ(qv_fusion_state_free_v1(1000000), 0);
  EXPECT_EQ(qv_fusion_state_create_v1(), 1000002u);  // a freed handle is not reused
}
