#include "sender.h"

#include <cmath>

#include "quorvantelix_vextil.h"
#include "text_format.h"

namespace vextil {

FrameKind frame_kind(std::string_view frame) {
  if (frame.empty()) return FrameKind::kOther;
  switch (qv_cmd_normalize_data(static_cast<uint8_t>(frame[0]))) {
    case 63: return FrameKind::kFull;
    case 170: return FrameKind::kDiff;
    case 127: return FrameKind::kHeart;
    default: return FrameKind::kOther;
  }
}

const char* frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::kFull: return "FULL";
    case FrameKind::kDiff: return "DIFF";
    case FrameKind::kHeart: return "HEART";
    case FrameKind::kOther: break;
  }
  return "other";
}

std::unique_ptr<Sender> Sender::create(const CompressorConfig& config, SendOptions options,
                                       std::string& error) {
  const uint64_t handle = config.create_compressor(error);
  if (handle == 0) return nullptr;
  return std::unique_ptr<Sender>(new Sender(handle, config, std::move(options)));
}

Sender::Sender(uint64_t compressor, const CompressorConfig& config, SendOptions options)
    : compressor_(compressor),
      options_(std::move(options)),
      seconds_to_ms_(config.seconds_to_ms),
      // Scaled values are rounded to a signed 64-bit integer.
      value_limit_(9.2e18 / std::pow(10.0, config.precision)),
      input_(compressor, options_.context, options_.registry_root),
      quiet_input_(compressor, options_.context, ""),
      texts_(compressor),
      codes_(config, texts_) {
  for (const auto& [name, code] : config.units) {
    longest_unit_code_ = std::max(longest_unit_code_, code.size());
  }
  for (const auto& [word, code] : config.statuses) {
    longest_status_code_ = std::max(longest_status_code_, code.size());
  }
}

Sender::~Sender() {
  save_behind(/*all=*/true);
  qv_compressor_free_v1(compressor_);
}

namespace {

// The wire carries a timestamp as 48 bits of milliseconds (up to the year 10889).
constexpr double kTimestampLimit = 281474976710656.0;  // 2^48
// Milliseconds since 1970 stay below 1e14 until the year 5138; larger readings are far more
// likely microseconds (1e14 to 1e17 for the years 1973 to 5138) or nanoseconds.
constexpr double kMicroseconds = 1e14, kNanoseconds = 1e17;

// A timestamp as it was given: whole numbers in full, others in the shortest form.
std::string timestamp_text(double t) {
  if (t == std::floor(t) && std::fabs(t) < 1e18) return std::to_string(static_cast<int64_t>(t));
  std::string s;
  append_double(s, t);
  return s;
}

const char* unit_it_looks_like(double t) {
  return t >= kNanoseconds ? "nanoseconds" : t >= kMicroseconds ? "microseconds" : nullptr;
}

}  // namespace

bool Sender::check(const Reading& r, std::string& error) {
  // The conversion the compressor applies (values below 1e11 are seconds with seconds_to_ms).
  const double ms = seconds_to_ms_ && r.timestamp < 1e11 ? r.timestamp * 1000 : r.timestamp;
  const char* looks_like = unit_it_looks_like(r.timestamp);
  if (looks_like != nullptr && !timestamp_warned_ && timestamp_warning_.empty()) {
    timestamp_warning_ = "timestamps such as " + timestamp_text(r.timestamp) + " look like " + looks_like +
                         " since 1970; give seconds or milliseconds";
  }
  if (ms >= kTimestampLimit) {
    error = "timestamp " + timestamp_text(r.timestamp) + " is beyond what a frame carries (milliseconds below 2^48, the year "
            "10889)";
    if (looks_like != nullptr) error += std::string("; it looks like ") + looks_like;
    return false;
  }
  for (size_t i = 0; i < r.sensors.size(); ++i) {
    if (std::fabs(r.sensors[i].value) >= value_limit_) {
      std::string v;
      append_double(v, r.sensors[i].value);
      error = "sensors[" + std::to_string(i) + "].value " + v +
              " is too large for the configured precision (its magnitude must stay below ";
      append_double(error, value_limit_);
      error += ")";
      return false;
    }
  }
  return true;
}

std::string Sender::take_timestamp_warning() {
  if (timestamp_warned_ || timestamp_warning_.empty()) return {};
  timestamp_warned_ = true;
  return timestamp_warning_;
}

const Reading& Sender::sendable(const Reading& r) {
  bool as_is = codes_.sendable_status(r.status) == r.status;
  for (size_t i = 0; as_is && i < r.sensors.size(); ++i) {
    as_is = codes_.sendable_status(r.sensors[i].status) == r.sensors[i].status &&
            codes_.sendable_unit(r.sensors[i].unit) == r.sensors[i].unit;
  }
  codes_.take_notes();  // the receiving side's notes, of no use here
  if (as_is) return r;
  scratch_ = r;
  scratch_.status = codes_.sendable_status(r.status);
  for (SensorReading& s : scratch_.sensors) {
    s.status = codes_.sendable_status(s.status);
    s.unit = codes_.sendable_unit(s.unit);
  }
  return scratch_;
}

