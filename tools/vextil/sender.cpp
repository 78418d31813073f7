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
  const std::string blob = config.blob();
  const uint64_t handle =
      qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
  if (handle == 0) {
    error = "the library refused the compressor configuration";
    return nullptr;
  }
  return std::unique_ptr<Sender>(new Sender(handle, config, std::move(options)));
}

Sender::Sender(uint64_t compressor, const CompressorConfig& config, SendOptions options)
    : compressor_(compressor),
      options_(std::move(options)),
      // Scaled values are rounded to a signed 64-bit integer.
      value_limit_(9.2e18 / std::pow(10.0, config.precision)),
      input_(compressor, options_.context, options_.registry_root) {
  for (const auto& [name, code] : config.units) {
    longest_unit_code_ = std::max(longest_unit_code_, code.size());
  }
  for (const auto& [word, code] : config.statuses) {
    longest_status_code_ = std::max(longest_status_code_, code.size());
  }
}

Sender::~Sender() {
  qv_compressor_free_v1(compressor_);
}

bool Sender::check(const Reading& r, std::string& error) const {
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

bool Sender::send(std::span<const Reading> readings, std::vector<std::string_view>& frames,
                  std::string& error, size_t* failed) {
  *failed = readings.size();
  input_.clear();
  size_t bound = 4;
  for (const Reading& r : readings) {
    const uint32_t aid = agent_id(r);
    bool force = false;
    if (options_.full_every > 0 || options_.full_first) {
      const uint64_t n = sent_per_agent_[aid]++;
      force = (options_.full_first && n == 0) ||
              (options_.full_every > 0 && n % options_.full_every == 0);
    }
    input_.add(aid, force, r);
    bound += 4 + frame_size_bound(r, longest_unit_code_, longest_status_code_);
  }
  const std::string& in = input_.bytes();
  // The call encodes against the registry before it looks at the output buffer, so the buffer
  // must be large enough the first time: a second call would encode the readings again.
  output_.resize(bound);
  const int32_t n =
      qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                           reinterpret_cast<uint8_t*>(output_.data()), output_.size());
  if (n <= 0) {
    error = n == 0
                ? "the library's batch call failed"
                : "the batch output needed " + std::to_string(-n) + " bytes, more than the " +
                      std::to_string(bound) + " reserved (the readings were encoded but not sent)";
    return false;
  }
  if (!read_batch_output(std::string_view(output_).substr(0, static_cast<size_t>(n)), frames) ||
      frames.size() != readings.size()) {
    error = "the library's batch output is malformed";
    return false;
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].empty()) {
      *failed = i;
      error =
          "the library produced no frame for this reading (a changed value longer than 255 "
          "bytes, or an agent that has used all its template ids, 24 to 255)";
      return false;
    }
  }
  return true;
}

}  // namespace vextil
