#include "receiver.h"

#include "base64.h"
#include "quorvantelix_vextil.h"
#include "text_format.h"

namespace vextil {
namespace {

constexpr size_t kPadding = 64;

}  // namespace

Receiver::Receiver(uint64_t context, std::string_view registry_root) : out_(4096 + kPadding) {
  prefix_ = "{\"ctx_id\":" + std::to_string(context);
  root_prefix_ = prefix_;
  if (!registry_root.empty()) {
    root_prefix_ += ",\"registry_root\":";
    append_json_string(root_prefix_, registry_root);
  }
  prefix_ += ",\"packet_b64\":";
  root_prefix_ += ",\"packet_b64\":";
}

void Receiver::start(bool with_root) { request_.assign(with_root ? root_prefix_ : prefix_); }

std::string_view Receiver::request(std::string_view frame, bool with_root) {
  start(with_root);
  request_.push_back('"');
  append_base64(request_, frame);
  request_ += "\"}";
  return request_;
}

std::string_view Receiver::receive(std::string_view frame, bool with_root) {
  request(frame, with_root);
  return call();
}

std::string_view Receiver::receive_base64(std::string_view text, bool with_root) {
  start(with_root);
  append_json_string(request_, text);  // escaped: a damaged line must not break the request
  request_ += "}";
  return call();
}

std::string_view Receiver::call() {
  const auto* in = reinterpret_cast<const uint8_t*>(request_.data());
  for (;;) {
    const int32_t n = qv_fusion_decompress_json_v1(
        in, request_.size(), reinterpret_cast<uint8_t*>(out_.data()), out_.size() - kPadding);
    if (n >= 0) return {out_.data(), static_cast<size_t>(n)};
    // Receiving a frame again right after it, with no other frame in between, gives the same
    // object and leaves the same state, so a larger buffer and a second call are safe here.
    out_.resize(static_cast<size_t>(-static_cast<int64_t>(n)) + kPadding);
  }
}

bool Receiver::is_error(std::string_view result) {
  return result.empty() || result.starts_with("{\"error\":") ||
         result.find("},\"error\":\"") != std::string_view::npos;
}

}  // namespace vextil
