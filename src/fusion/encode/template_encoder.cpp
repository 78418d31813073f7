#include "fusion/encode/template_encoder.h"

#include <cstring>

#include "codec/command_byte.h"
#include "compress/word_ops.h"

namespace qv::fusion {
namespace {

using registry::AgentTemplates;
using registry::ValueList;

// The ChangeMask as two 64-bit words: bit i of `low` is slot i, bit i of `high` slot 64 + i.
struct ChangeMask {
  uint64_t low = 0;
  uint64_t high = 0;

  void set(size_t slot) {
    if (slot < 64) {
      low |= uint64_t{1} << slot;
    } else {
      high |= uint64_t{1} << (slot - 64);
    }
  }
  bool empty() const { return (low | high) == 0; }
  // Byte b of the 128-bit number, b = 0 being the least significant.
  uint8_t byte(size_t b) const {
    return static_cast<uint8_t>(b < 8 ? low >> (8 * b) : high >> (8 * (b - 8)));
  }
  // Calls fn(slot) for every set bit, in ascending slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (uint64_t w = low; w != 0; w &= w - 1) fn(static_cast<size_t>(__builtin_ctzll(w)));
    for (uint64_t w = high; w != 0; w &= w - 1) fn(64 + static_cast<size_t>(__builtin_ctzll(w)));
  }
};

void put_u32(char* at, uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

// Makes body the head and `payload_size` bytes of room for the payload, reusing its buffer.
bool make_body(uint8_t command, uint32_t tid, uint8_t flags, size_t payload_size,
               FusionBody& body) {
  body.bytes.resize(kBodyHeadSize + payload_size);
  char* p = body.bytes.data();
  p[0] = static_cast<char>(command);
  put_u32(p + 1, tid);
  p[5] = static_cast<char>(flags);
  put_u32(p + 6, static_cast<uint32_t>(payload_size));
  return true;
}

// Byte equality of two values of equal length n. Slot values are mostly a few bytes long, where
// a few overlapping loads, reading only the values' own bytes, beat a loop or a library call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t n) {
  using compress::detail::load;
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load<uint64_t>(a) == load<uint64_t>(b) &&
           load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return load<uint32_t>(a) == load<uint32_t>(b) &&
           load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
  }
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Copies n bytes as same_bytes reads them.
[[gnu::always_inline]] inline void copy_bytes(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(dst, src, n);
      return;
    }
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// last = v. A changed value usually keeps its length, and then its bytes are overwritten in
// place.
[[gnu::always_inline]] inline void store_value(std::string& last, std::string_view v) {
  if (last.size() == v.size()) {
    copy_bytes(last.data(), v.data(), v.size());
  } else {
    last.assign(v);
  }
}

template <typename Value>
bool same_values(std::span<const Value> values, const ValueList& last) {
  if (values.size() != last.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string_view v(values[i]);
    if (v.size() != last[i].size() || !same_bytes(v.data(), last[i].data(), v.size())) {
      return false;
    }
  }
  return true;
}

template <typename Value>
void store_values(std::span<const Value> values, ValueList& last) {
  last.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) last[i].assign(std::string_view(values[i]));
}

std::string_view signature_bytes(std::string_view signature) { return signature; }
std::string_view signature_bytes(const registry::HashedSignature& signature) {
  return signature.bytes;
}

// The Template of the line: tid, its last values, and whether this call created it.
struct Found {
  uint32_t tid;
  ValueList* last;
  uint8_t created;
};

template <typename Signature>
Found find_template(registry::TemplateRegistry& registry, uint32_t aid,
                    const Signature& signature, TemplateHint* hint) {
  if (hint != nullptr && hint->registry_uid == registry.uid() && hint->aid == aid &&
      hint->agent->layout_stamp() == hint->agent_stamp) {
    return {hint->tid, hint->last, 0};
  }
  AgentTemplates& agent = registry.get_agent_templates(aid);
  Found f{0, nullptr, 0};
  if (const auto found = agent.find_tid(signature)) {
    f.tid = *found;
  } else {
    f.tid = agent.add_template(signature_bytes(signature));
    f.created = kFlagNewTemplate;
  }
  f.last = &agent.last_values(f.tid);
  if (hint != nullptr) {  // taken after every insertion above
    *hint = {registry.uid(), aid, &agent, agent.layout_stamp(), f.tid, f.last};
  }
  return f;
}

