// The datagram carriage and the collector's per-template checks: a frame is applied only when
// its readings are certain to be right, whatever the network or a restart did to the frames
// before it.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "carriage.h"
#include "refresh.h"
#include "template_chains.h"

namespace {

using vextil::link::FrameFacts;
using vextil::link::Verdict;

TEST(Carriage, SequenceNumbersRunFromZeroAndWrapPastIt) {
  vextil::link::SequenceCounter counter;
  EXPECT_EQ(counter.next(7, 24), 0);
  EXPECT_EQ(counter.next(7, 24), 1);
  EXPECT_EQ(counter.next(7, 25), 0);  // per template
  EXPECT_EQ(counter.next(8, 24), 0);  // and per agent
  EXPECT_EQ(vextil::link::next_sequence(65535), 1);
  EXPECT_EQ(vextil::link::sequence_steps(65535, 1), 1u);
  EXPECT_EQ(vextil::link::sequence_steps(0, 1), 1u);
  EXPECT_EQ(vextil::link::sequence_steps(5, 5), 0u);
  EXPECT_EQ(vextil::link::sequence_steps(5, 4), 65534u);

  std::string datagram = "frame";
  vextil::link::append_sequence(datagram, 0x1234);
  EXPECT_EQ(datagram, "frame\x12\x34");
  const auto carried = vextil::link::split_datagram(datagram);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->frame, "frame");
  EXPECT_EQ(carried->sequence, 0x1234);
  EXPECT_FALSE(vextil::link::split_datagram("ab"));
}

TEST(Carriage, RefreshRequestsAreExactlyFifteenBytes) {
  // The vector of the wire format's carriage section.
  const std::string bytes = vextil::link::encode_refresh({7, 24, 1709251200000000});
  EXPECT_EQ(bytes, std::string("vR\x00\x00\x00\x07\x18\x00\x06\x12\x8e\x0e\x9b\xa0\x00", 15));
  const auto back = vextil::link::decode_refresh(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->aid, 7u);
  EXPECT_EQ(back->tid, 24);
  EXPECT_EQ(back->nonce, 1709251200000000u);
  for (const std::string& bad : {bytes.substr(0, 14), bytes + "x", "xR" + bytes.substr(2)}) {
    EXPECT_FALSE(vextil::link::decode_refresh(bad));
  }
}

