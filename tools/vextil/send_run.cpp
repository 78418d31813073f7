#include "send_run.h"

#include <set>

#include "carriage.h"

namespace vextil {
namespace {

// FNV-1a, 64 bits.
class ShapeHash {
 public:
  void add(std::string_view s) {
    add_u32(static_cast<uint32_t>(s.size()));  // the length keeps "ab","c" apart from "a","bc"
    for (const char c : s) byte(static_cast<unsigned char>(c));
  }
  void add_u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  void add_optional(const std::optional<std::string>& s) {
    byte(s ? 1 : 0);
    if (s) add(*s);
  }
  uint64_t value() const { return h_; }

 private:
  void byte(unsigned char c) {
    h_ ^= c;
    h_ *= 1099511628211ull;
  }
  uint64_t h_ = 14695981039346656037ull;
};

// A reading's shape: what its template signature is made of (the agent, the device, its
// status, the sensor ids, geohash, url and msg); sensor statuses, units and values are the
// template's slots. Two readings with one shape always share a template; two shapes may share
// one (status words with the same code), which costs at most an extra FULL frame.
uint64_t shape_of(uint32_t aid, const Reading& r) {
  ShapeHash h;
  h.add_u32(aid);
  h.add(r.device);
  h.add(r.status);
  h.add_u32(static_cast<uint32_t>(r.sensors.size()));
  for (const SensorReading& s : r.sensors) h.add(s.id);
  h.add_optional(r.geohash);
  h.add_optional(r.url);
  h.add_optional(r.msg);
  return h.value();
}

// Readings whose every msg is new make a new shape each; the set of shapes seen stays bounded.
constexpr size_t kMaxShapesRemembered = 1u << 20;

}  // namespace

bool SendRun::forced(const Reading& r, std::unordered_set<uint32_t>& refreshed) {
  const uint32_t aid = agent_id(r);
  // An agent asked for goes as a FULL frame once per batch: its later readings in the batch
  // follow that frame, and a template still missing is forced in the next batch.
  bool force = refresh_.force(aid, refreshed);
  if (policy_.full_every > 0 && sent_per_agent_[aid]++ % policy_.full_every == 0) force = true;
  if (policy_.full_first) {
    // Bounded: a shape forgotten costs one more FULL frame when it comes again.
    if (shapes_seen_.size() >= kMaxShapesRemembered) shapes_seen_.clear();
    if (shapes_seen_.insert(shape_of(aid, r)).second) force = true;
  }
  return force;
}

std::string_view SendRun::send_alone(const Reading& r, bool force) {
  const uint8_t flag = force ? 1 : 0;
  std::string error;
  if (!sender_.encode(std::span(&r, 1), std::span(&flag, 1), alone_out_, alone_frames_, error) ||
      alone_frames_[0].empty()) {
    return {};
  }
  return extra_.emplace_back(alone_frames_[0]);
}

void SendRun::recover(const Reading& r, SendOutcome& outcome, std::string* signature) {
  const auto line = sender_.compact_line(r);
  if (!line) {
    outcome.reason = "the library could not compress this reading";
    return;
  }
  const auto sig = line_signature(*line);
  if (!sig) {
    outcome.reason = "the library could not split the reading's compact line into a template "
                     "and its values";
    return;
  }
  *signature = *sig;
  // The line is sound, so a forced FULL fails only where the frame cannot carry its template
  // id: the template was given an id above 255.
  outcome.frame = send_alone(r, true);
  if (!outcome.frame.empty()) {
    outcome.resent_as_full = true;
    return;
  }
  outcome.ids_used_up = true;
  outcome.reason =
      "its agent has used all its template ids (24 to 255), and this reading's shape needs a new "
      "one";
}

void SendRun::refresh(uint32_t aid, uint8_t tid) { refresh_.ask(aid, tid, Clock::now()); }

void SendRun::sent(std::string_view frame) {
  const auto header = link::read_frame_header(frame);
  if (!header) return;
  const uint32_t aid = header->aid;
  const uint64_t key = uint64_t{aid} << 8 | header->tid;
  const bool full = header->full();
  refresh_.sent(aid, header->tid, full);
  if (policy_.refresh_seconds > 0) {
    const auto now = Clock::now();
    const auto [it, first] = last_full_.try_emplace(key, now);
    if (full) {
      it->second = now;
    } else if (now - it->second >= std::chrono::duration<double>(policy_.refresh_seconds)) {
      it->second = now;
      refresh(aid, static_cast<uint8_t>(key));
    }
  }
}

bool SendRun::send(std::span<const Reading> readings, std::vector<SendOutcome>& outcomes,
                   std::string& error) {
  force_.resize(readings.size());
  std::unordered_set<uint32_t> refreshed;
  for (size_t i = 0; i < readings.size(); ++i) force_[i] = forced(readings[i], refreshed) ? 1 : 0;
  if (!sender_.encode(readings, force_, batch_out_, frames_, error)) return false;
  extra_.clear();
  outcomes.assign(readings.size(), {});

  // Templates that went as a forced FULL in the middle of this batch: their later readings
  // are encoded again, alone, after it.
  std::set<std::pair<uint32_t, std::string>> redo;
  std::unordered_set<uint32_t> redo_agents;
  for (size_t i = 0; i < readings.size(); ++i) {
    const Reading& r = readings[i];
    const uint32_t aid = agent_id(r);
    SendOutcome& outcome = outcomes[i];
    outcome.frame = frames_[i];
    if (redo_agents.count(aid) != 0) {
      const auto line = sender_.compact_line(r);
      const auto sig = line ? line_signature(*line) : std::nullopt;
      if (sig && redo.count({aid, *sig}) != 0) outcome.frame = send_alone(r, force_[i] != 0);
    }
    if (!outcome.frame.empty()) continue;
    std::string signature;
    recover(r, outcome, &signature);
    if (outcome.resent_as_full && i + 1 < readings.size()) {
      redo.emplace(aid, std::move(signature));
      redo_agents.insert(aid);
    }
  }
  return true;
}

}  // namespace vextil