template <typename Signature, typename Value>
bool encode(registry::TemplateRegistry& registry, uint32_t aid, bool force_full,
            const Signature& signature, std::span<const Value> values, FusionBody& body,
            TemplateHint* hint = nullptr) {
  const Found found = find_template(registry, aid, signature, hint);
  const uint32_t tid = found.tid;
  const uint8_t created = found.created;
  ValueList& last = *found.last;
  const size_t count = values.size();

  // A new Template always travels whole, so that the receiver can learn it.
  if (force_full || created != 0 || count != last.size()) {
    if (same_values(values, last)) {
      return make_body(codec::CMD_DATA_FULL, tid, created | kFlagFull, 0, body);
    }
    store_values(values, last);
    return make_body(codec::CMD_DATA_FULL, tid, created | kFlagValuesUpdated | kFlagFull, 0, body);
  }

  // Known Template, same slot count: find the changed slots and check every limit before
  // anything is stored, so a refused line leaves the last values as they were.
  ChangeMask mask;
  size_t changed_bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view v(values[i]);
    const std::string& old = last[i];
    if (v.size() == old.size() && same_bytes(v.data(), old.data(), v.size())) continue;
    if (i >= kDiffSlotLimit || v.size() > kMaxDiffValueSize) return false;
    mask.set(i);
    changed_bytes += 1 + v.size();
  }
  if (mask.empty()) return make_body(codec::CMD_DATA_HEART, tid, 0, 0, body);

  const size_t k = change_mask_size(count);
  make_body(codec::CMD_DATA_DIFF, tid, kFlagValuesUpdated, k + changed_bytes, body);
  char* p = body.bytes.data() + kBodyHeadSize;
  for (size_t b = k; b-- > 0;) *p++ = static_cast<char>(mask.byte(b));
  mask.for_each([&](size_t i) {
    const std::string_view v(values[i]);
    *p++ = static_cast<char>(v.size());
    copy_bytes(p, v.data(), v.size());
    p += v.size();
    store_value(last[i], v);
  });
  return true;
}

template <typename Value>
std::optional<FusionBody> encode_new(registry::TemplateRegistry& registry, uint32_t aid,
                                     bool force_full, std::string_view signature,
                                     std::span<const Value> values) {
  FusionBody body;
  if (!encode(registry, aid, force_full, signature, values, body)) return std::nullopt;
  return body;
}

}  // namespace

std::optional<FusionBody> encode_fusion_body(registry::TemplateRegistry& registry, uint32_t aid,
                                             bool force_full, std::string_view signature,
                                             std::span<const std::string_view> values) {
  return encode_new(registry, aid, force_full, signature, values);
}

std::optional<FusionBody> encode_fusion_body(registry::TemplateRegistry& registry, uint32_t aid,
                                             bool force_full, std::string_view signature,
                                             std::span<const std::string> values) {
  return encode_new(registry, aid, force_full, signature, values);
}

bool encode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, bool force_full,
                             std::string_view signature, std::span<const std::string_view> values,
                             FusionBody& body) {
  return encode(registry, aid, force_full, signature, values, body);
}

bool encode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, bool force_full,
                             const registry::HashedSignature& signature,
                             std::span<const std::string_view> values, FusionBody& body) {
  return encode(registry, aid, force_full, signature, values, body);
}

bool encode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, bool force_full,
                             const registry::HashedSignature& signature,
                             std::span<const std::string_view> values, FusionBody& body,
                             TemplateHint& hint) {
  return encode(registry, aid, force_full, signature, values, body, &hint);
}

}  // namespace qv::fusion
