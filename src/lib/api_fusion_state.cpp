// Exported entry points of the host-held fusion states. Requests are parsed and results copied
// out without the state's lock; the lock is held only around the registry work.
#include <memory>
#include <string>
#include <string_view>

#include "fusion/decode/template_decoder.h"
#include "fusion/encode/template_encoder.h"
#include "lib/boundary.h"
#include "lib/deliver.h"
#include "quorvantelix_vextil.h"
#include "registry/fusion_requests.h"
#include "registry/fusion_state.h"

namespace {

using qv::registry::FusionState;
using qv::registry::TemplateRegistry;

std::string_view bytes(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// The common start of the calls that take a handle and an input: the state, or null.
std::shared_ptr<FusionState> find_state(uint64_t handle, const uint8_t* in, size_t len) {
  // Null or empty input is refused before the table is consulted, and callers turn the null into
  // 0. The shared_ptr returned below keeps the state alive for the whole call, even when another
  // thread frees the handle meanwhile.
  if (handle == 0 || in == nullptr || len == 0) return nullptr;
  return qv::registry::fusion_state_table().get(handle);
}

}  // namespace

extern "C" {

QV_API uint64_t qv_fusion_state_create_v1(void) {
  return qv::boundary([]() -> uint64_t {
    // The handle is taken first and the new state stored under it; the host gets whatever insert
    // returns.
    auto& table = qv::registry::fusion_state_table();
    const uint64_t handle = table.take_handle();
    return table.insert(handle, std::make_shared<FusionState>());
  });
}

QV_API int32_t qv_fusion_state_free_v1(uint64_t handle) {
  if (handle == 0) return 0;
  return qv::boundary([&]() -> int32_t {
    // Removing the handle ends only the table's share: a call that already got the state from
    // find_state finishes its work on it.
    return qv::registry::fusion_state_table().remove(handle) ? 1 : 0;
  });
}

QV_API int32_t qv_fusion_state_seed_v1(uint64_t handle, const uint8_t* in, size_t len) {
  return qv::boundary([&]() -> int32_t {
    const auto state = find_state(handle, in, len);
    if (!state) return 0;
    // Parsed completely before the lock is taken, so a rejected blob gives 0 and leaves the
    // registry as it was.
    auto seed = qv::registry::parse_fusion_seed_blob(bytes(in, len));
    if (!seed) return 0;
    state->with_registry([&](TemplateRegistry& registry) {
      // The templates are moved out of the seed, which must not be used for them afterwards.
      registry.install_agent_templates(seed->aid, std::move(seed->templates));
    });
    return 1;
  });
}

QV_API int32_t qv_fusion_state_apply_v1(uint64_t handle, const uint8_t* in, size_t len,
                                        uint8_t* out, size_t cap) {
  return qv::boundary([&]() -> int32_t {
    const auto state = find_state(handle, in, len);
    if (!state) return 0;
    const auto req = qv::registry::parse_fusion_apply_request(bytes(in, len));
    if (!req) return 0;
    // The body comes back by value and owns its bytes, so it can be delivered after the lock is
    // released.
    const auto body = state->with_registry([&](TemplateRegistry& registry) {
      // The explicit span of std::string selects the encoder's overload for owned strings. Without
      // force_full, a changed slot with index 128 or more, or a changed value over 255 bytes,
      // gives no body and the call returns 0.
      return qv::fusion::encode_fusion_body(registry, req->aid, req->force_full, req->signature,
                                            std::span<const std::string>(req->values));
    });
    // The stored values are already updated here, whatever deliver returns. A host that got minus
    // the size of a DIFF and repeats the same unforced request gets a HEART, as the values now
    // match.
    return body ? qv::deliver(body->bytes, out, cap) : 0;
  });
}

QV_API int32_t qv_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t* in, size_t len,
                                                uint8_t* out, size_t cap) {
  return qv::boundary([&]() -> int32_t {
    const auto state = find_state(handle, in, len);
    if (!state) return 0;
    const auto req = qv::registry::parse_fusion_receive_request(bytes(in, len));
    if (!req) return 0;
    thread_local std::string line;  // reused per thread; complete before deliver() reads it
    const bool ok = state->with_registry([&](TemplateRegistry& registry) {
      return qv::fusion::decode_fusion_body_into(registry, req->aid, req->command, req->tid,
                                                 req->token, req->body, line);
    });
    // When decoding fails, line is not delivered, whatever it holds.
    return ok ? qv::deliver(line, out, cap) : 0;
  });
}

}  // extern "C"
