// The sample readings of the vectors' exchange: five agents over several rounds, chosen so that
// every kind of frame and the sending rules that matter occur (see each agent's comment), then
// one agent again after its sender started over from its registry files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_calls.h"

namespace wire_vectors {

inline constexpr uint64_t kStart = 1709251200;  // 2024-03-01 00:00:00 UTC
inline constexpr uint64_t kStartMs = kStart * 1000;

// One reading sent by one agent; `force` asks the sender for a FULL frame.
struct Step {
  uint32_t aid;
  bool force;
  Reading reading;
  std::string note;
};

// The steps in sending order; those from restart_at on go through a sender that started over
// from its registry files.
struct SampleRun {
  std::vector<Step> steps;
  size_t restart_at;
};

// The code tables of the vextil tool's default configuration, precision 4, seconds converted.
Config sample_config();
SampleRun sample_run();

}  // namespace wire_vectors
