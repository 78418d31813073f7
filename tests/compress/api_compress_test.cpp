// The compressor and fact-compression calls through the C interface only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorvantelix_vextil.h"
#include "record_builder.h"

namespace {

using qv::testing::config_blob;
using qv::testing::fact_blob;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint64_t create(const std::string& blob) { return qv_compressor_create_v1(u8(blob), blob.size()); }

// Precision 2 means values are scaled by 100, and the flag 1 turns timestamps in seconds into
// milliseconds.
const std::string kConfig = config_blob(2, 1, {{"degC", "C"}}, {{"online", "1"}, {"ok", "0"}});
const std::string kFact = fact_blob(
    {"dev42", "online", 1700000000.5, {{"t1", "ok", 23.456, "degC"}, {"e1", "ok", 1500, "1000W"}}});
// 23.456 becomes 2346, which is 37 * 62 + 52, or "BQ" with the digits 0-9, a-z, A-Z. The token
// holds 1700000000500 milliseconds.
constexpr std::string_view kLine = "dev42.1.AYvP5Wn0|t1>0.C:BQ|e1>0.1,kW:D1m|";

// Handles count from 1 in a fresh process, so this runs in a child process of its own.
TEST(CompressorHandles, FirstHandlesAreOneAndTwoAndRejectionsTakeNone) {
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit the
  // handle count left by earlier tests in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint64_t first = create(kConfig);
        const uint64_t rejected = create(kConfig + '\0');
        const uint64_t second = create(config_blob(0, 0, {}, {}));
        std::exit(first == 1 && rejected == 0 && second == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CompressorHandles, FreeReleasesOnceAndNeverReusesHandles) {
  const uint64_t h = create(kConfig);
  ASSERT_NE(h, 0u);
  uint8_t out[64];
  EXPECT_EQ(qv_compress_fact_v1(h, u8(kFact), kFact.size(), out, sizeof out),
            static_cast<int32_t>(kLine.size()));
  EXPECT_EQ(qv_compressor_free_v1(h), 1);
  EXPECT_EQ(qv_compressor_free_v1(h), 0);
  EXPECT_EQ(qv_compress_fact_v1(h, u8(kFact), kFact.size(), out, sizeof out), 0);
  EXPECT_EQ(qv_compressor_free_v1(0), 0);
  // The next handle is one higher even though h was freed, so a stale handle can't come to name a
  // newer compressor. This holds only while nothing else creates a compressor in between.
  EXPECT_EQ(create(kConfig), h + 1);
}

TEST(CompressorCreate, BadInputGivesZero) {
  // 13 bytes is the length of the smallest valid config, so only the null pointer can cause the
  // refusal.
  EXPECT_EQ(qv_compressor_create_v1(nullptr, 13), 0u);
  EXPECT_EQ(qv_compressor_create_v1(u8(kConfig), 0), 0u);
  EXPECT_EQ(create(kConfig.substr(0, 12)), 0u);
}

TEST(CompressFact, FollowsTheOutputConvention) {
  const uint64_t h = create(kConfig);
  ASSERT_NE(h, 0u);
  const int32_t n = static_cast<int32_t>(kLine.size());
  // A null buffer asks for the size: the result is the negated length, -41, whatever capacity is
  // passed.
  EXPECT_EQ(qv_compress_fact_v1(h, u8(kFact), kFact.size(), nullptr, 1000), -n);

  // The four extra '#' characters reveal a write past the end of the line.
  std::string out(kLine.size() + 4, '#');
  auto* buf = reinterpret_cast<uint8_t*>(out.data());
  // One byte short of the line must give -41 again and leave the buffer as it was, with no partial
  // line.
  EXPECT_EQ(qv_compress_fact_v1(h, u8(kFact), kFact.size(), buf, kLine.size() - 1), -n);
  EXPECT_EQ(out, std::string(kLine.size() + 4, '#'));
  EXPECT_EQ(qv_compress_fact_v1(h, u8(kFact), kFact.size(), buf, out.size()), n);
  EXPECT_EQ(out, std::string(kLine) + "####");
  EXPECT_EQ(qv_compressor_free_v1(h), 1);
}

// Zero means failure, which keeps it apart from a negative result that reports the size needed.
TEST(CompressFact, FailuresGiveZeroAndTouchNothing) {
  const uint64_t h = create(kConfig);
  ASSERT_NE(h, 0u);
  const std::string malformed = kFact + 'x';
  struct Case {
    const char* name;
    uint64_t handle;
    const uint8_t* fact;
    size_t len;
  };
  const Case cases[] = {
      {"handle 0", 0, u8(kFact), kFact.size()},
      {"unknown handle", h + 1000, u8(kFact), kFact.size()},
      {"NULL fact", h, nullptr, kFact.size()},
      {"empty fact", h, u8(kFact), 0},
      {"malformed fact", h, u8(malformed), malformed.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[64] = {};
    EXPECT_EQ(qv_compress_fact_v1(c.handle, c.fact, c.len, out, sizeof out), 0);
    EXPECT_EQ(out[0], 0);
  }
  EXPECT_EQ(qv_compressor_free_v1(h), 1);
}

}  // namespace
