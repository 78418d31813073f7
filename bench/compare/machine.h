// The machine a table was measured on, as bench/compare names it: the CPU model from
// /proc/cpuinfo, the cores the process may use and the load average.
#pragma once

#include <string>

namespace compare {

std::string cpu_model();  // "unknown CPU" when /proc/cpuinfo does not say
unsigned usable_cores();
std::string load_average();  // "3.02 2.71 2.40" (1, 5 and 15 minutes), or "unknown"

}  // namespace compare
