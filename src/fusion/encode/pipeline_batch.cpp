#include "fusion/encode/pipeline_batch.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>

#include "codec/packet_frame.h"
#include "codec/utf8.h"
#include "compress/fact_shape.h"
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

void write_u32(char* at, uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

// The output record, written through a cursor into a buffer that is not zeroed first, grows
// by doubling and is reused from batch to batch.
class OutputRecord {
 public:
  OutputRecord(std::unique_ptr<char[]>& buffer, size_t& capacity, size_t expected)
      : buffer_(buffer), capacity_(capacity) {
    room(expected);
  }
  // Room for n more bytes at the cursor.
  char* room(size_t n) {
    if (capacity_ - used_ < n) grow(n);
    return buffer_.get() + used_;
  }
  void advance(size_t n) { used_ += n; }
  void put_u32(uint32_t v) {
    write_u32(room(4), v);
    used_ += 4;
  }
  std::string_view bytes() const { return {buffer_.get(), used_}; }

 private:
  [[gnu::noinline]] void grow(size_t n) {
    const size_t capacity = std::max(2 * capacity_, used_ + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_ > 0) std::memcpy(bigger.get(), buffer_.get(), used_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]>& buffer_;
  size_t& capacity_;
  size_t used_ = 0;
};

// What one item's Fact gives the encoder and the frame builder.
struct ItemLine {
  std::string_view signature;
  bool signature_hashed = false;
  size_t signature_hash = 0;  // compress::signature_hash(signature), when signature_hashed
  const compress::FactShape* shape = nullptr;  // keeps a TemplateHint, when signature_hashed
  std::span<const std::string_view> slots;
  std::string_view token;    // the timestamp token, when timestamp_known is false
  bool timestamp_known = false;
  uint64_t timestamp = 0;    // the frame's timestamp (low 48 bits), when timestamp_known
};

// The straightforward road: compress the Fact, decompose its line.
class ReferenceRoad {
 public:
  void begin() {}
  bool read(const compress::Compressor& c, std::string_view fact, ItemLine& item) {
    // A line compress_fact produces is valid UTF-8 by construction (every text it copies was
    // checked on reading), and so is its timestamp token, cut at ASCII separators: neither is
    // validated again here.
    if (!compress::compress_fact(c, fact, line_, &texts_) ||
        !compress::decompose_compact_text(line_, decomposed_)) {
      return false;
    }
    item.signature = decomposed_.signature;
    item.signature_hashed = false;
    item.slots = decomposed_.slots;
    item.token = decomposed_.token;
    item.timestamp_known = false;
    return true;
  }
  std::string_view line() { return line_; }

 private:
  std::string line_;
  compress::DecomposedLine decomposed_;
  compress::SensorTextCache texts_;
};

// The fast road: a Fact of a shape seen before gets its signature and slots from the shape and
// its numbers, and its line only when a FULL frame carries it. A shape whose lines do not
// decompose in place takes the reference's decomposition of the line.
class ShapeRoad {
 public:
  void begin() { cache_ = &compress::thread_shape_cache(); }
  bool read(const compress::Compressor& c, std::string_view fact, ItemLine& item) {
    shape_ = cache_->shape_of(c, fact);
    if (shape_ == nullptr) return false;
    compress::FactNumbers& numbers = cache_->numbers();
    shape_->read_numbers(c, fact, numbers);
    numbers_ = &numbers;
    line_written_ = false;
    if (!shape_->decomposes_in_place()) {
      if (!compress::decompose_compact_text(line(), decomposed_)) return false;
      item.signature = decomposed_.signature;
      item.signature_hashed = false;
      item.slots = decomposed_.slots;
      item.token = decomposed_.token;
      item.timestamp_known = false;
      return true;
    }
    const size_t n = shape_->value_count();
    slots_.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      slots_[2 * i] = shape_->status_slot(i);
      slots_[2 * i + 1] = numbers.value_text(i);
    }
    item.signature = shape_->signature();
    item.signature_hashed = true;
    item.signature_hash = shape_->hashed_signature().hash;
    item.shape = shape_;
    item.slots = slots_;
    item.timestamp_known = true;
    item.timestamp = numbers.millis;
    return true;
  }
  // The item's line; valid until the next read().
  std::string_view line() {
    if (!line_written_) {
      shape_->write_line(*numbers_, line_);
      line_written_ = true;
    }
    return line_;
  }

 private:
  compress::FactShapeCache* cache_ = nullptr;
  const compress::FactShape* shape_ = nullptr;
  const compress::FactNumbers* numbers_ = nullptr;
  bool line_written_ = false;
  std::string line_;
  std::vector<std::string_view> slots_;
  compress::DecomposedLine decomposed_;
};

// The agents whose files the batch rewrites once its item loop has ended.
class PendingSaves {
 public:
  void clear() { aids_.clear(); }
  void add(uint32_t aid) {
    if (aids_.empty() || aids_.back() != aid) aids_.push_back(aid);
  }
  void save_all(const registry::TemplateRegistry& registry, std::string_view root) {
    std::sort(aids_.begin(), aids_.end());
    aids_.erase(std::unique(aids_.begin(), aids_.end()), aids_.end());
    for (const uint32_t aid : aids_) registry::save_agent_templates(registry, aid, root);
  }

 private:
  std::vector<uint32_t> aids_;
};

// Buffers of the calling thread, reused from batch to batch.
struct Scratch {
  std::unique_ptr<char[]> output;  // the output record
  size_t output_capacity = 0;
  std::string frame_body;  // "aid;line" of a FULL item
  FusionBody body;         // the encoder's result for the current item
  PendingSaves saves;
  ReferenceRoad reference;
  ShapeRoad shaped;
};

// Not inlined: a shared library reaches thread-local data through a runtime call, paid here
// once per call rather than at every use.
[[gnu::noinline]] Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

template <typename Road>
std::optional<std::string_view> run_batch(std::string_view in, Road& road, Scratch& s) {
  if (in.size() < kInputHead) return std::nullopt;
  const uint64_t handle = read_be(in, 0, 8);
  const uint64_t ctx_id = read_be(in, 8, 8);
  const auto n = static_cast<uint32_t>(read_be(in, 16, 4));
  const auto r = static_cast<size_t>(read_be(in, 20, 4));
  if (r > in.size() - kInputHead) return std::nullopt;
  std::optional<std::string_view> root;
  if (const std::string_view text = in.substr(kInputHead, r);
      !text.empty() && codec::is_valid_utf8(text)) {
    root = registry::usable_registry_root(text);
  }

  const auto compressor = registry::compressor_table().get(handle);
  if (!compressor) return std::nullopt;

  // Every item takes at least 9 input bytes, which bounds the reservation whatever N declares.
  size_t pos = kInputHead + r;
  const size_t items_possible = (in.size() - pos) / kItemHead;
  OutputRecord record(s.output, s.output_capacity, 4 + 24 * std::min<size_t>(n, items_possible));
  record.put_u32(n);

  s.saves.clear();
  road.begin();
  ItemLine item;
  const auto context = registry::acquire_registry_context(ctx_id);
  std::lock_guard<std::mutex> lock(context->mu);
  bool whole = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (in.size() - pos < kItemHead) {
      record.put_u32(0);
      break;
    }
    const auto aid = static_cast<uint32_t>(read_be(in, pos, 4));
    const bool force = in[pos + 4] != 0;
    const auto fact_len = static_cast<size_t>(read_be(in, pos + 5, 4));
    if (fact_len > in.size() - pos - kItemHead) {
      record.put_u32(0);
      break;
    }
    const std::string_view fact = in.substr(pos + kItemHead, fact_len);
    pos += kItemHead + fact_len;

    if (!road.read(*compressor, fact, item)) {
      record.put_u32(0);
      continue;
    }
    registry::load_agent_templates(context->registry, aid, root);
    FusionBody& body = s.body;
    bool encoded;
    if (item.signature_hashed) {
      TemplateHint hint = item.shape->note<TemplateHint>();
      encoded = encode_fusion_body_into(
          context->registry, aid, force,
          compress::HashedSignature{item.signature, item.signature_hash}, item.slots, body, hint);
      item.shape->set_note(hint);
    } else {
      encoded = encode_fusion_body_into(context->registry, aid, force, item.signature,
                                        item.slots, body);
    }
    if (!encoded || body.tid() > 255) {
      // A Template no frame can carry is not kept: an agent out of tids would otherwise keep,
      // and save, every new shape it meets.
      if (encoded && (body.flags() & kFlagNewTemplate) != 0) {
        context->registry.get_agent_templates(aid).forget_added_template(body.tid());
      }
      record.put_u32(0);
      continue;
    }
    if (root && (body.flags() & (kFlagNewTemplate | kFlagValuesUpdated)) != 0) s.saves.add(aid);
    std::string_view frame_body = body.payload();
    if ((body.flags() & kFlagFull) != 0) {
      char digits[10];
      const auto end = std::to_chars(digits, digits + sizeof digits, aid).ptr;
      s.frame_body.assign(digits, end);
      s.frame_body.push_back(';');
      s.frame_body.append(road.line());
      frame_body = s.frame_body;
    }
    uint64_t timestamp = item.timestamp;
    if (!item.timestamp_known) {
      const auto bytes = codec::decode_timestamp_token(item.token);
      if (!bytes) {
        record.put_u32(0);
        continue;
      }
      timestamp = 0;
      for (const uint8_t b : *bytes) timestamp = (timestamp << 8) | b;
    }
    const size_t frame_len = codec::kFrameOverhead + frame_body.size();
    if (frame_len > std::numeric_limits<uint32_t>::max()) {
      whole = false;
      break;
    }
    char* const entry = record.room(4 + frame_len);
    write_u32(entry, static_cast<uint32_t>(frame_len));
    codec::write_packet_frame(body.command(), aid, static_cast<uint8_t>(body.tid()), timestamp,
                              frame_body, entry + 4);
    record.advance(4 + frame_len);
  }
  // Each agent's file is written once, from the Templates as the loop left them; until now the
  // files are as the previous call left them.
  if (root) s.saves.save_all(context->registry, *root);
  if (!whole) return std::nullopt;
  return record.bytes();
}

}  // namespace

std::optional<std::string_view> pipeline_batch(std::string_view in) {
  Scratch& s = thread_scratch();
  return run_batch(in, s.shaped, s);
}

void release_pipeline_batch_buffers() {
  Scratch& s = thread_scratch();
  s.output.reset();
  s.output_capacity = 0;
}

bool pipeline_batch(std::string_view in, std::string& out) {
  const auto view = pipeline_batch(in);
  if (view) out.assign(*view);
  return view.has_value();
}

bool pipeline_batch_reference(std::string_view in, std::string& out) {
  Scratch& s = thread_scratch();
  const auto view = run_batch(in, s.reference, s);
  if (view) out.assign(*view);
  return view.has_value();
}

}  // namespace qv::fusion
