// Sender and receiver registries exchanging frames: every line sent is rebuilt byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "fusion/random_lines.h"
#include "fusion/round_trip.h"

namespace qv::fusion {
namespace {

TEST(FusionRoundTrip, EveryLineIsRebuiltExactly) {
  int forced = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    qv::testing::RandomLines lines(seed, 1 + static_cast<int>(seed % 12));
    qv::testing::RoundTrip<qv::testing::FramedRegistries> link(4242);
    for (int i = 0; i < 300; ++i) {
      const std::string line = lines.next();
      ASSERT_EQ(link.send(line), line) << "line " << i;
    }
    EXPECT_GT(link.counts().full, 0);
    EXPECT_GT(link.counts().diff + link.counts().heart, 0);
    forced += link.counts().forced;
  }
  EXPECT_GT(forced, 0);  // the refused-DIFF road was taken too
}

}  // namespace
}  // namespace qv::fusion
