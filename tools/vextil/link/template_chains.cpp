#include "template_chains.h"

#include <algorithm>

#include "carriage.h"

namespace vextil::link {
namespace {

// A frame more than half the sequence away is taken as behind, not ahead.
constexpr uint32_t kBehind = 32768;

std::string count_text(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Says why a frame is not applied, for a caller that asked (why not null).
void say(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
}

}  // namespace

namespace {

uint64_t mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  return k ^ (k >> 33);
}

}  // namespace

TemplateChains::Chain* TemplateChains::find(uint64_t key) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s.chain;
  }
}

TemplateChains::Chain& TemplateChains::get(uint64_t key) {
  if (Chain* c = find(key)) return *c;
  // At most half full, so that probes stay short.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old) {
      if (s.used) get(s.key) = s.chain;
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = mix(key) & mask;
  while (slots_[i].used) i = (i + 1) & mask;
  slots_[i].used = true;
  slots_[i].key = key;
  ++used_;
  return slots_[i].chain;
}

Verdict TemplateChains::admit(const FrameFacts& f, std::string* why) {
  Chain* const found = find(key_of(f));
  // Sequence numbers start again with every run of the sender, so only the timestamp orders
  // frames across runs; the sequence orders those of one time.
  if (f.full) {
    if (found == nullptr) return Verdict::kApply;
    const Chain& c = *found;
    if (f.timestamp < c.timestamp) {
      say(why, "older than the last frame applied");
      return Verdict::kLate;
    }
    if (f.timestamp > c.timestamp) return Verdict::kApply;
    // The same time as the last frame applied: that frame again, or one sent before it.
    if (f.sequence == 0) {
      if (c.sequence == 0) return Verdict::kRepeat;
      say(why, "the first frame of its run, sent again after later frames");
      return Verdict::kLate;
    }
    const uint32_t d = sequence_steps(c.sequence, f.sequence);
    if (d == 0) return Verdict::kRepeat;
    if (d >= kBehind) {
      say(why, "sent before the last frame applied");
      return Verdict::kLate;
    }
    return Verdict::kApply;
  }

  if (found == nullptr) {
    say(why, "no FULL frame of this template was applied in this run of the collector");
    return Verdict::kOutOfStep;
  }
  Chain& c = *found;
  if (f.sequence == 0) {
    say(why, "the sender started again without a FULL frame");
    c.in_step = false;
    return Verdict::kOutOfStep;
  }
  if (f.timestamp < c.timestamp) {
    say(why, "older than the last frame applied");
    return Verdict::kLate;
  }
  const uint32_t d = sequence_steps(c.sequence, f.sequence);
  if (d == 0 || (d >= kBehind && f.timestamp > c.timestamp)) {
    if (d == 0 && f.timestamp == c.timestamp && c.in_step) return Verdict::kRepeat;
    // A number already used, at a later time: a new run of the sender.
    say(why, "the sender started again without a FULL frame");
    c.in_step = false;
    return Verdict::kOutOfStep;
  }
  if (!c.in_step) {
    say(why, "earlier frames of this template are missing; waiting for its FULL frame");
    return Verdict::kOutOfStep;
  }
  if (d >= kBehind) {
    say(why, "sent before the last frame applied");
    return Verdict::kLate;
  }
  if (d != 1) {
    // Nothing was applied past the last frame, so the missing ones may still come (reordered)
    // and be applied; the ones held back meanwhile are gone until a FULL frame.
    if (why != nullptr) {
      *why = count_text(d - 1, "frame", "frames") + " of this template went missing";
    }
    return Verdict::kOutOfStep;
  }
  return Verdict::kApply;
}

void TemplateChains::applied(const FrameFacts& f) {
  Chain& c = get(key_of(f));
  c.timestamp = f.timestamp;
  c.sequence = f.sequence;
  c.in_step = true;
}

void TemplateChains::failed(const FrameFacts& f) {
  // A template without a chain is out of step already: none is made for it, so that frames a
  // receiver refuses (its limits included) cost no memory.
  if (Chain* c = find(key_of(f))) c->in_step = false;
}

}  // namespace vextil::link
