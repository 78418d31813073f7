// Exported entry points of the sending and receiving roads: the JSON sending call (and its
// second name), the JSON receiving call, the binary batch call and the saving of agents
// written behind.
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "fusion/decode/decode_calls.h"
#include "fusion/encode/encode_calls.h"
#include "fusion/encode/pipeline_batch.h"
#include "lib/boundary.h"
#include "lib/deliver.h"
#include "quorvantelix_vextil.h"
#include "registry/registry_cache.h"
#include "registry/registry_file.h"

namespace {

std::string_view bytes(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// The result of the calling thread's last call; reused so that a call allocates nothing for
// its output once the buffer has grown. Not inlined, so that the thread-local lookup of a
// shared library is paid once per call.
[[gnu::noinline]] std::string& thread_result() {
  thread_local std::string result;
  return result;
}

// Delivers the result, then lets an unusually large buffer go so that one big batch does not
// pin its memory to the thread.
int32_t deliver_result(std::string& result, uint8_t* out, size_t cap) {
  constexpr size_t kKeptCapacity = size_t{1} << 20;
  const int32_t rc = qv::deliver(result, out, cap);
  if (result.capacity() > kKeptCapacity) std::string().swap(result);
  return rc;
}

}  // namespace

extern "C" {

QV_API int32_t qv_fusion_run_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
  if (in == nullptr || len == 0) return 0;
  return qv::boundary([&]() -> int32_t {
    std::string& result = thread_result();
    return qv::fusion::fusion_run_json(bytes(in, len), result) ? deliver_result(result, out, cap) : 0;
  });
}

QV_API int32_t qv_fusion_relay_json_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
  return qv_fusion_run_json_v1(in, len, out, cap);
}

QV_API int32_t qv_fusion_decompress_json_v1(const uint8_t* in, size_t len, uint8_t* out,
                                            size_t cap) {
  if (in == nullptr || len == 0) return 0;
  return qv::boundary([&]() -> int32_t {
    std::string& result = thread_result();
    return qv::fusion::fusion_decompress_json(bytes(in, len), result)
               ? deliver_result(result, out, cap)
               : 0;
  });
}

QV_API int32_t qv_pipeline_batch_v1(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
  if (in == nullptr || len == 0) return 0;
  return qv::boundary([&]() -> int32_t {
    constexpr size_t kKeptCapacity = size_t{1} << 20;
    const auto result = qv::fusion::pipeline_batch(bytes(in, len));
    const int32_t rc = result ? qv::deliver(*result, out, cap) : 0;
    if (result && result->size() > kKeptCapacity) qv::fusion::release_pipeline_batch_buffers();
    return rc;
  });
}

QV_API int32_t qv_registry_save_v1(uint64_t ctx_id, const char* root, size_t root_len,
                                   const uint32_t* aids, size_t count) {
  if (root == nullptr || (aids == nullptr && count > 0)) return -1;
  const auto usable = qv::registry::usable_registry_root(std::string_view(root, root_len));
  if (!usable) return -1;
  return qv::boundary([&]() -> int32_t {
    const auto context = qv::registry::acquire_registry_context(ctx_id);
    std::lock_guard<std::mutex> lock(context->mu);
    int32_t written = 0;
    for (size_t i = 0; i < count; ++i) {
      if (context->registry.find_agent_templates(aids[i]) == nullptr) continue;
      qv::registry::save_agent_templates(context->registry, aids[i], *usable);
      if (written < std::numeric_limits<int32_t>::max()) ++written;
    }
    return written;
  });
}

}  // extern "C"
