/*
 * Reads host facts from Linux's /proc and the scheduler, with a fallback for each source that
 * cannot be read.
 */
#include "machine.h"

#include <sched.h>

#include <fstream>
#include <thread>

namespace compare {

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

unsigned usable_cores() {
  cpu_set_t set;
  // The affinity mask comes first: a process pinned to 2 of 16 cores reports 2, where
  // hardware_concurrency might say 16.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  if (!(in >> a >> b >> c)) return "unknown";
  return a + " " + b + " " + c;
}

}  // namespace compare
