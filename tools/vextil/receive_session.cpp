#include "receive_session.h"

#include <atomic>
#include <charconv>
#include <chrono>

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

ReceiveLimits& configured_limits() {
  static ReceiveLimits limits;
  return limits;
}

// Templates learned by all sessions of the process.
std::atomic<size_t> g_templates_total{0};

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The line of a FULL frame: its body without the trailer and without an "aid;" prefix.
std::string_view full_line(std::string_view frame, const uint64_t* header) {
  const size_t body = header[kTidOffset] + 7;
  if (frame.size() < body + 3) return {};
  std::string_view line = frame.substr(body, frame.size() - body - 3);
  size_t digits = 0;
  while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9') {
    ++digits;
  }
  if (digits > 0 && digits < line.size() && line[digits] == ';') line.remove_prefix(digits + 1);
  return line;
}

// The number of value slots of a line, as the library splits it; nullopt when it does not.
std::optional<uint32_t> slot_count(std::string_view line) {
  const auto* in = reinterpret_cast<const uint8_t*>(line.data());
  const int32_t need = qv_auto_decompose_input(in, line.size(), nullptr, 0);
  if (need >= 0) return std::nullopt;
  std::string out(static_cast<size_t>(-static_cast<int64_t>(need)), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  if (qv_auto_decompose_input(in, line.size(), bytes, out.size()) < 12) return std::nullopt;
  return uint32_t{bytes[8]} << 24 | uint32_t{bytes[9]} << 16 | uint32_t{bytes[10]} << 8 |
         uint32_t{bytes[11]};
}

}  // namespace

const ReceiveLimits& ReceiveLimits::configured() { return configured_limits(); }
void ReceiveLimits::set_configured(const ReceiveLimits& limits) { configured_limits() = limits; }

ReceiveSession::ReceiveSession(uint64_t context, const std::string& registry_root,
                               bool accept_older, std::chrono::milliseconds save_every,
                               const ReceiveLimits& limits)
    : receiver_(context, registry_root),
      last_applied_(registry_root),
      accept_older_(accept_older),
      write_behind_(save_every.count() > 0 && !registry_root.empty()),
      save_every_(save_every),
      limits_(limits) {}

ReceiveSession::~ReceiveSession() { g_templates_total -= templates_; }

std::optional<FrameResult> ReceiveSession::over_limits(std::string_view frame,
                                                      const uint64_t* header,
                                                      Agents::const_iterator agent) {
  const auto aid = static_cast<uint32_t>(header[kSourceAid]);
  const auto tid = static_cast<uint8_t>(header[kTid]);
  const uint64_t ts = header[kTimestamp];
  const auto which = [&] {
    return "agent " + std::to_string(aid) + ", template " + std::to_string(tid) + ": ";
  };
  if (limits_.future_tolerance_ms > 0) {
    const uint64_t now = now_ms();
    if (ts > now + limits_.future_tolerance_ms) {
      ++refusals_.future;
      return refused(header, "timestamp_in_future",
                     which() + "the frame's time " + std::to_string(ts) + " is " +
                         std::to_string((ts - now) / 1000) +
                         " s ahead of this host's clock, more than --future-tolerance allows, so "
                         "it was neither applied nor recorded");
    }
  }
  if (agent == agents_.end() && agents_.size() >= limits_.max_agents) {
    ++refusals_.agents;
    return refused(header, "agent_limit_reached",
                   which() + "this sender already has " + std::to_string(agents_.size()) +
                       " agents, the most --max-agents allows; the frame was not applied");
  }
  if (header[kPlainCommand] != 63) return std::nullopt;
  const std::string_view line = full_line(frame, header);
  if (line.size() > limits_.max_line) {
    ++refusals_.too_large;
    return refused(header, "full_frame_too_large",
                   which() + "the FULL line of " + std::to_string(line.size()) +
                       " bytes is longer than --max-line " + std::to_string(limits_.max_line) +
                       "; the template was not learned");
  }
  if (const auto slots = slot_count(line); slots && *slots > limits_.max_slots) {
    ++refusals_.too_large;
    return refused(header, "full_frame_too_large",
                   which() + "the FULL line has " + std::to_string(*slots) +
                       " value slots, more than --max-slots " +
                       std::to_string(limits_.max_slots) + "; the template was not learned");
  }
  const bool known = agent != agents_.end() && agent->second.learned.test(tid);
  if (!known && (templates_ >= limits_.max_templates ||
                 g_templates_total.load() >= limits_.max_templates_total)) {
    ++refusals_.templates;
    const bool own = templates_ >= limits_.max_templates;
    return refused(header, "template_limit_reached",
                   which() + (own ? "this sender already has " + std::to_string(templates_) +
                                      " templates, the most --max-templates allows"
                                : "the senders together hold " +
                                      std::to_string(g_templates_total.load()) +
                                      " templates, the most --max-templates-total allows") +
                       "; the template was not learned");
  }
  return std::nullopt;
}

