#include "compress/fact_shape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "compress/value_text.h"
#include "compress/word_ops.h"

namespace qv::compress {
namespace {

double read_f64(std::string_view fact, size_t at) {
  uint64_t bits;
  std::memcpy(&bits, fact.data() + at, sizeof bits);
  if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
  return std::bit_cast<double>(bits);
}

uint32_t read_u32(std::string_view fact, size_t at) {
  uint32_t v;
  std::memcpy(&v, fact.data() + at, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

// kByteMasks[bits] has byte i of a loaded word all ones when bit i of bits is set.
constexpr auto kByteMasks = [] {
  std::array<uint64_t, 256> t{};
  for (size_t bits = 0; bits < 256; ++bits) {
    for (size_t i = 0; i < 8; ++i) {
      if ((bits >> i & 1) == 0) continue;
      const size_t shift = std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i;
      t[bits] |= uint64_t{0xFF} << shift;
    }
  }
  return t;
}();

// Word w of a Fact: bytes 8w to 8w + 8, except that the last word of a size that is not a
// multiple of 8 ends with the Fact. Facts are at least 8 bytes long.
size_t word_at(size_t w, size_t size) { return std::min(8 * w, size - 8); }
size_t word_count(size_t size) { return (size + 7) / 8; }

}  // namespace

bool FactShape::build(const Compressor& c, std::string_view fact, SensorTextCache* texts,
                      DecomposedLine& scratch) {
  std::memset(note_, 0, sizeof note_);
  serial_ = 0;
  in_place_ = false;
  status_slots_.clear();
  if (!compress_fact(c, fact, line_, texts, &marks_)) return false;
  fact_.assign(fact);
  take_text_mask();
  serial_ = c.serial;

  // The line decomposes in place when its token and each value text come back whole, at
  // their own places: as the token, and as the second slot of the sensor's piece.
  if (!decompose_compact_text(line_, scratch)) return true;
  const char* const base = line_.data();
  const size_t n = marks_.values.size();
  if (scratch.token.data() != base + marks_.token_at || scratch.token.size() != 8 ||
      scratch.slots.size() != 2 * n) {
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string_view slot = scratch.slots[2 * i + 1];
    if (slot.data() != base + marks_.values[i].line_at ||
        slot.size() != marks_.values[i].line_size) {
      return true;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string_view slot = scratch.slots[2 * i];
    status_slots_.emplace_back(static_cast<uint32_t>(slot.data() - base),
                               static_cast<uint32_t>(slot.size()));
  }
  signature_.assign(scratch.signature);
  signature_hash_ = signature_hash(signature_);
  in_place_ = true;
  return true;
}

void FactShape::take_text_mask() {
  // Every Fact is longer than 8 bytes (its timestamp alone takes 8).
  const size_t size = fact_.size();
  text_bits_.assign(word_count(size), 0xFF);
  auto clear_number = [&](size_t field) {
    for (size_t w = field / 8; w < text_bits_.size(); ++w) {
      const size_t at = word_at(w, size);
      if (at >= field + 8) break;
      for (size_t i = std::max(at, field); i < std::min(at + 8, field + 8); ++i) {
        text_bits_[w] = static_cast<uint8_t>(text_bits_[w] & ~(1u << (i - at)));
      }
    }
  };
  clear_number(marks_.timestamp_at);
  for (const LineMarks::Value& v : marks_.values) clear_number(v.fact_at);
}

bool FactShape::matches(const Compressor& c, std::string_view fact) const {
  if (serial_ == 0 || serial_ != c.serial || fact.size() != fact_.size()) return false;
  const char* const a = fact.data();
  const char* const b = fact_.data();
  const size_t whole = fact.size() / 8;  // words 0 .. whole - 1 start at 8w; a last one overlaps
  const uint8_t* const bits = text_bits_.data();
  uint64_t differ = 0;
  for (size_t w = 0; w < whole; ++w) {
    differ |= (detail::load<uint64_t>(a + 8 * w) ^ detail::load<uint64_t>(b + 8 * w)) &
              kByteMasks[bits[w]];
  }
  if (whole < text_bits_.size()) {
    const size_t at = fact.size() - 8;
    differ |= (detail::load<uint64_t>(a + at) ^ detail::load<uint64_t>(b + at)) &
              kByteMasks[bits[whole]];
  }
  return differ == 0;
}

void FactShape::read_numbers(const Compressor& c, std::string_view fact, FactNumbers& out) const {
  out.millis = timestamp_millis(read_f64(fact, marks_.timestamp_at), c.seconds_to_ms);
  put_timestamp_token(out.millis, out.token);
  const size_t n = marks_.values.size();
  const size_t room = n * kMaxBase62Text + (kBase62Room - kMaxBase62Text);
  if (out.texts.size() < room) out.texts.resize(room);
  out.ends.resize(n);
  char* const begin = out.texts.data();
  char* p = begin;
  for (size_t i = 0; i < n; ++i) {
    p = put_value_text(read_f64(fact, marks_.values[i].fact_at), c.scale, p);
    out.ends[i] = static_cast<uint32_t>(p - begin);
  }
}

void FactShape::write_line(const FactNumbers& numbers, std::string& out) const {
  const size_t n = marks_.values.size();
  size_t size = line_.size();
  for (size_t i = 0; i < n; ++i) {
    size = size - marks_.values[i].line_size + numbers.value_text(i).size();
  }
  out.resize(size);
  char* w = out.data();
  const char* const line = line_.data();
  size_t from = 0;
  auto copy_until = [&](size_t to) {
    std::memcpy(w, line + from, to - from);
    w += to - from;
  };
  copy_until(marks_.token_at);
  std::memcpy(w, numbers.token, 8);
  w += 8;
  from = marks_.token_at + 8;
  for (size_t i = 0; i < n; ++i) {
    copy_until(marks_.values[i].line_at);
    const std::string_view text = numbers.value_text(i);
    std::memcpy(w, text.data(), text.size());
    w += text.size();
    from = marks_.values[i].line_at + marks_.values[i].line_size;
  }
  copy_until(line_.size());
}

const FactShape* FactShapeCache::shape_of(const Compressor& c, std::string_view fact) {
  // A shape is kept under the device id and the Fact's size; a Fact that cannot hold its
  // device id is left to compress_fact to reject.
  const bool keepable = c.serial != 0 && fact.size() <= kMaxFactBytes && fact.size() >= 4 &&
                        read_u32(fact, 0) <= fact.size() - 4;
  if (!keepable) {
    return spare_->build(c, fact, &texts_, scratch_) ? spare_.get() : nullptr;
  }
  // A device's shapes share a set, so that a device whose readings alternate between a few
  // shapes (a sensor going stale and back) keeps them side by side.
  const uint64_t device = detail::hash_bytes(fact.data() + 4, read_u32(fact, 0), c.serial);
  const uint64_t key = detail::mix(device, fact.size()) | 1;
  if (ways_.empty()) ways_.resize(kSets * kWays);
  Way* const set = &ways_[(device % kSets) * kWays];
  ++clock_;
  for (size_t w = 0; w < kWays; ++w) {
    if (set[w].key == key && set[w].shape->matches(c, fact)) {
      set[w].last_use = clock_;
      return set[w].shape.get();
    }
  }
  // The new shape is taken in the spare and only then changes places with the least recently
  // used way's, which becomes the spare: a Fact that is rejected or whose line is too long to
  // keep evicts nothing, and once the shapes' buffers have grown to the devices' lines nothing
  // is allocated.
  if (!spare_->build(c, fact, &texts_, scratch_)) return nullptr;
  if (spare_->line_size() > kMaxLineBytes) return spare_.get();
  Way* victim = &set[0];
  for (size_t w = 1; w < kWays; ++w) {
    if (set[w].last_use < victim->last_use) victim = &set[w];
  }
  if (!victim->shape) victim->shape = std::make_unique<FactShape>();
  std::swap(victim->shape, spare_);
  victim->key = key;
  victim->last_use = clock_;
  return victim->shape.get();
}

// Not inlined: a shared library reaches thread-local data through a runtime call, paid here
// once per call rather than at every use.
[[gnu::noinline]] FactShapeCache& thread_shape_cache() {
  thread_local FactShapeCache cache;
  return cache;
}

bool compress_fact_shaped(const Compressor& c, std::string_view fact, std::string& out,
                          FactShapeCache& cache) {
  const FactShape* shape = cache.shape_of(c, fact);
  if (shape == nullptr) return false;
  FactNumbers& numbers = cache.numbers();
  shape->read_numbers(c, fact, numbers);
  shape->write_line(numbers, out);
  return true;
}

}  // namespace qv::compress
