// Many threads compressing with one compressor while it is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvantelix_vextil.h"
#include "record_builder.h"

namespace {

using qv::testing::config_blob;
using qv::testing::fact_blob;

TEST(CompressorStress, SharedCompressorGivesWholeLinesUntilFreed) {
  const std::string config = config_blob(2, 1, {{"degC", "C"}}, {{"online", "1"}, {"ok", "0"}});
  const std::string fact = fact_blob(
      {"dev42", "online", 1700000000.5,
       {{"t1", "ok", 23.456, "degC"}, {"e1", "ok", 1500, "1000W"}}});
  const std::string want = "dev42.1.AYvP5Wn0|t1>0.C:BQ|e1>0.1,kW:D1m|";
  const uint64_t h =
      qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  ASSERT_NE(h, 0u);

  constexpr int kThreads = 4;
  constexpr int kCalls = 20000;
  std::atomic<int> wrong{0}, succeeded{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::string out(128, '\0');
      for (int i = 0; i < kCalls; ++i) {
        const int32_t n = qv_compress_fact_v1(h, reinterpret_cast<const uint8_t*>(fact.data()),
                                              fact.size(), reinterpret_cast<uint8_t*>(out.data()),
                                              out.size());
        if (n == 0) continue;  // freed meanwhile
        if (n < 0 || out.compare(0, static_cast<size_t>(n), want) != 0) ++wrong;
        ++succeeded;
      }
      ++finished;
    });
  }
  // The free comes once the threads have made 400 lines between them. The wait is bounded by
  // their call counts: threads that make no line end it too, and fail the test below.
  while (succeeded < kThreads * 100 && finished < kThreads) std::this_thread::yield();
  EXPECT_GE(succeeded.load(), kThreads * 100);
  EXPECT_EQ(qv_compressor_free_v1(h), 1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(qv_compressor_free_v1(h), 0);
}

}  // namespace
