// UdpFrameOut: the sending end of `vextil send --udp HOST:PORT`. Each frame travels in a datagram
// of its own, followed by its tag with --key-file, paced to --rate frames per second, and is
// counted for the summary. A datagram the system refuses is reported and counted; sending goes
// on with the next frame.
//
// Test seam: --drop-datagrams LIST (not shown in the help) names datagrams by their 1-based
// number ("1", "2,5-7") that are counted but not sent, so that tests can show what a receiver
// does after loss without depending on a lossy network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "frame_tag.h"
#include "udp_link.h"

namespace vextil {

class UdpFrameOut {
 public:
  // From the options --udp, --rate, --key-file and --drop-datagrams. nullptr with a message;
  // *usage is true when the options themselves are wrong.
  static std::unique_ptr<UdpFrameOut> open(const Args& args, std::string& error, bool* usage);

  void send(std::string_view frame);
  bool all_sent() const { return failed_ == 0; }
  // "vextil send: 8 frames as datagrams to 127.0.0.1:9000 ..." with a line break.
  std::string summary() const;

  // The name of a --udp-only option given without --udp, or null.
  static const char* stray_option(const Args& args);

 private:
  using Clock = std::chrono::steady_clock;
  UdpFrameOut(std::unique_ptr<UdpSender> sender, std::optional<FrameTag> tag, uint64_t rate,
              std::vector<std::pair<uint64_t, uint64_t>> drop)
      : sender_(std::move(sender)), tag_(std::move(tag)), rate_(rate), drop_(std::move(drop)) {}

  std::unique_ptr<UdpSender> sender_;
  std::optional<FrameTag> tag_;
  uint64_t rate_;                                    // frames per second; 0: as fast as possible
  std::vector<std::pair<uint64_t, uint64_t>> drop_;  // test seam: ranges of datagram numbers
  Clock::time_point start_;
  std::string datagram_;
  uint64_t count_ = 0, sent_ = 0, dropped_ = 0, failed_ = 0, bytes_ = 0;
};

}  // namespace vextil
