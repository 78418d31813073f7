/*
 * Decodes untrusted-length binary records into request structs by running a cursor over the
 * caller's buffer. Each parser pulls its fields in wire order, because a read consumes what it
 * returns and the next field starts there. The first failed read, or bytes left over at the end,
 * makes the whole parse return nullopt, so a partly filled result never reaches the caller.
 */
#include "registry/fusion_requests.h"

#include <algorithm>
#include <utility>

namespace qv::registry {
namespace {

// Reads big-endian fields from the front of a buffer; every read checks the remaining bytes.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  size_t remaining() const { return rest_.size(); }

  bool u8(uint8_t& v) {
    if (rest_.empty()) return false;
    v = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = 0;
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
    // bits; 00 00 01 02 gives 258.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return true;
  }
  bool bytes(std::string_view& v) {
    uint32_t n = 0;
    // When the length exceeds the rest, its 4 bytes are already consumed, so a failed reader
    // cannot be resumed.
    if (!u32(n) || n > rest_.size()) return false;
    v = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // A value count followed by that many byte strings, copied into `values`.
  bool value_list(ValueList& values) {
    uint32_t m = 0;
    if (!u32(m) || m > rest_.size() / 4) return false;  // every value takes 4 bytes at least
    values.clear();
    values.reserve(m);
    for (uint32_t i = 0; i < m; ++i) {
      std::string_view v;
      if (!bytes(v)) return false;
      values.emplace_back(v);
    }
    return true;
  }

 private:
  std::string_view rest_;
};

// The smallest record has an empty signature and no values: 4 + 4 + 4 bytes. With 30 bytes left, a
// count above 2 is refused before the loop.
constexpr size_t kMinSeedRecord = 12;  // tid, signature length, value count

}  // namespace

std::optional<FusionSeed> parse_fusion_seed_blob(std::string_view blob) {
  Reader in(blob);
  FusionSeed seed;
  uint32_t n = 0;
  if (!in.u32(seed.aid) || !in.u32(n) || n > in.remaining() / kMinSeedRecord) return std::nullopt;
  uint32_t largest = 0;
  for (uint32_t r = 0; r < n; ++r) {
    uint32_t tid = 0;
    std::string_view signature;
    ValueList values;
    if (!in.u32(tid) || !in.bytes(signature) || !in.value_list(values)) return std::nullopt;
    seed.templates.record_signature(tid, signature);
    seed.templates.set_last_values(tid, std::move(values));
    largest = std::max(largest, tid);
  }
  if (in.remaining() != 0) return std::nullopt;
  if (n == 0) {
    seed.templates.set_next_tid(1);
  } else {
    // Tids may come in any order: 7 then 3 gives 8. At kLastTid the value stays put instead of
    // stepping past it.
    seed.templates.set_next_tid(largest == kLastTid ? kLastTid : largest + 1);
  }
  return seed;
}

std::optional<FusionApplyRequest> parse_fusion_apply_request(std::string_view request) {
  Reader in(request);
  FusionApplyRequest req;
  uint8_t force = 0;
  std::string_view signature;
  if (!in.u32(req.aid) || !in.u8(force) || !in.bytes(signature)) return std::nullopt;
  if (!in.value_list(req.values) || in.remaining() != 0) return std::nullopt;
  req.force_full = force != 0;
  req.signature.assign(signature);
  return req;
}

std::optional<FusionReceiveRequest> parse_fusion_receive_request(std::string_view request) {
  Reader in(request);
  FusionReceiveRequest req;
  if (!in.u32(req.aid) || !in.u8(req.command) || !in.u32(req.tid)) return std::nullopt;
  // The command byte is passed on unchecked, whatever its value.
  if (!in.bytes(req.token) || !in.bytes(req.body) || in.remaining() != 0) return std::nullopt;
  return req;
}

}  // namespace qv::registry
