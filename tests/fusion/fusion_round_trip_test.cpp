// Sender and receiver registries exchanging frames: every line sent is rebuilt byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "codec/command_byte.h"
#include "codec/packet_frame.h"
#include "compress/line_decomposer.h"
#include "fusion/decode/template_decoder.h"
#include "fusion/encode/template_encoder.h"
#include "fusion/random_lines.h"

namespace qv::fusion {
namespace {

constexpr uint32_t kAid = 4242;

struct Link {
  registry::TemplateRegistry sender;
  registry::TemplateRegistry receiver;
  int full = 0, diff = 0, heart = 0, forced = 0;

  // Sends one line the way a framing caller does (a refused DIFF is resent as forced FULL) and
  // returns what the receiver rebuilds from the frame.
  std::string send(const std::string& line) {
    compress::DecomposedLine d;
    EXPECT_TRUE(compress::decompose_compact_text(line, d));
    const std::span<const std::string_view> slots(d.slots.data(), d.slots.size());
    auto body = encode_fusion_body(sender, kAid, false, d.signature, slots);
    if (!body) {
      ++forced;
      body = encode_fusion_body(sender, kAid, true, d.signature, slots);
    }
    EXPECT_TRUE(body);
    if (!body) return "no body";
    const bool full_body = (body->flags() & kFlagFull) != 0;
    const auto frame = codec::build_packet_frame(body->command(), kAid, body->tid(), d.token,
                                                 full_body ? std::string_view(line)
                                                           : body->payload());
    EXPECT_TRUE(frame);
    if (!frame) return "no frame";

    const FrameRead r = read_packet_frame(*frame);
    EXPECT_EQ(r.status, FrameReadStatus::kOk);
    EXPECT_TRUE(r.frame.crc16_ok);
    EXPECT_EQ(r.frame.source_aid, kAid);
    if (r.frame.base_command == codec::CMD_DATA_FULL) {
      ++full;
      EXPECT_TRUE(learn_full_line(receiver, kAid, r.frame.tid, r.frame.body));
      return std::string(r.frame.body);
    }
    ++(r.frame.base_command == codec::CMD_DATA_DIFF ? diff : heart);
    const auto rebuilt = decode_fusion_body(receiver, kAid, r.frame.base_command, r.frame.tid,
                                            r.frame.token, r.frame.body);
    return rebuilt ? *rebuilt : "decode failed";
  }
};

TEST(FusionRoundTrip, EveryLineIsRebuiltExactly) {
  int forced = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    qv::testing::RandomLines lines(seed, 1 + static_cast<int>(seed % 12));
    Link link;
    for (int i = 0; i < 300; ++i) {
      const std::string line = lines.next();
      ASSERT_EQ(link.send(line), line) << "line " << i;
    }
    EXPECT_GT(link.full, 0);
    EXPECT_GT(link.diff + link.heart, 0);
    forced += link.forced;
  }
  EXPECT_GT(forced, 0);  // the refused-DIFF road was taken too
}

}  // namespace
}  // namespace qv::fusion
