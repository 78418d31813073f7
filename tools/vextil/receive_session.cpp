#include "receive_session.h"

#include "quorvantelix_vextil.h"

namespace vextil {
namespace {

// Slots of qv_parse_header_min.
enum : size_t {
  kCommand,
  kPlainCommand,
  kSecure,
  kAddresses,
  kTidOffset,
  kSourceAid,
  kTid,
  kTimestamp,
  kTrailerOk,
  kHeaderSlots
};

// What a library error object means, for the message on stderr.
std::string explain(std::string_view result) {
  struct Known {
    std::string_view text, meaning;
  };
  static constexpr Known kKnown[] = {
      {"fusion_receive_apply_failed",
       "a DIFF or HEART frame for a template this receiver has not learned (it missed the FULL "
       "frame, or the sender keeps a registry this receiver does not)"},
      {"CRC16 mismatch", "the frame is damaged: its CRC-16 trailer does not match"},
      {"unknown_command", "not a data frame (FULL 63, HEART 127 or DIFF 170)"},
      {"Packet too short", "the frame is too short to be one"},
      {"Incomplete Binary Header", "the frame ends inside its header"},
      {"invalid_packet_b64", "not valid Base64"},
      {"invalid_json", "the library refused the request"},
  };
  for (const Known& k : kKnown) {
    if (result.find(k.text) != std::string_view::npos) {
      return std::string(k.text) + ": " + std::string(k.meaning);
    }
  }
  return std::string(result);
}

// Whether the body of a FULL frame is a line the library learns a template from.
bool learnable(std::string_view frame, const uint64_t* header) {
  const size_t body = header[kTidOffset] + 7;
  if (frame.size() < body + 3) return false;
  const auto* line = reinterpret_cast<const uint8_t*>(frame.data() + body);
  return qv_auto_decompose_input(line, frame.size() - body - 3, nullptr, 0) < 0;
}

}  // namespace

ReceiveSession::ReceiveSession(uint64_t context, const std::string& registry_root,
                               bool accept_older, bool write_behind)
    : receiver_(context, registry_root),
      last_applied_(registry_root),
      accept_older_(accept_older),
      write_behind_(write_behind && !registry_root.empty()) {}

FrameResult ReceiveSession::refused(const uint64_t* header, std::string_view error_text,
                                    std::string message) {
  object_ = "{\"__packet_meta__\":{\"base_cmd\":" + std::to_string(header[kPlainCommand]) +
            ",\"cmd\":" + std::to_string(header[kCommand]) + ",\"crc16_ok\":true,\"secure\":" +
            (header[kSecure] != 0 ? "true" : "false") +
            ",\"source_aid\":" + std::to_string(header[kSourceAid]) +
            ",\"tid\":" + std::to_string(header[kTid]) +
            ",\"timestamp_raw\":" + std::to_string(header[kTimestamp]) + "},\"error\":\"" +
            std::string(error_text) + "\"}";
  FrameResult r;
  r.object = object_;
  r.failed = true;
  r.message = std::string(error_text) + ": " + std::move(message);
  return r;
}

FrameResult ReceiveSession::frame(std::string_view frame, std::string_view base64) {
  uint64_t header[kHeaderSlots] = {};
  const bool data_frame =
      qv_parse_header_min(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), header,
                          kHeaderSlots) == 1 &&
      header[kTrailerOk] == 1 && qv_cmd_is_data(static_cast<uint8_t>(header[kCommand])) == 1;
  const auto aid = static_cast<uint32_t>(header[kSourceAid]);
  const auto tid = static_cast<uint8_t>(header[kTid]);
  const uint64_t ts = header[kTimestamp];
  const bool full = header[kPlainCommand] == 63;

  // The check comes before the library call: a refused frame must leave no trace.
  if (data_frame && !accept_older_) {
    uint64_t last = 0;
    std::string problem;
    switch (last_applied_.last(aid, tid, &last, &problem)) {
      case LastApplied::Lookup::kUnreadable:
        return refused(header, "last_applied_unreadable", "agent " + std::to_string(aid) + ": " +
                                                              problem);
      case LastApplied::Lookup::kFound:
        if (ts < last) {
          return refused(header, "older_than_last_applied",
                         "agent " + std::to_string(aid) + ", template " + std::to_string(tid) +
                             ": the frame's time " + std::to_string(ts) +
                             " is older than the last applied frame's " + std::to_string(last) +
                             ", so it was not applied (a replayed or reordered frame; "
                             "--accept-older turns this check off)");
        }
        break;
      case LastApplied::Lookup::kNone: break;
    }
  }

  // The first frame of an agent goes with the root, so that the library reads the agent's file.
  bool with_root = !write_behind_;
  Saving* saving = nullptr;
  if (write_behind_ && data_frame) {
    const auto now = Clock::now();
    const auto [it, first] = saving_.try_emplace(aid);
    saving = &it->second;
    with_root = first || now - saving->saved >= std::chrono::seconds(1);
    if (with_root) saving->saved = now;
  }
  FrameResult r;
  r.object = base64.empty() ? receiver_.receive(frame, with_root)
                            : receiver_.receive_base64(base64, with_root);
  if (Receiver::is_error(r.object)) {
    r.failed = true;
    r.message = explain(r.object);
    return r;
  }
  r.kind = frame_kind(frame);
  // A FULL line the library could not learn a template from changed nothing.
  r.applied = data_frame && (!full || learnable(frame, header));
  if (r.applied) {
    last_applied_.applied(aid, tid, ts, /*save=*/!write_behind_ && header[kPlainCommand] != 127);
    if (saving != nullptr && header[kPlainCommand] != 127) {
      if (with_root) {
        saving->unsaved.clear();
      } else {
        saving->unsaved.assign(frame);
      }
    }
  }
  return r;
}

void ReceiveSession::save_behind(bool all) {
  const auto now = Clock::now();
  for (auto& [aid, saving] : saving_) {
    if (saving.unsaved.empty() || (!all && now - saving.saved < std::chrono::seconds(1))) continue;
    receiver_.receive(saving.unsaved, /*with_root=*/true);
    saving.saved = now;
    saving.unsaved.clear();
  }
}

void ReceiveSession::tick() {
  const auto now = Clock::now();
  if (now - last_tick_ < std::chrono::seconds(1)) return;
  last_tick_ = now;
  save_behind(false);
  last_applied_.flush();
}

void ReceiveSession::finish() {
  save_behind(true);
  last_applied_.flush();
}

FrameResult ReceiveSession::refuse(std::string_view frame, std::string_view error_text,
                                   std::string message) {
  uint64_t header[kHeaderSlots] = {};
  qv_parse_header_min(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), header,
                      kHeaderSlots);
  return refused(header, error_text, std::move(message));
}

FrameResult ReceiveSession::invalid_base64(std::string_view problem) {
  FrameResult r;
  r.object = R"({"error":"invalid_packet_b64"})";
  r.failed = true;
  r.message = "invalid_packet_b64: " + std::string(problem);
  return r;
}

FrameResult ReceiveSession::unreadable(std::string_view problem) {
  FrameResult r;
  r.object = R"({"error":"unreadable_frame"})";
  r.failed = true;
  r.message = "unreadable_frame: " + std::string(problem);
  return r;
}

}  // namespace vextil
