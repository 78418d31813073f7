// Concurrency of the fusion-state calls (meant to run under ThreadSanitizer): worker threads
// send and receive through a pair of states they share and a pair of their own, while another
// thread creates and frees handles, including one that the workers are using at that moment.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fusion/random_lines.h"
#include "fusion/round_trip.h"
#include "quorvantelix_vextil.h"
#include "registry/request_bytes.h"

namespace qv {
namespace {

using qv::testing::apply_request;
using qv::testing::apply_state;
using Values = std::vector<std::string>;

// One worker: agent `aid` sends its lines through (sender, receiver); returns the number of
// lines that did not come back exactly.
int run_link(uint64_t sender, uint64_t receiver, uint32_t aid, uint32_t seed_value, int count) {
  qv::testing::RoundTrip<qv::testing::FusionStateHandles> link(aid, sender, receiver);
  qv::testing::RandomLines lines(seed_value, 4);
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    const std::string line = lines.next();
    if (link.send(line) != line) ++wrong;
  }
  return wrong;
}

TEST(FusionStateStress, SharedAndSeparateStatesWhileHandlesComeAndGo) {
  constexpr int kWorkers = 4;
  constexpr int kLines = 250;
  const uint64_t shared_sender = qv_fusion_state_create_v1();
  const uint64_t shared_receiver = qv_fusion_state_create_v1();
  std::atomic<uint64_t> churned{0};  // a handle the churn thread is about to free
  std::atomic<bool> done{false};
  std::atomic<int> bad_churn_results{0};

  std::thread churn([&] {
    const std::string req = apply_request(1, 0, "c.{TS}|\x01|", Values{"v"});
    while (!done.load()) {
      const uint64_t h = qv_fusion_state_create_v1();
      churned.store(h);
      const std::string body = apply_state(h, req);
      if (body.size() != 10 || body[0] != 0x3F) bad_churn_results.fetch_add(1);
      std::this_thread::yield();
      if (qv_fusion_state_free_v1(h) != 1) bad_churn_results.fetch_add(1);
      if (qv_fusion_state_free_v1(h) != 0) bad_churn_results.fetch_add(1);
    }
  });

  std::vector<int> wrong(kWorkers, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      const uint32_t aid = 100 + static_cast<uint32_t>(t);
      const uint64_t own_sender = qv_fusion_state_create_v1();
      const uint64_t own_receiver = qv_fusion_state_create_v1();
      for (int round = 0; round < 2; ++round) {
        // Fresh agents each round so that both links start from an empty Template set.
        const uint32_t round_aid = aid + 1000 * static_cast<uint32_t>(round);
        wrong[t] += run_link(shared_sender, shared_receiver, round_aid, aid, kLines);
        wrong[t] += run_link(own_sender, own_receiver, round_aid, aid, kLines);
        // A state that may be freed under this call: any result is 0 or a complete body.
        const std::string body =
            apply_state(churned.load(), apply_request(round_aid, 0, "c.{TS}|\x01|", Values{"v"}));
        if (body != "fail" && (body.size() != 10 || (body[0] != 0x3F && body[0] != 0x7F))) {
          wrong[t] += 1;
        }
      }
      EXPECT_EQ(qv_fusion_state_free_v1(own_sender), 1);
      EXPECT_EQ(qv_fusion_state_free_v1(own_receiver), 1);
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  churn.join();

  for (int t = 0; t < kWorkers; ++t) EXPECT_EQ(wrong[t], 0) << "worker " << t;
  EXPECT_EQ(bad_churn_results.load(), 0);
  EXPECT_EQ(qv_fusion_state_free_v1(shared_sender), 1);
  EXPECT_EQ(qv_fusion_state_free_v1(shared_receiver), 1);
}

}  // namespace
}  // namespace qv
