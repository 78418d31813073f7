// The wall clock of the registry cache, in whole seconds since the Unix epoch (0 before it).
// Tests replace it through set_wall_clock_for_testing; nothing else does.
#pragma once

#include <cstdint>

namespace qv::registry {

using WallClockFn = uint64_t (*)();

uint64_t wall_clock_seconds();

// Replaces the clock (nullptr restores the system clock). For test programs only.
void set_wall_clock_for_testing(WallClockFn fn);

}  // namespace qv::registry
