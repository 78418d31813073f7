// ReceiveSession: the receiving side of one run of the tool. Every frame read gives exactly one
// JSON object, the library's answer or one of the tool's error objects below, and a failed
// frame gives one message that begins with the same error text:
//   {"error":"invalid_packet_b64"}    a Base64 line that does not decode (not sent to the library)
//   {"error":"unreadable_frame"}      a binary stream damaged at this frame (reading stops)
//   {"__packet_meta__":{...},"error":"older_than_last_applied"}
//       a frame older than the last one applied for its agent and template: not applied
//   {"__packet_meta__":{...},"error":"last_applied_unreadable"}
//       the agent's record of last applied frames is damaged: not applied (see last_applied.h)
//   {"__packet_meta__":{...},"error":"timestamp_in_future"}
//       a frame further ahead of this host's clock than the tolerance: not applied, not recorded
//   {"__packet_meta__":{...},"error":"full_frame_too_large"}
//       a FULL frame whose line or slot count is above the limits: not learned
//   {"__packet_meta__":{...},"error":"agent_limit_reached"}, "template_limit_reached"
//       a frame of an agent, or a FULL frame of a template, beyond what one sender (or all
//       senders together) may make this receiver keep: not applied
// and, on a datagram link, the objects of frames held back by the link's checks (refuse()).
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "last_applied.h"
#include "receiver.h"
#include "sender.h"

namespace vextil {

struct FrameResult {
  std::string_view object;  // valid until the next call
  bool failed = false;
  FrameKind kind = FrameKind::kOther;  // of a frame that was decoded
  bool applied = false;  // the library learned its template or rebuilt its line
  std::string message;                 // of a failed frame: "<error text>: <what it means>"
};

// What a receiver keeps and accepts at most: the bounds that keep its memory and disk in
// proportion to the senders it serves, whatever those senders send. A FULL line of 2048 bytes
// with 128 slots keeps about 12 KB in the library's tables, so the default template budget
// holds a receiver near 200 MB even when every template is that large.
struct ReceiveLimits {
  uint64_t future_tolerance_ms = 300'000;  // 0: frames from any future are applied
  size_t max_line = 2048;                  // bytes of a FULL frame's line, after "aid;"
  size_t max_slots = 128;                  // value slots of a FULL frame's line
  size_t max_agents = 10'000;              // agents per sender
  size_t max_templates = 16'384;           // templates per sender
  size_t max_templates_total = 16'384;     // templates of all senders of the process together

  // The limits the receive command was given (the defaults until set_configured).
  static const ReceiveLimits& configured();
  static void set_configured(const ReceiveLimits& limits);
};

class ReceiveSession {
 public:
  // accept_older: apply older frames too (senders whose clocks step back); their times are
  // still recorded, so that a later run without it starts from them.
  // save_every: above 0, save the registry files and records at most that often per agent
  // (see Saving), for a link whose checks catch a collector restarted from files older than
  // what it had applied; 0 saves every frame that changes values at once, as a stream of
  // frames without sequence numbers needs.
  ReceiveSession(uint64_t context, const std::string& registry_root, bool accept_older,
                 std::chrono::milliseconds save_every = std::chrono::milliseconds(0),
                 const ReceiveLimits& limits = ReceiveLimits::configured());
  ~ReceiveSession();
  ReceiveSession(const ReceiveSession&) = delete;
  ReceiveSession& operator=(const ReceiveSession&) = delete;

  // Frames refused by the limits, for the summary.
  struct Refusals {
    uint64_t future = 0, too_large = 0, agents = 0, templates = 0;
  };
  const Refusals& refusals() const { return refusals_; }

  // One frame in bytes; base64: the line it came from, passed to the library as it is, or empty.
  // ordered: the link has ordered the frame after the last one applied for its template in
  // this run, so the record of last applied frames need not be asked.
  FrameResult frame(std::string_view frame, std::string_view base64 = {}, bool ordered = false);
  // A Base64 line that does not decode; problem says what is wrong with it.
  FrameResult invalid_base64(std::string_view problem);
  // A damaged binary stream.
  FrameResult unreadable(std::string_view problem);
  // A data frame not given to the library: its header facts and error_text, and a message
  // that begins with error_text (none for an empty message, when nobody will read it).
  FrameResult refuse(std::string_view frame, std::string_view error_text, std::string message);

  // Messages about state files that could not be written (each agent's once).
  std::vector<std::string> take_warnings() { return last_applied_.take_warnings(); }
  // Writes what changed more than a second ago and is not on disk yet; call it often.
  void tick();
  // Writes everything not on disk yet: the registry files and the records of last applied
  // frames.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  // What the session keeps per agent that had a frame applied, in one record so that a frame
  // costs one look-up. The tids whose FULL frame was learned: what this sender makes the
  // library keep, counted against the limits. Written behind, the agent's registry file is
  // written at most once per save_every while its frames come, and save_every after its last
  // change otherwise, by giving the library its last frame that changed values once more with
  // the root (which leaves the same state and saves it).
  struct Agent {
    std::bitset<256> learned;
    Clock::time_point saved;
    std::string unsaved;  // the last frame that changed values since the last save, or empty
  };
  FrameResult refused(const uint64_t* header, std::string_view error_text, std::string message);
  void save_behind(bool all);
  using Agents = absl::flat_hash_map<uint32_t, Agent>;
  // The limit check of a data frame about to go to the library, whose agent's record (or
  // end()) the caller looked up: nullopt to go ahead.
  std::optional<FrameResult> over_limits(std::string_view frame, const uint64_t* header,
                                         Agents::const_iterator agent);

  Receiver receiver_;
  LastApplied last_applied_;
  bool accept_older_;
  bool write_behind_;
  Clock::duration save_every_;
  ReceiveLimits limits_;
  Agents agents_;
  size_t templates_ = 0;
  Refusals refusals_;
  std::string object_;
  Clock::time_point last_tick_ = Clock::now(), last_flush_ = Clock::now();
};

}  // namespace vextil
