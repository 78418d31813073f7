/*
 * Checks the table that maps numeric handles to shared objects. Handles count up from the number
 * given to the constructor and are not issued again after a removal. The table holds one
 * shared_ptr per object, so a caller that fetched the object before a removal can go on using it.
 * The last test adds and removes from four threads at once.
 */
#include "registry/handle_table.h"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::registry {
namespace {

TEST(HandleTable, HandsOutIncreasingHandlesFromItsFirstAndNeverReusesThem) {
  HandleTable<int> compressors(kFirstCompressorHandle);
  HandleTable<int> states(kFirstFusionStateHandle);
  EXPECT_EQ(compressors.add(std::make_shared<int>(1)), 1u);
  EXPECT_EQ(compressors.add(std::make_shared<int>(2)), 2u);
  EXPECT_EQ(states.add(std::make_shared<int>(3)), 1000000u);
  EXPECT_TRUE(compressors.remove(2));
  EXPECT_EQ(compressors.add(std::make_shared<int>(4)), 3u);
  EXPECT_EQ(states.add(std::make_shared<int>(5)), 1000001u);
  // A handle of one table means nothing to the other.
  EXPECT_EQ(states.get(1), nullptr);
  EXPECT_EQ(compressors.get(1000000), nullptr);
}

TEST(HandleTable, RemoveDropsOnlyTheTablesReference) {
  HandleTable<int> table(kFirstCompressorHandle);
  const uint64_t h = table.add(std::make_shared<int>(42));
  std::shared_ptr<int> in_use = table.get(h);
  ASSERT_NE(in_use, nullptr);
  // Watches the object without owning it, so that expired() can show when the last owner is gone.
  std::weak_ptr<int> watch = in_use;

  EXPECT_TRUE(table.remove(h));
  EXPECT_FALSE(table.remove(h));
  EXPECT_EQ(table.get(h), nullptr);
  EXPECT_FALSE(table.remove(0));
  EXPECT_EQ(*in_use, 42);  // the running call keeps its object
  in_use.reset();
  EXPECT_TRUE(watch.expired());  // and the last holder destroys it
}

TEST(HandleTable, ConcurrentAddsGetDistinctConsecutiveHandles) {
  HandleTable<int> table(kFirstFusionStateHandle);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t h = table.add(std::make_shared<int>(t));
        // Each thread appends only to its own inner vector, so the results need no lock; only the
        // table is shared.
        got[t].push_back(h);
        if (i % 2 == 0) {
          EXPECT_TRUE(table.remove(h));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), kFirstFusionStateHandle);
  // 4 * 500 = 2000 handles run from 1000000 to 1001999. With 2000 distinct values, these two ends
  // leave no room for a gap.
  EXPECT_EQ(*all.rbegin(), kFirstFusionStateHandle + kThreads * kPerThread - 1);
}

}  // namespace
}  // namespace qv::registry
