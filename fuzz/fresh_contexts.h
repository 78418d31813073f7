// Fresh registry contexts per input for targets that drive the JSON calls. The calls keep their
// contexts in the process-wide cache, so a context made by one input would outlive it, and an
// input that ends with more allocations than frees makes libFuzzer scan the whole heap for
// leaks, a scan that grows with every context left behind. Instead a target uses fixed context
// ids and holds a FreshContexts for the input: when it ends, the cache's clock jumps past the
// idle limit and one acquire drops every context from the cache. Each input thus starts from
// empty contexts and frees what it made.
#pragma once

#include <atomic>
#include <cstdint>

#include "registry/registry_cache.h"
#include "registry/wall_clock.h"

namespace qv::fuzz {

class FreshContexts {
 public:
  FreshContexts() {
    static const bool installed = [] {
      registry::set_wall_clock_for_testing(&clock);
      return true;
    }();
    (void)installed;
  }
  ~FreshContexts() {
    offset().fetch_add(registry::RegistryCache::kMaxIdleSeconds + 1, std::memory_order_relaxed);
    // Evicts every context idle since the jump, then enters this one: the next input's drop
    // removes it again.
    registry::acquire_registry_context(kDropId);
  }
  FreshContexts(const FreshContexts&) = delete;
  FreshContexts& operator=(const FreshContexts&) = delete;

 private:
  static constexpr uint64_t kDropId = 0xD00D;
  static std::atomic<uint64_t>& offset() {
    static std::atomic<uint64_t> seconds{0};
    return seconds;
  }
  static uint64_t clock() {
    return uint64_t{1'700'000'000} + offset().load(std::memory_order_relaxed);
  }
};

}  // namespace qv::fuzz
