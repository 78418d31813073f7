// Workload: the readings every path of bench/compare handles, and what is made of them once,
// before any timing: the agent ids, the binary Facts, the compact lines and the frames the
// library's batch call sends for them (the receiving paths' input).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compressor_config.h"
#include "reading.h"

namespace compare {

struct Source {
  std::string input;       // a JSON Lines file; empty: the generated sample
  uint64_t readings = 0;   // 0: all of the file, or 20,000 generated
  uint32_t devices = 300;  // of the generated sample
  uint64_t seed = 1;       // of the generated sample
};

class Workload {
 public:
  // Reads (or generates) the readings and prepares everything below. false with a message.
  bool load(const Source& source, size_t batch_size, std::string& error);
  ~Workload();

  std::string description;  // "20,000 readings of 300 devices (generated, seed 1)"
  std::vector<vextil::Reading> readings;
  std::vector<uint32_t> aids;       // vextil::agent_id of each reading
  std::vector<std::string> facts;   // the Fact record of each reading
  std::vector<std::string> lines;   // the compact line of each reading, no agent prefix
  std::vector<std::string> frames;  // the frame the batch call sends for each reading
  vextil::CompressorConfig config = vextil::CompressorConfig::defaults();
  uint64_t compressor = 0;  // a library compressor made from config
  size_t batch_size = 1000;
  size_t longest_unit_code = 1, longest_status_code = 0;
  double sensors_per_reading = 0;
  uint64_t full = 0, diff = 0, heart = 0;  // frames by kind

  // The readings a dictionary is trained on: the first tenth (at least one).
  size_t training_count() const { return readings.empty() ? 0 : (readings.size() + 9) / 10; }

  // An upper bound of the frame the batch call can produce for reading i.
  size_t frame_bound(size_t i) const;
};

// A registry context id that no call of this process has used yet.
uint64_t fresh_context();

// The milliseconds a timestamp stands for (seconds below 1e11 are multiplied by 1000), rounded:
// what every rival must carry back.
int64_t timestamp_ms(double t);

// Appends the big-endian 4-byte form of v.
void put_u32(std::string& out, uint32_t v);
uint32_t get_u32(const void* p);

}  // namespace compare
