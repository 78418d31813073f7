// Progress: a one-line counter on stderr for long runs, shown only when stderr is a terminal,
// only after the first half second, and redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vextil {

class Progress {
 public:
  // label: "send", "receive"...; unit: what is counted ("readings", "frames"); total_bytes:
  // the input size when known (0 otherwise), for a percentage.
  Progress(std::string label, std::string unit, uint64_t total_bytes);
  ~Progress() { finish(); }

  void update(uint64_t count, uint64_t bytes_done);
  void finish();  // clears the line

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_, unit_;
  uint64_t total_bytes_;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

// The size of the file behind a stream when it is a regular file, else 0.
uint64_t stream_size(std::FILE* f);

}  // namespace vextil
