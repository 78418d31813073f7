// Sender-to-receiver round trips of template fusion, with the transport as a parameter; shared
// by the round-trip tests, the fusion-state stress test and the fusion round-trip fuzz target
// (so nothing here depends on a test framework).
//
// RoundTrip<Transport>::send(line) decomposes the line, encodes it on the sender's side (a DIFF
// the encoder refuses is encoded again as a forced FULL, as a framing caller does), carries the
// body to the receiver and returns the line the receiver yields. Lines must be canonical (no
// agent prefix, no empty piece, every piece closed by "|"), so that a rebuilt line equals the
// sent one byte for byte.
//
// Transports:
//  - FramedRegistries: a sender and a receiver TemplateRegistry for one agent; each body is
//    framed (a FULL frame carries the line) and the frame read back before the receiver sees it.
//  - FusionStateHandles: a sender and a receiver fusion-state handle of the C interface for one
//    agent; a FULL reaches the receiver as a seed of every Template the host has seen, HEART and
//    DIFF bodies through receive, after which the host's copy keeps the rebuilt values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/command_byte.h"
#include "codec/packet_frame.h"
#include "compress/line_decomposer.h"
#include "fusion/decode/template_decoder.h"
#include "fusion/encode/fusion_body.h"
#include "fusion/encode/template_encoder.h"
#include "quorvantelix_vextil.h"
#include "registry/request_bytes.h"
#include "registry/template_registry.h"

namespace qv::testing {

// Bodies delivered by kind, and DIFFs the encoder refused (then sent as forced FULL).
struct RoundTripCounts {
  int full = 0, diff = 0, heart = 0, forced = 0;
};

// A Transport provides
//   bool encode(const compress::DecomposedLine& d, bool force)
//       encodes the line on the sender's side; false when the encoder refuses;
//   uint8_t deliver(const compress::DecomposedLine& d, std::string_view line, std::string& got)
//       carries the body just encoded to the receiver and writes the line it yields (for a FULL,
//       the line it learned) to `got`; returns the body's command (63, 127, 170), or 0 when the
//       receiver could not take it.
template <typename Transport>
class RoundTrip {
 public:
  template <typename... Args>
  explicit RoundTrip(Args&&... args) : transport_(std::forward<Args>(args)...) {}

  // The line the receiver yields, or a text in angle brackets naming the step that failed. Valid
  // until the next send.
  const std::string& send(std::string_view line, bool force = false) {
    if (!compress::decompose_compact_text(line, line_)) return failed("<line does not decompose>");
    if (!transport_.encode(line_, force)) {
      if (force) return failed("<not encoded>");
      ++counts_.forced;
      if (!transport_.encode(line_, true)) return failed("<not encoded>");
    }
    switch (transport_.deliver(line_, line, got_)) {
      case codec::CMD_DATA_FULL:
        ++counts_.full;
        break;
      case codec::CMD_DATA_DIFF:
        ++counts_.diff;
        break;
      case codec::CMD_DATA_HEART:
        ++counts_.heart;
        break;
      default:
        return failed("<not received>");
    }
    return got_;
  }

  const RoundTripCounts& counts() const { return counts_; }
  Transport& transport() { return transport_; }

 private:
  const std::string& failed(const char* what) {
    got_.assign(what);
    return got_;
  }

  Transport transport_;
  compress::DecomposedLine line_;
  std::string got_;
  RoundTripCounts counts_;
};

class FramedRegistries {
 public:
  explicit FramedRegistries(uint32_t aid) : aid_(aid) { restart(); }

  // Both sides forget every Template (buffers are kept, for callers that reuse the transport).
  void restart() {
    sender_.emplace();
    receiver_.emplace();
  }

  bool encode(const compress::DecomposedLine& d, bool force) {
    const std::span<const std::string_view> slots(d.slots.data(), d.slots.size());
    return fusion::encode_fusion_body_into(*sender_, aid_, force, d.signature, slots, body_);
  }