// One template's frames in order of arrival, and what the collector must make of each. The
// library applies every frame admitted (the test plays its part).
struct Step {
  char kind;  // 'F' FULL, 'D' DIFF or HEART
  uint64_t timestamp;
  uint16_t sequence;
  Verdict want;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(TemplateChains, EveryFrameIsAppliedOnlyInStep) {
  const Verdict A = Verdict::kApply, R = Verdict::kRepeat, L = Verdict::kLate,
                O = Verdict::kOutOfStep;
  const Case cases[] = {
      {"in order", {{'F', 10, 0, A}, {'D', 20, 1, A}, {'D', 30, 2, A}}},
      {"no FULL seen since the collector started", {{'D', 20, 5, O}, {'D', 30, 6, O}, {'F', 40, 7, A},
                                                    {'D', 50, 8, A}}},
      {"a DIFF lost", {{'F', 10, 0, A}, {'D', 30, 2, O}, {'D', 40, 3, O}, {'F', 50, 4, A},
                       {'D', 60, 5, A}}},
      {"a DIFF late, filling the gap", {{'F', 10, 0, A}, {'D', 30, 2, O}, {'D', 20, 1, A},
                                        {'D', 40, 3, O}}},
      {"duplicates", {{'F', 10, 0, A}, {'F', 10, 0, R}, {'D', 20, 1, A}, {'D', 20, 1, R}}},
      {"a DIFF after a later one", {{'F', 10, 0, A}, {'D', 20, 1, A}, {'D', 30, 2, A},
                                    {'D', 20, 1, L}}},
      {"the FULL replayed after a DIFF of the same time",
       {{'F', 10, 0, A}, {'D', 10, 1, A}, {'F', 10, 0, L}, {'D', 20, 2, A}}},
      {"a forced FULL replayed", {{'F', 10, 0, A}, {'D', 20, 1, A}, {'F', 30, 2, A},
                                  {'D', 40, 3, A}, {'F', 30, 2, L}}},
      {"an old frame from long ago", {{'F', 10, 0, A}, {'D', 20, 1, A}, {'D', 5, 60000, L}}},
      {"the sequence wraps", {{'F', 10, 65534, A}, {'D', 20, 65535, A}, {'D', 30, 1, A}}},
      {"the sender restarted with a FULL", {{'F', 10, 0, A}, {'D', 20, 1, A}, {'F', 30, 0, A},
                                            {'D', 40, 1, A}}},
      {"the sender restarted without a FULL",
       {{'F', 10, 0, A}, {'D', 20, 1, A}, {'D', 30, 0, O}, {'D', 40, 1, O}, {'F', 50, 2, A}}},
      {"the sender restarted; its FULL frame numbered behind the last run's",
       {{'F', 10, 19, A}, {'D', 20, 20, A}, {'D', 30, 0, O}, {'D', 40, 1, O}, {'F', 50, 2, A},
        {'D', 60, 3, A}}},
      {"the sender restarted, the sequence coinciding",
       {{'F', 10, 0, A}, {'D', 20, 1, A}, {'D', 30, 1, O}, {'D', 40, 2, O}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vextil::link::TemplateChains chains;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      const FrameFacts f{1, 7, 24, s.kind == 'F', s.timestamp, s.sequence};
      std::string why;
      const Verdict v = chains.admit(f, &why);
      EXPECT_EQ(static_cast<int>(v), static_cast<int>(s.want)) << why;
      if (v == Verdict::kLate || v == Verdict::kOutOfStep) {
        EXPECT_FALSE(why.empty());
      }
      if (v == Verdict::kApply) chains.applied(f);
    }
  }
}

TEST(TemplateChains, SendersAndTemplatesKeepChainsApartAndAFailedFrameBreaksOne) {
  vextil::link::TemplateChains chains;
  std::string why;
  const FrameFacts full{1, 7, 24, true, 10, 0};
  ASSERT_EQ(chains.admit(full, &why), Verdict::kApply);
  chains.applied(full);
  // The same agent and template from another sender, or another template, has no chain yet.
  EXPECT_EQ(chains.admit({2, 7, 24, false, 20, 1}, &why), Verdict::kOutOfStep);
  EXPECT_EQ(chains.admit({1, 7, 25, false, 20, 1}, &why), Verdict::kOutOfStep);
  // A frame admitted that the library could not apply: the template is out of step.
  const FrameFacts diff{1, 7, 24, false, 20, 1};
  ASSERT_EQ(chains.admit(diff, &why), Verdict::kApply);
  chains.failed(diff);
  EXPECT_EQ(chains.admit({1, 7, 24, false, 30, 2}, &why), Verdict::kOutOfStep);
}

TEST(Carriage, FrameHeadersGiveAgentTemplateCommandAndTime) {
  // The FULL frame of the wire format's worked exchange, and its DIFF in the secure form.
  const std::string full("\x3f\x01\x00\x00\x00\x07\x18\x00\x00\x00\x00\x00\x64", 13);
  const auto h = vextil::link::read_frame_header(full + "abc");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->aid, 7u);
  EXPECT_EQ(h->tid, 24);
  EXPECT_EQ(h->command, 63);
  EXPECT_EQ(h->timestamp, 100u);
  EXPECT_TRUE(h->full());
  std::string secure_diff = full + "abc";
  secure_diff[0] = static_cast<char>(171);
  EXPECT_EQ(vextil::link::read_frame_header(secure_diff)->command, 170);
  EXPECT_FALSE(vextil::link::read_frame_header(full));  // no room for the trailer
  EXPECT_FALSE(vextil::link::read_frame_header("\x3f\x00\x18"));
}

TEST(PendingRefreshes, AnAgentIsForcedOncePerBatchUntilItsTemplateWentFull) {
  vextil::link::PendingRefreshes pending;
  pending.ask(7, 24, std::chrono::steady_clock::now());
  std::unordered_set<uint32_t> batch;
  EXPECT_TRUE(pending.force(7, batch));
  EXPECT_FALSE(pending.force(7, batch));  // its later readings in the batch follow that frame
  EXPECT_FALSE(pending.force(8, batch));
  pending.sent(7, 25, true);   // another template of the agent
  pending.sent(7, 24, false);  // not a FULL frame
  batch.clear();
  EXPECT_TRUE(pending.force(7, batch));
  pending.sent(7, 24, true);
  batch.clear();
  EXPECT_FALSE(pending.force(7, batch));
  EXPECT_TRUE(pending.empty());
}

TEST(RefreshLimiter, OnePerTemplateAndIntervalAndABoundInAll) {
  using Clock = vextil::link::RefreshLimiter::Clock;
  vextil::link::RefreshLimiter limiter(std::chrono::milliseconds(200), 3);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(limiter.allow(1, 7, 24, t0));
  EXPECT_FALSE(limiter.allow(1, 7, 24, t0 + std::chrono::milliseconds(100)));
  EXPECT_TRUE(limiter.allow(1, 7, 25, t0 + std::chrono::milliseconds(100)));
  EXPECT_TRUE(limiter.allow(1, 7, 24, t0 + std::chrono::milliseconds(300)));
  EXPECT_FALSE(limiter.allow(1, 8, 24, t0 + std::chrono::milliseconds(400)));  // 3 this second
  EXPECT_TRUE(limiter.allow(1, 8, 24, t0 + std::chrono::milliseconds(1100)));
}

}  // namespace