FrameResult ReceiveSession::refused(const uint64_t* header, std::string_view error_text,
                                    std::string message) {
  // Written into the session's buffer piece by piece: a collector behind its senders refuses
  // many frames, and this costs no allocation once the buffer has grown.
  const auto number = [&](uint64_t v) {
    char digits[20];
    object_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  object_.assign("{\"__packet_meta__\":{\"base_cmd\":");
  number(header[kPlainCommand]);
  object_ += ",\"cmd\":";
  number(header[kCommand]);
  object_ += ",\"crc16_ok\":true,\"secure\":";
  object_ += header[kSecure] != 0 ? "true" : "false";
  object_ += ",\"source_aid\":";
  number(header[kSourceAid]);
  object_ += ",\"tid\":";
  number(header[kTid]);
  object_ += ",\"timestamp_raw\":";
  number(header[kTimestamp]);
  object_ += "},\"error\":\"";
  object_ += error_text;
  object_ += "\"}";
  FrameResult r;
  r.object = object_;
  r.failed = true;
  // No words, no message: the caller reports none (see Collector::take).
  if (!message.empty()) r.message = std::string(error_text) + ": " + std::move(message);
  return r;
}

FrameResult ReceiveSession::frame(std::string_view frame, std::string_view base64, bool ordered) {
  uint64_t header[kHeaderSlots] = {};
  const bool data_frame =
      qv_parse_header_min(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), header,
                          kHeaderSlots) == 1 &&
      header[kTrailerOk] == 1 && qv_cmd_is_data(static_cast<uint8_t>(header[kCommand])) == 1;
  const auto aid = static_cast<uint32_t>(header[kSourceAid]);
  const auto tid = static_cast<uint8_t>(header[kTid]);
  const uint64_t ts = header[kTimestamp];
  const bool full = header[kPlainCommand] == 63;

  // The checks come before the library call: a refused frame must leave no trace. The
  // agent's record, made once a frame of it is applied, is looked up once for both.
  auto agent = agents_.find(aid);
  if (data_frame) {
    if (auto over = over_limits(frame, header, agent)) return std::move(*over);
  }
  if (data_frame && !accept_older_ && !ordered) {
    uint64_t last = 0;
    std::string problem;
    switch (last_applied_.last(aid, tid, &last, &problem)) {
      case LastApplied::Lookup::kUnreadable:
        return refused(header, "last_applied_unreadable", "agent " + std::to_string(aid) + ": " +
                                                              problem);
      case LastApplied::Lookup::kFound:
        // A record further ahead than the tolerance came from a frame that should never have
        // been applied: a FULL frame, which replaces the template whole, passes it.
        if (ts < last && !(full && limits_.future_tolerance_ms > 0 &&
                           last > now_ms() + limits_.future_tolerance_ms)) {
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
  // Frames the library refuses leave no record behind.
  bool with_root = !write_behind_;
  Clock::time_point now{};
  if (write_behind_ && data_frame) {
    now = Clock::now();
    with_root = agent == agents_.end() || now - agent->second.saved >= save_every_;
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
    const bool heart = header[kPlainCommand] == 127;
    // A record in memory is only ever read for a frame the link did not order (the first of
    // its template in the run), so frames the link ordered need none.
    if (!(ordered && last_applied_.in_memory())) {
      last_applied_.applied(aid, tid, ts, /*save=*/!write_behind_ && !heart);
    }
    if (agent == agents_.end()) agent = agents_.try_emplace(aid).first;
    Agent& a = agent->second;
    if (write_behind_) {
      if (with_root) a.saved = now;
      if (!heart) {
        if (with_root) {
          a.unsaved.clear();
        } else {
          a.unsaved.assign(frame);
        }
      }
    }
    if (full && !a.learned.test(tid)) {
      a.learned.set(tid);
      ++templates_;
      ++g_templates_total;
    }
  }
  return r;
}

void ReceiveSession::save_behind(bool all) {
  const auto now = Clock::now();
  for (auto& [aid, a] : agents_) {
    if (a.unsaved.empty() || (!all && now - a.saved < save_every_)) continue;
    receiver_.receive(a.unsaved, /*with_root=*/true);
    a.saved = now;
    a.unsaved.clear();
  }
}

void ReceiveSession::tick() {
  const auto now = Clock::now();
  if (!write_behind_ || now - last_tick_ < std::chrono::seconds(1)) return;
  last_tick_ = now;
  save_behind(false);
  // The records follow at the same pace: all of them once per save_every.
  if (now - last_flush_ >= save_every_) {
    last_flush_ = now;
    last_applied_.flush();
  }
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
