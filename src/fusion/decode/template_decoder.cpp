#include "fusion/decode/template_decoder.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/command_byte.h"
#include "codec/crc.h"
#include "codec/utf8.h"
#include "fusion/encode/fusion_body.h"

namespace qv::fusion {
namespace {

using registry::ValueList;

uint64_t read_be(std::string_view bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// The ChangeMask of a DIFF body restricted to the Template's slots: bit i of word i / 64.
struct SlotMask {
  uint64_t word[2] = {0, 0};

  template <typename Fn>  // fn(slot) per set bit in ascending order; stops when fn is false
  bool for_each(Fn&& fn) const {
    for (size_t w = 0; w < 2; ++w) {
      for (uint64_t bits = word[w]; bits != 0; bits &= bits - 1) {
        if (!fn(64 * w + static_cast<size_t>(__builtin_ctzll(bits)))) return false;
      }
    }
    return true;
  }
};

// Reads the mask of a DIFF body for `count` slots; nullopt when the body is shorter than it.
std::optional<SlotMask> read_mask(std::string_view body, size_t count, size_t& k) {
  k = change_mask_size(count);
  if (body.size() < k) return std::nullopt;
  SlotMask m;
  for (size_t j = 0; j < k; ++j) {  // byte j holds bits 8 * (k - 1 - j) and up
    const size_t bit = 8 * (k - 1 - j);
    m.word[bit / 64] |= uint64_t{static_cast<uint8_t>(body[j])} << (bit % 64);
  }
  if (count < 64) {
    m.word[0] &= (uint64_t{1} << count) - 1;
    m.word[1] = 0;
  } else if (count < 128) {
    m.word[1] &= (uint64_t{1} << (count - 64)) - 1;
  }
  return m;
}

// Applies a DIFF body to `values`, all or nothing: the body is checked whole before any value
// is replaced.
bool apply_diff(std::string_view body, ValueList& values) {
  size_t k = 0;
  const auto mask = read_mask(body, values.size(), k);
  if (!mask) return false;
  size_t p = k;
  const bool readable = mask->for_each([&](size_t) {
    if (p >= body.size()) return false;
    const size_t len = static_cast<uint8_t>(body[p]);
    if (p + 1 + len > body.size()) return false;
    p += 1 + len;
    return true;
  });
  if (!readable) return false;
  p = k;
  mask->for_each([&](size_t slot) {
    const size_t len = static_cast<uint8_t>(body[p]);
    values[slot].assign(body.substr(p + 1, len));
    p += 1 + len;
    return true;
  });
  return true;
}

// Copies n bytes; slot values and signature pieces are mostly a few bytes long, where a plain
// loop beats a call into the C library.
char* put(char* p, const char* src, size_t n) {
  if (n > 16) {
    std::memcpy(p, src, n);
    return p + n;
  }
  for (size_t i = 0; i < n; ++i) *p++ = src[i];
  return p;
}

}  // namespace

// One pass over the signature: its first "{TS}" becomes the token, each 0x01 byte the next
// value while values remain; nothing written is looked at again.
bool rebuild_line(std::string_view signature, std::string_view token, const ValueList& values,
                  std::string& out) {
  const size_t ts = signature.find(compress::kTimestampMark);
  if (ts == std::string_view::npos) return false;
  size_t bound = signature.size() + token.size();
  for (const std::string& v : values) bound += v.size();
  out.resize(bound);
  char* const begin = out.data();
  char* p = begin;
  size_t next = 0;
  const size_t ts_end = ts + compress::kTimestampMark.size();
  for (size_t i = 0; i < signature.size();) {
    if (i == ts) {
      p = put(p, token.data(), token.size());
      i = ts_end;
      continue;
    }
    const char c = signature[i++];
    if (c == compress::kSlotMark && next < values.size()) {
      const std::string& v = values[next++];
      p = put(p, v.data(), v.size());
    } else {
      *p++ = c;
    }
  }
  out.resize(static_cast<size_t>(p - begin));
  return next == values.size();
}

FrameRead read_packet_frame(std::string_view frame) {
  FrameRead result;
  const size_t len = frame.size();
  if (len < 5) {
    result.status = FrameReadStatus::kTooShort;
    return result;
  }
  const size_t r = static_cast<uint8_t>(frame[1]);
  if (len < 4 * r + 12) {
    result.status = FrameReadStatus::kIncompleteHeader;
    return result;
  }
  result.status = FrameReadStatus::kOk;
  ReceivedFrame& f = result.frame;
  f.command = static_cast<uint8_t>(frame[0]);
  f.base_command = codec::cmd_normalize_data(f.command);
  f.secure = codec::cmd_is_secure(f.command);
  f.address_count = static_cast<uint8_t>(r);
  f.source_aid = r >= 1 ? static_cast<uint32_t>(read_be(frame, 4 * r - 2, 4)) : 0;
  f.tid = static_cast<uint8_t>(frame[4 * r + 2]);
  std::memcpy(f.timestamp_bytes.data(), frame.data() + 4 * r + 3, 6);
  f.timestamp = read_be(frame, 4 * r + 3, 6);
  f.token.resize(8);
  codec::base64url_encode_six(f.timestamp_bytes.data(), f.token.data());
  f.crc16_ok = codec::frame_crc16(frame.substr(0, len - 2)) == read_be(frame, len - 2, 2);
  f.body = frame.substr(4 * r + 9, len - 4 * r - 12);
  return result;
}

std::string_view full_body_text(std::string_view body) {
  return codec::is_valid_utf8(body) ? body : std::string_view{};
}

void learn_decomposed_line(registry::TemplateRegistry& registry, uint32_t aid, uint32_t tid,
                           const compress::DecomposedLine& line) {
  registry.get_agent_templates(aid).learn_template(
      tid, line.signature, std::span<const std::string_view>(line.slots.data(), line.slots.size()));
}

bool learn_full_line(registry::TemplateRegistry& registry, uint32_t aid, uint32_t tid,
                     std::string_view text) {
  // A line of its own, not the thread's scratch line, which the caller may be holding.
  compress::DecomposedLine line;
  if (!compress::decompose_compact_text(text, line)) return false;
  learn_decomposed_line(registry, aid, tid, line);
  return true;
}

std::optional<AppliedTemplate> apply_fusion_body(registry::TemplateRegistry& registry,
                                                 uint32_t aid, uint8_t command, uint32_t tid,
                                                 std::string_view body, bool need_signature) {
  registry::AgentTemplates* agent = registry.find_agent_templates(aid);
  if (agent == nullptr) return std::nullopt;
  const registry::SignatureDerived* derived = agent->find_derived(tid);
  const std::string* signature = nullptr;
  if (need_signature || derived == nullptr) {
    signature = agent->find_signature(tid);
    if (signature == nullptr) return std::nullopt;
  }
  ValueList* values = agent->find_last_values(tid);
  if (values == nullptr) return std::nullopt;
  if (command == codec::CMD_DATA_DIFF) {
    if (!apply_diff(body, *values)) return std::nullopt;
  } else if (command != codec::CMD_DATA_HEART) {
    return std::nullopt;
  }
  return AppliedTemplate{agent, derived, signature, values};
}

bool decode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, uint8_t command,
                             uint32_t tid, std::string_view token, std::string_view body,
                             std::string& out) {
  const auto applied = apply_fusion_body(registry, aid, command, tid, body);
  return applied && rebuild_line(*applied->signature, token, *applied->values, out);
}

std::optional<std::string> decode_fusion_body(registry::TemplateRegistry& registry, uint32_t aid,
                                              uint8_t command, uint32_t tid,
                                              std::string_view token, std::string_view body) {
  std::string out;
  if (!decode_fusion_body_into(registry, aid, command, tid, token, body, out)) return std::nullopt;
  return out;
}

}  // namespace qv::fusion
