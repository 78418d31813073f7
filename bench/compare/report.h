// The table bench/compare prints: the sending paths, then the receiving paths, one row each
// with the median and best time per reading over the passes, the wire bytes per reading, the
// speed against the two reference rivals of its direction (the smallest one, and plain
// MessagePack) and, for the library's paths, heap allocations per call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "path.h"

namespace compare {

struct Result {
  Path* path = nullptr;
  std::string problem;           // why the path was not timed (or failed while timed)
  std::vector<double> ns;        // per reading, one entry per timed pass, by the chosen clock
  std::vector<double> other_ns;  // the same passes by the other clock
  double allocs_learning = -1;   // per call, in the last timed pass (fresh state)
  double allocs_warm = -1;       // per call, in a run on the state the last pass left
  double median() const { return median_of(ns); }
  double best() const;
  static double median_of(const std::vector<double>& v);
};

// Prints the markdown table; other_clock names the clock of other_ns ("wall" or "CPU").
void print_table(std::FILE* out, const std::vector<Result>& results, uint64_t readings,
                 const char* other_clock);

}  // namespace compare
