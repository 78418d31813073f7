// RegistryCache: context id -> RegistryContext (a lock and a TemplateRegistry), shared by the
// JSON calls. Context id 0 names the same context as 1. On every acquire, contexts idle for more
// than 3600 s leave the cache; a new context entering a full cache (2048) pushes out the least
// recently used one. Leaving the cache only drops the cache's share: requests that hold the
// context finish on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "registry/template_registry.h"
#include "registry/wall_clock.h"

namespace qv::registry {

struct RegistryContext {
  std::mutex mu;  // held by one request from its load to its save
  TemplateRegistry registry;
};

class RegistryCache {
 public:
  static constexpr uint64_t kMaxIdleSeconds = 3600;
  static constexpr size_t kCapacity = 2048;

  // clock: seconds since the epoch; null uses wall_clock_seconds().
  explicit RegistryCache(WallClockFn clock = nullptr) : clock_(clock) {}

  std::shared_ptr<RegistryContext> acquire(uint64_t ctx_id);

  size_t size() const;
  bool contains(uint64_t ctx_id) const;

 private:
  struct Entry {
    std::shared_ptr<RegistryContext> context;
    uint64_t last_use;
  };
  uint64_t now() const { return clock_ ? clock_() : wall_clock_seconds(); }
  void erase_oldest();

  WallClockFn clock_;
  mutable std::mutex mu_;
  absl::flat_hash_map<uint64_t, Entry> entries_;
  std::set<std::pair<uint64_t, uint64_t>> by_last_use_;  // (last use, key), oldest first
};

// The process-wide cache of the JSON calls.
std::shared_ptr<RegistryContext> acquire_registry_context(uint64_t ctx_id);

}  // namespace qv::registry
