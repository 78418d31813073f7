#include "codec/compact_json_object.h"

#include <algorithm>
#include <cstring>

#include "codec/json_text.h"

namespace qv::codec {
namespace {

// The key's first 8 bytes, big-endian, zero-padded. Read from the caller's key rather than from
// the text just written, which the processor could not forward to a wide load.
uint64_t order_prefix(std::string_view key) {
  uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
    return __builtin_bswap64(v);
  }
  for (size_t i = 0; i < key.size(); ++i) {
    v |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  }
  return v;
}

// Beyond this many members added out of order, a full sort beats insertion.
constexpr size_t kInsertionLimit = 4;

}  // namespace

void CompactJsonObject::clear() {
  text_size_ = 0;
  members_.clear();
  escaped_keys_.clear();
  out_of_order_ = 0;
  sorted_apart_ = false;
}

char* CompactJsonObject::reserve(size_t bound) {
  if (text_capacity_ - text_size_ < bound) {
    const size_t grown = std::max(text_capacity_ * 2, text_size_ + std::max<size_t>(bound, 256));
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (text_size_ != 0) std::memcpy(bigger.get(), text_.get(), text_size_);
    text_ = std::move(bigger);
    text_capacity_ = grown;
  }
  return text_.get() + text_size_;
}

CompactJsonObject::Member& CompactJsonObject::new_member() {
  // Filled in place: a Member built on the stack and copied in would be stored field by field
  // and read back in wide moves, which stalls the store forwarding.
  return members_.emplace_back();
}

void CompactJsonObject::count_if_out_of_order() {
  const size_t n = members_.size();
  if (n > 1 && key_less(members_[n - 1], members_[n - 2])) ++out_of_order_;
}

char* CompactJsonObject::begin_member(std::string_view key, size_t value_bound) {
  const std::string_view k = key;
  char* const start = reserve(2 + json_string_bound(k.size()) + value_bound);
  *start = ',';
  char* dst = write_json_string(start + 1, k);
  Member& m = new_member();
  m.order = order_prefix(k);
  m.begin = text_size_;
  m.key_size = k.size();
  m.key_in_text = static_cast<size_t>(dst - start) == k.size() + 3;
  if (m.key_in_text) {
    m.key_begin = text_size_ + 2;
  } else {
    m.key_begin = escaped_keys_.size();
    escaped_keys_.append(k);
  }
  count_if_out_of_order();
  *dst++ = ':';
  return dst;
}

void CompactJsonObject::finish_member(char* end) {
  text_size_ = static_cast<size_t>(end - text_.get());
  members_.back().end = text_size_;
}

void CompactJsonObject::add_string(std::string_view key, std::string_view value) {
  char* dst = begin_member(key, json_string_bound(value.size()));
  finish_member(write_json_string(dst, value));
}

void CompactJsonObject::add_string(std::string_view key, std::string_view head,
                                   std::string_view tail) {
  char* dst = begin_member(key, json_string_bound(head.size() + tail.size()));
  *dst++ = '"';
  dst = write_json_escaped(dst, head);
  dst = write_json_escaped(dst, tail);
  *dst++ = '"';
  finish_member(dst);
}

void CompactJsonObject::add_uint(std::string_view key, uint64_t value) {
  finish_member(write_json_uint(begin_member(key, kJsonUintBound), value));
}

void CompactJsonObject::add_double(std::string_view key, double value) {
  finish_member(write_json_double(begin_member(key, json_double_bound(value)), value));
}

void CompactJsonObject::add_bool(std::string_view key, bool value) {
  char* dst = begin_member(key, 5);
  const std::string_view word = value ? "true" : "false";
  std::memcpy(dst, word.data(), word.size());
  finish_member(dst + word.size());
}

void CompactJsonObject::add_object(std::string_view key, CompactJsonObject& value) {
  value.put_in_order();
  const size_t size = value.text_size();
  // The nested text is written after the key; reserve() keeps room for both.
  char* dst = begin_member(key, size);
  finish_member(value.write(dst));
}

char* CompactJsonObject::reserve_run(size_t bound) { return reserve(bound); }

void CompactJsonObject::add_run(std::string_view first_key, char* end) {
  const size_t end_offset = static_cast<size_t>(end - text_.get());
  if (end_offset == text_size_) return;
  const std::string_view k = first_key;
  Member& m = new_member();
  m.order = order_prefix(k);
  m.begin = text_size_;
  m.end = end_offset;
  m.key_size = k.size();
  m.key_in_text = false;
  m.key_begin = escaped_keys_.size();
  escaped_keys_.append(k);
  count_if_out_of_order();
  text_size_ = end_offset;
}

std::string_view CompactJsonObject::raw_key(const Member& m) const {
  const char* base = m.key_in_text ? text_.get() : escaped_keys_.data();
  return {base + m.key_begin, m.key_size};
}

// A strictly smaller prefix means a smaller key; equal prefixes need the full comparison.
bool CompactJsonObject::key_less(const Member& a, const Member& b) const {
  if (a.order != b.order) return a.order < b.order;
  return raw_key(a) < raw_key(b);
}

bool CompactJsonObject::put_in_order() {
  if (out_of_order_ != 0) {
    const auto less = [this](const Member& a, const Member& b) { return key_less(a, b); };
    if (out_of_order_ <= kInsertionLimit) {
      // Few members are misplaced: insertion costs one pass plus their moves.
      for (size_t i = 1; i < members_.size(); ++i) {
        if (!less(members_[i], members_[i - 1])) continue;
        const Member moved = members_[i];
        size_t j = i;
        for (; j > 0 && less(moved, members_[j - 1]); --j) members_[j] = members_[j - 1];
        members_[j] = moved;
      }
    } else {
      std::sort(members_.begin(), members_.end(), less);
    }
    out_of_order_ = 0;
    sorted_apart_ = true;
  }
  return !sorted_apart_;
}

size_t CompactJsonObject::text_size() const {
  // Each member's text starts with a comma; the first one's becomes the opening brace.
  return members_.empty() ? 2 : text_size_ + 1;
}

char* CompactJsonObject::write(char* dst) {
  if (members_.empty()) {
    std::memcpy(dst, "{}", 2);
    return dst + 2;
  }
  char* const start = dst;
  if (put_in_order()) {
    std::memcpy(dst, text_.get(), text_size_);
    dst += text_size_;
  } else {
    // Members that follow each other in the text are copied as one run.
    for (size_t i = 0; i < members_.size();) {
      const size_t run_begin = members_[i].begin;
      size_t run_end = members_[i].end;
      for (++i; i < members_.size() && members_[i].begin == run_end; ++i) run_end = members_[i].end;
      std::memcpy(dst, text_.get() + run_begin, run_end - run_begin);
      dst += run_end - run_begin;
    }
  }
  *start = '{';  // over the first member's comma
  *dst = '}';
  return dst + 1;
}

void CompactJsonObject::append_to(std::string& out) {
  put_in_order();
  const size_t old = out.size();
  out.resize(old + text_size());
  write(out.data() + old);
}

}  // namespace qv::codec
