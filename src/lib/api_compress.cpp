// Exported entry points of the compressor objects and fact compression. Each body: entry
// checks, wrap the raw pointers, one internal call, the output convention.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "compress/compressor.h"
#include "compress/fact_text.h"
#include "lib/boundary.h"
#include "lib/deliver.h"
#include "quorvantelix_vextil.h"
#include "registry/compressor_table.h"

namespace {

std::string_view bytes(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Lines of the exported call are built in a per-thread buffer; one that grew past this size
// for an unusually large fact is released afterwards instead of being kept for the thread.
constexpr size_t kKeptLineCapacity = size_t{1} << 16;

}  // namespace

extern "C" {

QV_API uint64_t qv_compressor_create_v1(const uint8_t* cfg, size_t len) {
  if (cfg == nullptr || len == 0) return 0;
  return qv::boundary([&]() -> uint64_t {
    auto compressor = qv::compress::parse_compressor_config(bytes(cfg, len));
    if (!compressor) return 0;  // rejected before a handle is taken
    return qv::registry::compressor_table().add(
        std::make_shared<const qv::compress::Compressor>(std::move(*compressor)));
  });
}

QV_API int32_t qv_compressor_free_v1(uint64_t handle) {
  if (handle == 0) return 0;
  return qv::boundary([&]() -> int32_t {
    return qv::registry::compressor_table().remove(handle) ? 1 : 0;
  });
}

QV_API int32_t qv_compress_fact_v1(uint64_t handle, const uint8_t* fact, size_t len, uint8_t* out,
                                   size_t cap) {
  if (handle == 0 || fact == nullptr || len == 0) return 0;
  return qv::boundary([&]() -> int32_t {
    const auto compressor = qv::registry::compressor_table().get(handle);
    if (!compressor) return 0;
    thread_local std::string line;
    thread_local qv::compress::SensorTextCache cache;
    int32_t result = 0;
    if (qv::compress::compress_fact(*compressor, bytes(fact, len), line, &cache)) {
      result = qv::deliver(line, out, cap);
    }
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    return result;
  });
}

}  // extern "C"
