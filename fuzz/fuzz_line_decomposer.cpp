// Decomposition never crashes, a positive result has exactly the written length, and the
// record rebuilds the line: the signature's "{TS}" becomes the token and each 0x01 the next slot.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The text after the agent prefix, with a "|" closing the last piece; nullopt-like empty result
// when the input has an empty piece inside (those are dropped by design) or holds the markers.
bool expected_rebuild(std::string_view in, std::string& want) {
  if (in.find('\x01') != std::string_view::npos || in.find("{TS}") != std::string_view::npos) {
    return false;
  }
  if (size_t semi = in.find(';'); semi != std::string_view::npos) in.remove_prefix(semi + 1);
  const size_t bar = in.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view pieces = in.substr(bar + 1);
  std::string_view body = pieces;
  if (!body.empty() && body.back() == '|') body.remove_suffix(1);
  if (body.find("||") != std::string_view::npos || (!body.empty() && body.back() == '|') ||
      (!pieces.empty() && pieces.front() == '|')) {
    return false;
  }
  want.assign(in);
  if (!pieces.empty() && want.back() != '|') want.push_back('|');
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t need = qv_auto_decompose_input(data, size, nullptr, 0);
  if (need == 0) return 0;
  QV_FUZZ_CHECK(need < 0);
  std::vector<uint8_t> out(static_cast<size_t>(-need) + 8, 0xEE);
  const int32_t n = qv_auto_decompose_input(data, size, out.data(), out.size());
  QV_FUZZ_CHECK(n == -need);
  QV_FUZZ_CHECK(out[static_cast<size_t>(n)] == 0xEE);

  const uint8_t* p = out.data();
  const uint32_t t = be32(p), s = be32(p + 4), v = be32(p + 8);
  size_t off = 12;
  QV_FUZZ_CHECK(off + t + s <= static_cast<size_t>(n));
  const std::string token(reinterpret_cast<const char*>(p + off), t);
  const std::string sig(reinterpret_cast<const char*>(p + off + t), s);
  off += t + s;
  std::vector<std::string> slots;
  for (uint32_t i = 0; i < v; ++i) {
    QV_FUZZ_CHECK(off + 4 <= static_cast<size_t>(n));
    const uint32_t len = be32(p + off);
    QV_FUZZ_CHECK(off + 4 + len <= static_cast<size_t>(n));
    slots.emplace_back(reinterpret_cast<const char*>(p + off + 4), len);
    off += 4 + len;
  }
  QV_FUZZ_CHECK(off == static_cast<size_t>(n));
  QV_FUZZ_CHECK(v % 2 == 0);

  std::string want;
  if (!expected_rebuild({reinterpret_cast<const char*>(data), size}, want)) return 0;
  std::string rebuilt;
  size_t next = 0;
  bool ts_done = false;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (!ts_done && sig.compare(i, 4, "{TS}") == 0) {
      rebuilt += token;
      i += 3;
      ts_done = true;
    } else if (sig[i] == '\x01') {
      QV_FUZZ_CHECK(next < slots.size());
      rebuilt += slots[next++];
    } else {
      rebuilt.push_back(sig[i]);
    }
  }
  QV_FUZZ_CHECK(next == slots.size());
  QV_FUZZ_CHECK(rebuilt == want);
  return 0;
}
