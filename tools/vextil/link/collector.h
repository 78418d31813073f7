// Collector: one worker of `vextil receive --udp`. It takes datagrams as they come off its
// socket, drops those from senders outside --allow or whose tag does not verify, judges every
// frame by its sequence number (template_chains.h) before the library sees it, asks senders for
// the FULL frames it misses, and writes one object (or reading) per frame it applied, withheld
// or failed. Each sender address has templates of its own: a library context and, with a
// registry, a directory of its own, written behind. Workers share nothing but the output (under
// a lock) and the numbering of senders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "allow_list.h"
#include "frame_tag.h"
#include "reading_writer.h"
#include "receive_session.h"
#include "refresh.h"
#include "template_chains.h"
#include "udp_link.h"

namespace vextil {

// What a collector did with its datagrams; every datagram taken is in exactly one count but
// the kinds, which split the frames applied.
struct CollectorCounts {
  uint64_t frames = 0, bytes = 0, failed = 0, not_learned = 0;
  uint64_t kinds[4] = {0, 0, 0, 0};
  uint64_t not_allowed = 0, bad_tag = 0, no_carriage = 0, kernel = 0, senders_over = 0;
  uint64_t out_of_step = 0, late = 0, repeated = 0, refresh_sent = 0;
  double seconds = 0;  // from the first datagram to the last

  CollectorCounts& operator+=(const CollectorCounts& o);
  uint64_t withheld() const { return out_of_step + late; }
  uint64_t dropped() const { return not_allowed + bad_tag + no_carriage + kernel + senders_over; }
};

// "vextil receive: 7 frames, 183 B: FULL 1, ..." with a line break.
std::string collector_summary(const CollectorCounts& c, std::string_view lead);

// What the workers of one run share.
struct CollectorShared {
  uint64_t context = 1;           // the first sender's context; later senders take the next ones
  std::string registry;           // empty: memory only
  bool accept_older = false;
  std::chrono::milliseconds save_every{10000};  // registry files written behind, per agent
  const AllowList* allow = nullptr;
  const FrameTag* tag = nullptr;  // null: no key
  std::FILE* out = nullptr;
  std::mutex out_lock;
  bool output_ok = true;          // under out_lock
  std::atomic<uint64_t> senders{0};
  // The most senders kept apart: each takes a context of the library, whose cache holds 2048.
  uint64_t max_senders = 2000;
  // Messages on stderr about frames withheld and failed: the first kMaxReported of each.
  static constexpr uint64_t kMaxReported = 10;
  std::atomic<uint64_t> reported_withheld{0}, reported_failed{0};
};

class Collector {
 public:
  using Clock = std::chrono::steady_clock;

  // readings: write readings instead of result objects (may be null); owned by the worker.
  Collector(CollectorShared& shared, UdpListener& listener,
            std::unique_ptr<ReadingWriter> readings);

  // One datagram.
  void take(const UdpListener::Received& d);
  // Writes what it has to the output; call it after a batch of datagrams.
  void flush();
  // Saves what was written behind; call it often.
  void tick();
  // The last flush and saves of the run.
  void finish();

  const CollectorCounts& counts() const { return counts_; }
  std::optional<Clock::time_point> first_datagram() const { return first_; }
  Clock::time_point last_frame() const { return last_frame_; }

 private:
  struct HostKey {
    unsigned char bytes[16] = {};
    bool operator==(const HostKey&) const = default;
  };
  struct HostKeyHash {
    size_t operator()(const HostKey& k) const;
  };
  struct Peer {
    uint64_t number;
    std::unique_ptr<ReceiveSession> session;
  };
  static HostKey host_key(const SocketAddress& from);
  // The sender's templates; null when it is new and the run has max_senders already.
  Peer* peer_of(const SocketAddress& from);
  void ask_refresh(const link::FrameFacts& f, const UdpListener::Received& d);
  // Counts a frame withheld or failed, and reports the first ones with the message made by
  // `message` (only called when reported).
  template <typename Message>
  void report_frame(std::atomic<uint64_t>& reported, const Message& message);
  void emit(std::string_view object);
  // Whether a datagram whose frame failed its CRC checks out once a tag is taken off: a sender
  // with a key talking to a collector without one.
  bool signed_by_sender(std::string_view datagram) const;

  CollectorShared& shared_;
  UdpListener& listener_;
  std::unique_ptr<ReadingWriter> readings_;
  std::unordered_map<HostKey, Peer, HostKeyHash> peers_;
  link::TemplateChains chains_;
  link::RefreshLimiter limiter_{std::chrono::milliseconds(50), 2000};
  CollectorCounts counts_;
  std::string buffer_, sealed_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_frame_ = Clock::now();
};

}  // namespace vextil
