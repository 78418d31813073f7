// HandleTable<T>: a process-wide map from numeric handles to shared objects. Handles are handed
// out in increasing order from a table-specific first value and never reused; 0 is never issued.
// The lock guards only the map operation itself; callers work on the object they got without it,
// and a remove() during such work merely drops the table's reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "absl/container/flat_hash_map.h"

namespace qv::registry {

template <typename T>
class HandleTable {
 public:
  explicit HandleTable(uint64_t first_handle) : next_id_(first_handle) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Takes the next handle (outside the lock) and registers the object under it.
  uint64_t add(std::shared_ptr<T> object) { return insert(take_handle(), std::move(object)); }

  // Reserves a handle without registering anything, for creators that must take their handle
  // before they build the object.
  uint64_t take_handle() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t insert(uint64_t handle, std::shared_ptr<T> object) {
    std::shared_ptr<T> replaced;  // released after the lock, should the handle already exist
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = map_[handle];
      replaced = std::move(slot);
      slot = std::move(object);
    }
    return handle;
  }

  // A new reference to the object, or null when the handle is not registered.
  std::shared_ptr<T> get(uint64_t handle) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
  }

  // True when an entry was removed. The object dies with its last reference, outside the lock.
  bool remove(uint64_t handle) {
    std::shared_ptr<T> removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = map_.find(handle);
      if (it == map_.end()) return false;
      removed = std::move(it->second);
      map_.erase(it);
    }
    return true;
  }

 private:
  std::atomic<uint64_t> next_id_;
  mutable std::mutex mu_;
  absl::flat_hash_map<uint64_t, std::shared_ptr<T>> map_;
};

// The first handle of each of the library's two tables.
inline constexpr uint64_t kFirstCompressorHandle = 1;
inline constexpr uint64_t kFirstFusionStateHandle = 1000000;

}  // namespace qv::registry
