// Sender: the sending road through the library's batch call. Readings go in, in chunks, and
// one frame per reading comes out (FULL for the first reading of a shape, then DIFF or HEART),
// encoded against the registry context `context` and, with a registry root, its files. A status
// or unit that would not come back as itself is handed to the library escaped (reverse_codes.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compressed_texts.h"
#include "compressor_config.h"
#include "reading.h"
#include "records.h"
#include "reverse_codes.h"

namespace vextil {

struct SendOptions {
  uint64_t context = 1;
  std::string registry_root;  // empty: templates live in memory only
  // With a root: 0 writes the files of the agents a batch call changed as the call ends; a
  // longer time writes them behind. An agent's first call then takes the root (its file is
  // read), later ones go without, and a changed agent's file is written at most this long
  // after its last write (checked about once a second while readings come) and before the
  // sender goes away.
  std::chrono::milliseconds save_every{0};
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
  const SendOptions& options() const { return options_; }

  // Checks what only the configuration can tell: every value must fit the 64-bit integer it
  // is scaled to, and the timestamp, once converted to milliseconds, the 48 bits of a frame.
  // false with a message.
  bool check(const Reading& r, std::string& error);
  // A warning, given once per sender, when a timestamp looked like microseconds or
  // nanoseconds; empty otherwise or when it was taken before.
  std::string take_timestamp_warning();

  // One batch call: frames[i] is the frame of readings[i] (force[i]: forced FULL), or empty
  // when the library produced none for it; views into `out`, valid until it changes. false with
  // a message when the whole call fails.
  bool encode(std::span<const Reading> readings, std::span<const uint8_t> force,
              std::string& out, std::vector<std::string_view>& frames, std::string& error);

  // Sends readings in one batch call, none forced. frames[i] is the frame of readings[i], a
  // view into this sender's buffer that stays valid until the next call. false with a message
  // when the call fails or a reading produced no frame; *failed is then the index of that
  // reading, or readings.size() when the whole call failed.
  bool send(std::span<const Reading> readings, std::vector<std::string_view>& frames,
            std::string& error, size_t* failed);

  // The compact line of r, or nullopt when the library cannot compress it.
  std::optional<std::string> compact_line(const Reading& r);

  // Writing behind: the changed agents whose last write is save_every old are written (all
  // changed agents when `all`); the time is looked at once a second at most. Nothing without
  // a root or with save_every 0.
  void save_behind(bool all);
  // A pause in the calls after which a sender writing behind reads its agents' files again:
  // half the hour after which the library drops an unused context.
  static constexpr std::chrono::minutes kLongPause{30};
  bool writes_behind() const {
    return options_.save_every.count() > 0 && !options_.registry_root.empty();
  }

 private:
  Sender(uint64_t compressor, const CompressorConfig& config, SendOptions options);

  // r as the library gets it: r itself, or scratch_ with the statuses and units that would not
  // come back as themselves escaped.
  const Reading& sendable(const Reading& r);
  // One batch call on in, its output in out[at, at + bound); the frame of its k-th item goes
  // to frames[items[k]].
  bool call(BatchInput& in, std::string& out, size_t at, size_t bound,
            const std::vector<size_t>& items, std::vector<std::string_view>& frames,
            std::string& error);

  uint64_t compressor_;
  SendOptions options_;
  bool seconds_to_ms_;
  double value_limit_;
  size_t longest_unit_code_ = 1, longest_status_code_ = 0;
  BatchInput input_;
  // Writing behind: the items of agents whose file was read go here, without the root.
  BatchInput quiet_input_;
  std::vector<size_t> rooted_items_, quiet_items_;
  std::vector<uint32_t> aids_, due_;
  std::vector<std::string_view> part_frames_;
  struct Agent {
    std::chrono::steady_clock::time_point written;
    bool changed = false;  // since it was written
  };
  std::unordered_map<uint32_t, Agent> agents_;
  std::chrono::steady_clock::time_point last_look_{}, last_call_{};
  std::string output_;
  std::vector<uint8_t> no_force_;
  std::string timestamp_warning_;
  bool timestamp_warned_ = false;
  CompressedTexts texts_;
  ReverseCodes codes_;
  Reading scratch_;
};

// The template signature of a compact line (the line with its timestamp and values taken
// out), or nullopt when the line does not decompose.
std::optional<std::string> line_signature(std::string_view line);

}  // namespace vextil