  uint8_t deliver(const compress::DecomposedLine& d, std::string_view line, std::string& got) {
    const bool full = (body_.flags() & fusion::kFlagFull) != 0;
    frame_.clear();
    if (!codec::build_packet_frame_into(body_.command(), aid_, body_.tid(), d.token,
                                        full ? line : body_.payload(), frame_)) {
      return 0;
    }
    const fusion::FrameRead r = fusion::read_packet_frame(frame_);
    const fusion::ReceivedFrame& f = r.frame;
    if (r.status != fusion::FrameReadStatus::kOk || !f.crc16_ok || f.source_aid != aid_ ||
        f.token != d.token || f.base_command != body_.command()) {
      return 0;
    }
    if (f.base_command == codec::CMD_DATA_FULL) {
      // learn_full_line, with a line buffer kept from call to call
      if (!compress::decompose_compact_text(fusion::full_body_text(f.body), full_line_)) return 0;
      fusion::learn_decomposed_line(*receiver_, aid_, f.tid, full_line_);
      got.assign(f.body);
    } else if (!fusion::decode_fusion_body_into(*receiver_, aid_, f.base_command, f.tid, f.token,
                                                f.body, got)) {
      return 0;
    }
    return f.base_command;
  }

 private:
  uint32_t aid_;
  std::optional<registry::TemplateRegistry> sender_, receiver_;
  fusion::FusionBody body_;
  std::string frame_;
  compress::DecomposedLine full_line_;
};

class FusionStateHandles {
 public:
  // A handle given as 0 is created here and freed with the transport; others stay the caller's
  // (they may be shared by transports of other agents).
  explicit FusionStateHandles(uint32_t aid, uint64_t sender = 0, uint64_t receiver = 0)
      : aid_(aid),
        owns_sender_(sender == 0),
        owns_receiver_(receiver == 0),
        sender_(owns_sender_ ? qv_fusion_state_create_v1() : sender),
        receiver_(owns_receiver_ ? qv_fusion_state_create_v1() : receiver) {}
  ~FusionStateHandles() {
    if (owns_sender_) qv_fusion_state_free_v1(sender_);
    if (owns_receiver_) qv_fusion_state_free_v1(receiver_);
  }
  FusionStateHandles(const FusionStateHandles&) = delete;
  FusionStateHandles& operator=(const FusionStateHandles&) = delete;

  bool encode(const compress::DecomposedLine& d, bool force) {
    const std::vector<std::string_view> slots(d.slots.begin(), d.slots.end());
    body_ = apply_state(sender_, apply_request(aid_, force ? 1 : 0, d.signature, slots));
    return body_ != "fail";
  }

  uint8_t deliver(const compress::DecomposedLine& d, std::string_view line, std::string& got) {
    if (body_.size() < fusion::kBodyHeadSize) return 0;
    const auto command = static_cast<uint8_t>(body_[0]);
    uint32_t tid = 0;
    for (size_t i = 1; i <= 4; ++i) tid = tid << 8 | static_cast<uint8_t>(body_[i]);
    if (command == codec::CMD_DATA_FULL) {
      learned_[tid] = SeedRecord{tid, d.signature, {d.slots.begin(), d.slots.end()}};
      std::vector<SeedRecord> all;
      for (const auto& [t, record] : learned_) all.push_back(record);
      if (seed(receiver_, seed_blob(aid_, all)) != 1) return 0;
      got.assign(line);
      return command;
    }
    got = receive_state(receiver_, receive_request(aid_, command, tid, d.token,
                                                   std::string_view(body_).substr(10)));
    if (got == "fail") return 0;
    compress::DecomposedLine rebuilt;
    if (!compress::decompose_compact_text(got, rebuilt)) return 0;
    learned_[tid].values.assign(rebuilt.slots.begin(), rebuilt.slots.end());
    return command;
  }

 private:
  uint32_t aid_;
  bool owns_sender_, owns_receiver_;
  uint64_t sender_, receiver_;
  std::string body_;
  std::map<uint32_t, SeedRecord> learned_;  // the host's copy of the receiver's Templates
};

}  // namespace qv::testing