bool Sender::call(BatchInput& in, std::string& out, size_t at, size_t bound,
                  const std::vector<size_t>& items, std::vector<std::string_view>& frames,
                  std::string& error) {
  const std::string& bytes = in.bytes();
  const int32_t n =
      qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           reinterpret_cast<uint8_t*>(out.data() + at), bound);
  if (n <= 0) {
    error = n == 0
                ? "the library's batch call failed"
                : "the batch output needed " + std::to_string(-n) + " bytes, more than the " +
                      std::to_string(bound) + " reserved (the readings were encoded but not sent)";
    return false;
  }
  if (!read_batch_output(std::string_view(out).substr(at, static_cast<size_t>(n)), part_frames_) ||
      part_frames_.size() != items.size()) {
    error = "the library's batch output is malformed";
    return false;
  }
  for (size_t k = 0; k < items.size(); ++k) frames[items[k]] = part_frames_[k];
  return true;
}

bool Sender::encode(std::span<const Reading> readings, std::span<const uint8_t> force,
                    std::string& out, std::vector<std::string_view>& frames, std::string& error) {
  // Writing behind, the items of agents met before go without the root; an agent's first
  // items all go with it, so that its file is read before anything is encoded for it.
  const bool behind = writes_behind();
  if (behind) {
    // The library lets a context go after an hour without a call; a new one holds no agent,
    // so after a long pause every agent goes with the root again and its file, written behind
    // meanwhile, is read anew.
    const auto now = std::chrono::steady_clock::now();
    if (!agents_.empty() && now - last_call_ >= kLongPause) {
      save_behind(/*all=*/true);
      agents_.clear();
    }
    last_call_ = now;
  }
  input_.clear();
  quiet_input_.clear();
  rooted_items_.clear();
  quiet_items_.clear();
  aids_.resize(readings.size());
  size_t rooted_bound = 4, quiet_bound = 4;
  for (size_t i = 0; i < readings.size(); ++i) {
    const Reading& r = sendable(readings[i]);
    aids_[i] = agent_id(r);
    const bool quiet = behind && agents_.contains(aids_[i]);
    (quiet ? quiet_input_ : input_).add(aids_[i], i < force.size() && force[i] != 0, r);
    (quiet ? quiet_items_ : rooted_items_).push_back(i);
    (quiet ? quiet_bound : rooted_bound) +=
        4 + frame_size_bound(r, longest_unit_code_, longest_status_code_);
  }
  // The call encodes against the registry before it looks at the output buffer, so the buffer
  // must be large enough the first time: a second call would encode the readings again.
  out.resize(rooted_bound + quiet_bound);
  frames.assign(readings.size(), std::string_view());
  if ((!rooted_items_.empty() || quiet_items_.empty()) &&
      !call(input_, out, 0, rooted_bound, rooted_items_, frames, error)) {
    return false;
  }
  if (!quiet_items_.empty() &&
      !call(quiet_input_, out, rooted_bound, quiet_bound, quiet_items_, frames, error)) {
    return false;
  }
  if (behind) {
    // A call with the root wrote what it changed; the others' changes wait for save_behind.
    const auto now = std::chrono::steady_clock::now();
    for (const size_t i : rooted_items_) agents_.try_emplace(aids_[i], Agent{now, false});
    for (const size_t i : quiet_items_) {
      const FrameKind kind = frame_kind(frames[i]);
      if (kind == FrameKind::kFull || kind == FrameKind::kDiff) agents_[aids_[i]].changed = true;
    }
    save_behind(/*all=*/false);
  }
  return true;
}

void Sender::save_behind(bool all) {
  if (!writes_behind()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!all && now - last_look_ < std::chrono::seconds(1)) return;
  last_look_ = now;
  due_.clear();
  for (auto& [aid, agent] : agents_) {
    if (!agent.changed || (!all && now - agent.written < options_.save_every)) continue;
    due_.push_back(aid);
    agent.changed = false;
    agent.written = now;
  }
  if (due_.empty()) return;
  const std::string& root = options_.registry_root;
  qv_registry_save_v1(options_.context, root.data(), root.size(), due_.data(), due_.size());
}

bool Sender::send(std::span<const Reading> readings, std::vector<std::string_view>& frames,
                  std::string& error, size_t* failed) {
  *failed = readings.size();
  if (!encode(readings, no_force_, output_, frames, error)) return false;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].empty()) {
      *failed = i;
      error = "the library produced no frame for this reading";
      return false;
    }
  }
  return true;
}

std::optional<std::string> Sender::compact_line(const Reading& r) {
  std::string fact;
  append_fact(fact, sendable(r));
  const auto* in = reinterpret_cast<const uint8_t*>(fact.data());
  const int32_t need = qv_compress_fact_v1(compressor_, in, fact.size(), nullptr, 0);
  if (need >= 0) return std::nullopt;
  std::string line(static_cast<size_t>(-static_cast<int64_t>(need)), '\0');
  const int32_t n = qv_compress_fact_v1(compressor_, in, fact.size(),
                                        reinterpret_cast<uint8_t*>(line.data()), line.size());
  if (n <= 0) return std::nullopt;
  line.resize(static_cast<size_t>(n));
  return line;
}

std::optional<std::string> line_signature(std::string_view line) {
  const auto* in = reinterpret_cast<const uint8_t*>(line.data());
  const int32_t need = qv_auto_decompose_input(in, line.size(), nullptr, 0);
  if (need >= 0) return std::nullopt;
  std::string d(static_cast<size_t>(-static_cast<int64_t>(need)), '\0');
  if (qv_auto_decompose_input(in, line.size(), reinterpret_cast<uint8_t*>(d.data()), d.size()) <=
      0) {
    return std::nullopt;
  }
  // DecomposedLine: u32 T, u32 S, u32 V, T token bytes, S signature bytes, then the values.
  const auto u32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  return d.substr(12 + u32(0), u32(4));
}

}  // namespace vextil
