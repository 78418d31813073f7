// qv_pipeline_batch_v1 on arbitrary input with a valid compressor. The input's handle field is
// replaced by the compressor's handle, its root length by 0 (a fuzzed root could name any
// directory on the machine) and its context id by one for the size query and another for the
// copy, both emptied after each input (FreshContexts), so that each call starts from an empty
// registry. Checks: no crash; both calls give the same
// size; the output holds the declared count, at most that many entries that exactly fill it, and
// every non-empty entry is a frame with a matching trailer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fresh_contexts.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

uint64_t compressor() {
  static const uint64_t handle = [] {
    std::string b;
    auto u32 = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    };
    auto str = [&](const char* s) {
      u32(static_cast<uint32_t>(std::strlen(s)));
      b += s;
    };
    u32(4);
    b.push_back(1);
    u32(1);
    str("celsius");
    str("C");
    u32(1);
    str("ok");
    str("0");
    return qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }();
  return handle;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kSizing = uint64_t{1} << 40, kCopy = kSizing + 1;
  const qv::fuzz::FreshContexts contexts;
  std::vector<uint8_t> in(data, data + size);
  auto put_u64 = [&in](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) in[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
  };
  if (in.size() >= 24) {
    put_u64(0, compressor());
    put_u64(8, kSizing);
    std::memset(in.data() + 20, 0, 4);
  }
  const int32_t need = qv_pipeline_batch_v1(in.data(), in.size(), nullptr, 0);
  if (need == 0) {
    QV_FUZZ_CHECK(in.size() < 24);
    return 0;
  }
  QV_FUZZ_CHECK(need < 0);
  std::vector<uint8_t> out(static_cast<size_t>(-need));
  put_u64(8, kCopy);
  const int32_t n = qv_pipeline_batch_v1(in.data(), in.size(), out.data(), out.size());
  QV_FUZZ_CHECK(n == -need);

  QV_FUZZ_CHECK(out.size() >= 4 && be32(out.data()) == be32(in.data() + 16));
  const uint32_t declared = be32(out.data());
  size_t pos = 4;
  uint32_t count = 0;
  while (pos < out.size()) {
    QV_FUZZ_CHECK(pos + 4 <= out.size());
    const uint32_t len = be32(out.data() + pos);
    QV_FUZZ_CHECK(pos + 4 + len <= out.size());
    if (len > 0) {
      uint64_t slots[9];
      QV_FUZZ_CHECK(qv_parse_header_min(out.data() + pos + 4, len, slots, 9) == 1);
      QV_FUZZ_CHECK(slots[8] == 1);
      QV_FUZZ_CHECK(slots[1] == 63 || slots[1] == 127 || slots[1] == 170);
    }
    pos += 4 + len;
    ++count;
  }
  QV_FUZZ_CHECK(count <= declared);
  return 0;
}
