#include "fusion/encode/pipeline_batch.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include "codec/packet_frame.h"
#include "codec/utf8.h"
#include "compress/fact_text.h"
#include "compress/line_decomposer.h"
#include "fusion/encode/fusion_body.h"
#include "fusion/encode/template_encoder.h"
#include "registry/compressor_table.h"
#include "registry/registry_cache.h"
#include "registry/registry_file.h"

namespace qv::fusion {
namespace {

constexpr size_t kInputHead = 24;
constexpr size_t kItemHead = 9;

uint64_t read_be(std::string_view in, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

void append_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

// Buffers of the calling thread, reused from batch to batch.
struct Scratch {
  std::string line;        // the compressed line of the current item
  std::string frame_body;  // "aid;line" of a FULL item
  FusionBody body;         // the encoder's result for the current item
  compress::SensorTextCache sensor_texts;
};

Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

bool pipeline_batch(std::string_view in, std::string& out) {
  if (in.size() < kInputHead) return false;
  const uint64_t handle = read_be(in, 0, 8);
  const uint64_t ctx_id = read_be(in, 8, 8);
  const auto n = static_cast<uint32_t>(read_be(in, 16, 4));
  const auto r = static_cast<size_t>(read_be(in, 20, 4));
  if (r > in.size() - kInputHead) return false;
  std::optional<std::string_view> root;
  if (const std::string_view text = in.substr(kInputHead, r); !text.empty() && codec::is_valid_utf8(text)) {
    root = registry::usable_registry_root(text);
  }

  const auto compressor = registry::compressor_table().get(handle);
  if (!compressor) return false;

  // Every item takes at least 9 input bytes, which bounds the reservation whatever N declares.
  size_t pos = kInputHead + r;
  const size_t items_possible = (in.size() - pos) / kItemHead;
  out.clear();
  out.reserve(4 + 24 * std::min<size_t>(n, items_possible));
  append_u32(out, n);

  Scratch& s = thread_scratch();
  compress::DecomposedLine& line = compress::thread_scratch_line();
  const auto context = registry::acquire_registry_context(ctx_id);
  std::lock_guard<std::mutex> lock(context->mu);
  for (uint32_t i = 0; i < n; ++i) {
    if (in.size() - pos < kItemHead) {
      append_u32(out, 0);
      break;
    }
    const auto aid = static_cast<uint32_t>(read_be(in, pos, 4));
    const bool force = in[pos + 4] != 0;
    const auto fact_len = static_cast<size_t>(read_be(in, pos + 5, 4));
    if (fact_len > in.size() - pos - kItemHead) {
      append_u32(out, 0);
      break;
    }
    const std::string_view fact = in.substr(pos + kItemHead, fact_len);
    pos += kItemHead + fact_len;

    // A line compress_fact produces is valid UTF-8 by construction (every text it copies was
    // checked on reading), and so is its timestamp token, cut at ASCII separators: neither is
    // validated again here.
    if (!compress::compress_fact(*compressor, fact, s.line, &s.sensor_texts) ||
        !compress::decompose_compact_text(s.line, line)) {
      append_u32(out, 0);
      continue;
    }
    registry::load_agent_templates(context->registry, aid, root);
    FusionBody* const body = &s.body;
    if (!encode_fusion_body_into(context->registry, aid, force, line.signature, line.slots, *body)) {
      append_u32(out, 0);
      continue;
    }
    if ((body->flags() & (kFlagNewTemplate | kFlagValuesUpdated)) != 0) {
      registry::save_agent_templates(context->registry, aid, root);
    }
    std::string_view frame_body = body->payload();
    if ((body->flags() & kFlagFull) != 0) {
      char digits[10];
      const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
      s.frame_body.assign(digits, end);
      s.frame_body.push_back(';');
      s.frame_body.append(s.line);
      frame_body = s.frame_body;
    }
    // The entry's length goes in front of the frame once the frame is built.
    const size_t entry = out.size();
    append_u32(out, 0);
    if (!codec::build_packet_frame_into(body->command(), aid, body->tid(), line.token, frame_body,
                                        out)) {
      out.resize(entry + 4);  // a zero-length entry
      continue;
    }
    const size_t frame_len = out.size() - entry - 4;
    if (frame_len > std::numeric_limits<uint32_t>::max()) return false;
    for (int b = 0; b < 4; ++b) {
      out[entry + static_cast<size_t>(b)] = static_cast<char>(frame_len >> (24 - 8 * b));
    }
  }
  return true;
}

}  // namespace qv::fusion
