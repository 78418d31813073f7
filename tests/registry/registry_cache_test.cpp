#include <gtest/gtest.h>

#include <atomic>

#include "registry/registry_cache.h"

namespace {

using qv::registry::RegistryCache;

std::atomic<uint64_t> g_now{1'000'000};
uint64_t fake_clock() { return g_now.load(); }

TEST(RegistryCache, ZeroAndOneNameTheSameContext) {
  RegistryCache cache(fake_clock);
  EXPECT_EQ(cache.acquire(0), cache.acquire(1));
  EXPECT_NE(cache.acquire(1), cache.acquire(2));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(RegistryCache, IdleEvictionAfterMoreThan3600Seconds) {
  g_now = 1'000'000;
  RegistryCache cache(fake_clock);
  const auto first = cache.acquire(7);
  first->registry.get_agent_templates(1);  // some state to recognise it by

  g_now += 3600;  // idle exactly 3600 s: still there
  EXPECT_EQ(cache.acquire(7), first);

  g_now += 3601;  // idle 3601 s since the last use
  const auto again = cache.acquire(7);
  EXPECT_NE(again, first);
  EXPECT_EQ(again->registry.agent_count(), 0u);
  // The evicted context stays valid for whoever still holds it.
  EXPECT_EQ(first->registry.agent_count(), 1u);
}

TEST(RegistryCache, IdleEvictionRunsOnEveryAcquire) {
  g_now = 2'000'000;
  RegistryCache cache(fake_clock);
  cache.acquire(1);
  cache.acquire(2);
  g_now += 3601;
  cache.acquire(3);  // another key sweeps the idle ones
  EXPECT_FALSE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(RegistryCache, ClockGoingBackwardsCountsAsNoAge) {
  g_now = 5'000'000;
  RegistryCache cache(fake_clock);
  const auto c = cache.acquire(9);
  g_now = 1'000;  // earlier than the last use
  EXPECT_EQ(cache.acquire(9), c);
}

TEST(RegistryCache, FullCacheEvictsTheLeastRecentlyUsed) {
  g_now = 3'000'000;
  RegistryCache cache(fake_clock);
  for (uint64_t key = 1; key <= RegistryCache::kCapacity; ++key) {
    cache.acquire(key);
    if (key == 1) ++g_now;  // key 1 is the oldest ...
  }
  ++g_now;
  const auto two = cache.acquire(2);  // ... until key 2 is used again; key 1 stays oldest
  ASSERT_EQ(cache.size(), RegistryCache::kCapacity);

  EXPECT_EQ(cache.acquire(2), two);  // a cached key evicts nothing
  EXPECT_EQ(cache.size(), RegistryCache::kCapacity);

  cache.acquire(100'000);  // a new key pushes out the least recently used: key 1
  EXPECT_EQ(cache.size(), RegistryCache::kCapacity);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
  EXPECT_TRUE(cache.contains(100'000));
}

}  // namespace
