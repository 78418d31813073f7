/*
 * Maps names to codes through an open-addressing index whose slots point into a growing vector of
 * entries. Insertion and look-up turn a name into folded words or a hash, then step through the
 * slots from the masked hash until they meet a match or an empty slot. Insertion grows the index
 * before probing, so at least half the slots stay empty and every walk ends.
 */
#include "compress/code_table.h"

#include "compress/word_ops.h"

namespace qv::compress {
namespace {

using detail::fold_word;
using detail::load;
using detail::mix;
using detail::padded_word;

constexpr size_t kShortName = 16;

// The two folded words of a name of at most 16 bytes.
struct ShortName {
  uint64_t w0, w1;
};
[[gnu::always_inline]] inline ShortName short_name(std::string_view text) {
  const size_t n = text.size();
  if (n <= 8) return {fold_word(padded_word(text.data(), n)), 0};
  // A 12-byte name gives bytes 0 to 7, then bytes 8 to 11 padded. The padding can equal real zero
  // bytes, so callers compare the length as well.
  return {fold_word(load<uint64_t>(text.data())), fold_word(padded_word(text.data() + 8, n - 8))};
}

[[gnu::always_inline]] inline uint64_t short_hash(const ShortName& s, size_t n) {
  return mix(mix(n, s.w0), s.w1);
}

// A hash of a longer text with A-Z folded: whole words, then a last word overlapping its
// predecessor.
uint64_t long_hash(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t h = 0x243F6A8885A308D3ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h, fold_word(load<uint64_t>(p + i)));
  // For 20 bytes the loop reads at 0 and 8 and this word starts at 12, so nothing past the end is
  // read.
  return i == n ? h : mix(h, fold_word(load<uint64_t>(p + n - 8)));
}

// True when text, with A-Z folded, equals key (already folded); both at least 8 bytes long.
bool long_equal(std::string_view text, std::string_view key) {
  const size_t n = text.size();
  if (n != key.size()) return false;
  const char* a = text.data();
  const char* b = key.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (fold_word(load<uint64_t>(a + i)) != load<uint64_t>(b + i)) return false;
  }
  return i == n || fold_word(load<uint64_t>(a + n - 8)) == load<uint64_t>(b + n - 8);
}

// Lower-cases the ASCII letters A-Z of text into out (same length); other bytes are copied.
void ascii_lower_into(std::string_view text, char* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

}  // namespace

// Needs a table that has slots: with none, the mask would wrap to all ones and the index would be
// out of range.
size_t CodeTable::probe(std::string_view text) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t n = static_cast<uint32_t>(text.size());
  if (text.size() <= kShortName) {
    const ShortName s = short_name(text);
    for (size_t i = short_hash(s, n) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == kEmpty || (slot.len == n && slot.w0 == s.w0 && slot.w1 == s.w1)) return i;
    }
  }
  const uint64_t h = long_hash(text);
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == kEmpty) return i;
    // Different long names can share a hash, so a match also needs the stored key to be equal.
    if (slot.len == n && slot.w0 == h && text.size() == entries_[slot.entry].key.size() &&
        long_equal(text, entries_[slot.entry].key)) {
      return i;
    }
  }
}

void CodeTable::grow() {
  std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
  // After the swap, probe sees only the new array. Going from 16 to 32 slots changes the mask from
  // 15 to 31, so each used slot must be placed again, though its contents stay valid.
  slots_.swap(old);
  for (const Slot& slot : old) {
    if (slot.entry == kEmpty) continue;
    const size_t i = probe(entries_[slot.entry].key);
    slots_[i] = slot;
  }
}

void CodeTable::insert(std::string_view name, std::string_view code) {
  // With 8 entries in 16 slots, the next insert gives 18 > 16 and doubles the index. This must
  // precede probe, whose result growth would invalidate.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t i = probe(name);
  Slot& slot = slots_[i];
  if (slot.entry != kEmpty) {
    entries_[slot.entry].code.assign(code);
    return;
  }
  std::string key(name.size(), '\0');
  ascii_lower_into(name, key.data());
  slot.len = static_cast<uint32_t>(name.size());
  if (name.size() <= kShortName) {
    const ShortName s = short_name(key);
    slot.w0 = s.w0;
    slot.w1 = s.w1;
  } else {
    slot.w0 = long_hash(key);
    slot.w1 = 0;
  }
  slot.entry = static_cast<uint32_t>(entries_.size());
  entries_.push_back({std::move(key), std::string(code)});
}

// The result points into entries_, so a later insert can leave it dangling.
const std::string* CodeTable::find(std::string_view text) const {
  if (entries_.empty()) return nullptr;
  if (text.size() <= kShortName) {  // the usual case, kept free of calls
    const size_t mask = slots_.size() - 1;
    const uint32_t n = static_cast<uint32_t>(text.size());
    const ShortName s = short_name(text);
    for (size_t i = short_hash(s, n) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      // Tested first because an unused slot has length 0 and zero words, like an empty name, and
      // kEmpty must not index entries_.
      if (slot.entry == kEmpty) return nullptr;
      if (slot.len == n && slot.w0 == s.w0 && slot.w1 == s.w1) return &entries_[slot.entry].code;
    }
  }
  const Slot& slot = slots_[probe(text)];
  return slot.entry == kEmpty ? nullptr : &entries_[slot.entry].code;
}

void map_code(const CodeTable& table, std::string_view text, LineWriter& out) {
  const std::string* code = table.find(text);
  out.append(code != nullptr ? std::string_view(*code) : text);
}

}  // namespace qv::compress
