// Sender: the sending road through the library's batch call. Readings go in, in chunks, and
// one frame per reading comes out (FULL for the first reading of a shape, then DIFF or HEART),
// encoded against the registry context `context` and, with a registry root, its files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compressor_config.h"
#include "reading.h"
#include "records.h"

namespace vextil {

struct SendOptions {
  uint64_t context = 1;
  std::string registry_root;  // empty: templates live in memory only
  uint32_t full_every = 0;    // > 0: force a FULL frame on every n-th reading of an agent
  bool full_first = false;    // force a FULL frame on each agent's first reading of this run
};

enum class FrameKind { kFull, kDiff, kHeart, kOther };
FrameKind frame_kind(std::string_view frame);
const char* frame_kind_name(FrameKind kind);

class Sender {
 public:
  // nullptr with a message when the library refuses the configuration.
  static std::unique_ptr<Sender> create(const CompressorConfig& config, SendOptions options,
                                        std::string& error);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  uint64_t compressor() const { return compressor_; }

  // Checks what only the configuration can tell: every value must fit the 64-bit integer it
  // is scaled to. false with a message.
  bool check(const Reading& r, std::string& error) const;

  // Sends readings in one batch call. frames[i] is the frame of readings[i], a view into this
  // sender's buffer that stays valid until the next call. false with a message when the call
  // fails; *failed is then the index of the reading that produced no frame, or readings.size()
  // when the whole call failed.
  bool send(std::span<const Reading> readings, std::vector<std::string_view>& frames,
            std::string& error, size_t* failed);

 private:
  Sender(uint64_t compressor, const CompressorConfig& config, SendOptions options);

  uint64_t compressor_;
  SendOptions options_;
  double value_limit_;
  size_t longest_unit_code_ = 1, longest_status_code_ = 0;
  BatchInput input_;
  std::string output_;
  std::unordered_map<uint32_t, uint64_t> sent_per_agent_;
};

}  // namespace vextil
