#include "registry/registry_cache.h"

namespace qv::registry {

void RegistryCache::erase_oldest() {
  const auto oldest = by_last_use_.begin();
  entries_.erase(oldest->second);
  by_last_use_.erase(oldest);
}

std::shared_ptr<RegistryContext> RegistryCache::acquire(uint64_t ctx_id) {
  const uint64_t key = ctx_id == 0 ? 1 : ctx_id;
  const uint64_t t = now();
  std::lock_guard<std::mutex> lock(mu_);

  // Idle eviction. The set is ordered by last use, so once the oldest entry is young enough,
  // all are. A last use later than now counts as age 0.
  while (!by_last_use_.empty()) {
    const uint64_t last = by_last_use_.begin()->first;
    if (last > t || t - last <= kMaxIdleSeconds) break;
    erase_oldest();
  }

  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    if (e.last_use != t) {  // repositioned at most once per second per context
      by_last_use_.erase({e.last_use, key});
      by_last_use_.insert({t, key});
      e.last_use = t;
    }
    return e.context;
  }

  if (entries_.size() >= kCapacity) erase_oldest();
  auto context = std::make_shared<RegistryContext>();
  entries_.emplace(key, Entry{context, t});
  by_last_use_.insert({t, key});
  return context;
}

size_t RegistryCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool RegistryCache::contains(uint64_t ctx_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.contains(ctx_id == 0 ? 1 : ctx_id);
}

std::shared_ptr<RegistryContext> acquire_registry_context(uint64_t ctx_id) {
  static RegistryCache* const cache = new RegistryCache();  // lives until the process ends
  return cache->acquire(ctx_id);
}

}  // namespace qv::registry
