// SendRun: the sending side of one run of `vextil send`, built to keep going. Readings go to
// the library in batches (the fast path); a reading the batch could not send is looked at
// alone to learn why, and one whose DIFF the library refused (a changed value over 255 bytes)
// is sent again as a forced FULL frame. Later readings of that template in the same batch were
// encoded against the values before that FULL, so they are encoded again after it: the frames
// come out in reading order and each is decoded against the values the receiver then holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "reading.h"
#include "refresh.h"
#include "sender.h"

namespace vextil {

struct SendPolicy {
  uint32_t full_every = 0;  // > 0: force FULL on each agent's 1st, (n+1)-th, ... reading
  bool full_first = true;   // force FULL on the first frame of every template of the run
  double refresh_seconds = 0;  // > 0: a FULL frame of every template at least this often
};

// What became of one reading.
struct SendOutcome {
  std::string_view frame;      // empty: the reading was not sent
  std::string reason;          // why not, in words
  bool ids_used_up = false;    // its agent has used all its template ids
  bool resent_as_full = false; // its DIFF was refused and it went as a forced FULL
};

class SendRun {
 public:
  SendRun(Sender& sender, SendPolicy policy) : sender_(sender), policy_(policy) {}

  // Sends readings in order; outcomes[i] says what became of readings[i]. Frames stay valid
  // until the next call. false with a message when the library's batch call fails as a whole.
  bool send(std::span<const Reading> readings, std::vector<SendOutcome>& outcomes,
            std::string& error);

  // Asks for the next reading of (aid, tid) as a FULL frame (a collector's refresh request):
  // the agent's readings go as FULL frames until one of that template has gone. A request
  // whose template sends nothing for a minute is dropped.
  void refresh(uint32_t aid, uint8_t tid);
  // Tells the run that a frame went out, so that it knows each template's last FULL frame.
  void sent(std::string_view frame);

 private:
  bool forced(const Reading& r, std::unordered_set<uint32_t>& refreshed);
  // r sent alone; its frame (kept in extra_) or an empty view.
  std::string_view send_alone(const Reading& r, bool force);
  // Finds out why r produced no frame and sends it as a forced FULL when that helps.
  void recover(const Reading& r, SendOutcome& outcome, std::string* signature);

  using Clock = std::chrono::steady_clock;

  Sender& sender_;
  SendPolicy policy_;
  link::PendingRefreshes refresh_;
  std::unordered_map<uint64_t, Clock::time_point> last_full_;  // with refresh_seconds
  std::unordered_map<uint32_t, uint64_t> sent_per_agent_;
  std::unordered_set<uint64_t> shapes_seen_;
  std::vector<uint8_t> force_;
  std::string batch_out_, alone_out_;
  std::vector<std::string_view> frames_, alone_frames_;
  std::deque<std::string> extra_;
};

}  // namespace vextil
