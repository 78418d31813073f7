/*
 * Reads the time through an atomic function pointer, falling back to the system clock while it is
 * null.
 */
#include "registry/wall_clock.h"

#include <atomic>
#include <ctime>

namespace qv::registry {
namespace {

std::atomic<WallClockFn> g_clock{nullptr};

}  // namespace

uint64_t wall_clock_seconds() {
  if (const WallClockFn fn = g_clock.load(std::memory_order_acquire)) return fn();
  const std::time_t now = std::time(nullptr);
  // std::time reports failure as -1, which also becomes 0.
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

void set_wall_clock_for_testing(WallClockFn fn) { g_clock.store(fn, std::memory_order_release); }

}  // namespace qv::registry
