// UdpFrameOut: the sending end of `vextil send --udp HOST:PORT`. Each frame travels in a datagram
// of its own with its sequence number (carriage.h), followed by its tag with --key-file, paced
// to --rate frames per second, and is counted for the summary. A datagram the system refuses is
// reported and counted; sending goes on with the next frame. Refresh requests that the
// collector sends back on the same socket are read with take_refresh_requests().
//
// Test seams (not shown in the help), so that tests can show what a collector does after loss
// without depending on a lossy network:
//   --drop-datagrams LIST   datagrams by their 1-based number ("1", "2,5-7") that are counted
//                           but not sent;
//   --impair LIST           "loss=P,dup=P,reorder=P,back=P,seed=N": each datagram is lost with
//                           probability P, sent twice, or held back and sent after the next
//                           one; each refresh request coming back is lost with probability back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "carriage.h"
#include "cli.h"
#include "frame_tag.h"
#include "udp_link.h"

namespace vextil {

struct Impairment {
  double loss = 0, dup = 0, reorder = 0, back = 0;
  uint64_t seed = 1;
};

class UdpFrameOut {
 public:
  // From the options --udp, --rate, --key-file, --drop-datagrams and --impair. nullptr with a
  // message; *usage is true when the options themselves are wrong.
  static std::unique_ptr<UdpFrameOut> open(const Args& args, std::string& error, bool* usage);

  // The largest datagram UDP carries over IPv4.
  static constexpr size_t kMaxDatagram = 65507;

  // Sends one frame; without --rate it may wait in a queue for flush(). false, with the frame
  // counted as not sent, when its datagram would exceed kMaxDatagram (its sequence number is
  // taken all the same, so that the collector sees it missing).
  bool send(std::string_view frame);
  // Sends the datagrams queued, many per system call.
  void flush();
  // Sends a datagram held back by --impair reorder, and the queue.
  void finish();
  // The refresh requests that arrived since the last call (tag checked with a key; a request
  // whose nonce is not newer than the last one accepted is refused as a replay).
  std::vector<link::RefreshRequest> take_refresh_requests();
  // Whether the collector's port was found closed (its host refused the datagrams).
  bool refused() const { return sender_->refusals() > 0; }
  bool all_sent() const { return failed_ == 0 && !refused(); }
  // "vextil send: 8 frames as datagrams to 127.0.0.1:9000 ..." with a line break.
  std::string summary() const;

  // The name of a --udp-only option given without --udp, or null.
  static const char* stray_option(const Args& args);

 private:
  using Clock = std::chrono::steady_clock;
  UdpFrameOut(std::unique_ptr<UdpSender> sender, std::optional<FrameTag> tag, uint64_t rate,
              std::vector<std::pair<uint64_t, uint64_t>> drop, Impairment impair)
      : sender_(std::move(sender)), tag_(std::move(tag)), rate_(rate), drop_(std::move(drop)),
        impair_(impair), random_(impair.seed) {}
  void transmit(const std::string& datagram, uint64_t number);
  double uniform();

  std::unique_ptr<UdpSender> sender_;
  std::optional<FrameTag> tag_;
  uint64_t rate_;                                    // frames per second; 0: as fast as possible
  std::vector<std::pair<uint64_t, uint64_t>> drop_;  // test seam: ranges of datagram numbers
  Impairment impair_;                                // test seam
  uint64_t random_;
  std::optional<std::pair<std::string, uint64_t>> held_;  // held back by --impair reorder
  std::vector<std::string> queue_;                        // without --rate
  uint64_t queued_from_ = 0;                              // the number of queue_[0]
  link::SequenceCounter sequences_;
  Clock::time_point start_;
  std::string datagram_, sealed_, reply_;
  uint64_t count_ = 0, sent_ = 0, dropped_ = 0, failed_ = 0, bytes_ = 0;
  uint64_t refresh_taken_ = 0, refresh_refused_ = 0, last_nonce_ = 0;
};

}  // namespace vextil
