#include "template_chains.h"

#include "carriage.h"

namespace vextil::link {
namespace {

// A frame more than half the sequence away is taken as behind, not ahead.
constexpr uint32_t kBehind = 32768;

std::string count_text(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Verdict TemplateChains::admit(const FrameFacts& f, std::string* why) {
  const auto it = chains_.find(key_of(f));
  // Sequence numbers start again with every run of the sender, so only the timestamp orders
  // frames across runs; the sequence orders those of one time.
  if (f.full) {
    if (it == chains_.end()) return Verdict::kApply;
    const Chain& c = it->second;
    if (f.timestamp < c.timestamp) {
      *why = "older than the last frame applied";
      return Verdict::kLate;
    }
    if (f.timestamp > c.timestamp) return Verdict::kApply;
    // The same time as the last frame applied: that frame again, or one sent before it.
    if (f.sequence == 0) {
      if (c.sequence == 0) return Verdict::kRepeat;
      *why = "the first frame of its run, sent again after later frames";
      return Verdict::kLate;
    }
    const uint32_t d = sequence_steps(c.sequence, f.sequence);
    if (d == 0) return Verdict::kRepeat;
    if (d >= kBehind) {
      *why = "sent before the last frame applied";
      return Verdict::kLate;
    }
    return Verdict::kApply;
  }

  if (it == chains_.end()) {
    *why = "no FULL frame of this template was applied in this run of the collector";
    return Verdict::kOutOfStep;
  }
  Chain& c = it->second;
  if (f.sequence == 0) {
    *why = "the sender started again without a FULL frame";
    c.in_step = false;
    return Verdict::kOutOfStep;
  }
  if (f.timestamp < c.timestamp) {
    *why = "older than the last frame applied";
    return Verdict::kLate;
  }
  const uint32_t d = sequence_steps(c.sequence, f.sequence);
  if (d == 0 || (d >= kBehind && f.timestamp > c.timestamp)) {
    if (d == 0 && f.timestamp == c.timestamp && c.in_step) return Verdict::kRepeat;
    // A number already used, at a later time: a new run of the sender.
    *why = "the sender started again without a FULL frame";
    c.in_step = false;
    return Verdict::kOutOfStep;
  }
  if (!c.in_step) {
    *why = "earlier frames of this template are missing; waiting for its FULL frame";
    return Verdict::kOutOfStep;
  }
  if (d >= kBehind) {
    *why = "sent before the last frame applied";
    return Verdict::kLate;
  }
  if (d != 1) {
    // Nothing was applied past the last frame, so the missing ones may still come (reordered)
    // and be applied; the ones held back meanwhile are gone until a FULL frame.
    *why = count_text(d - 1, "frame", "frames") + " of this template went missing";
    return Verdict::kOutOfStep;
  }
  return Verdict::kApply;
}

void TemplateChains::applied(const FrameFacts& f) {
  Chain& c = chains_[key_of(f)];
  c.timestamp = f.timestamp;
  c.sequence = f.sequence;
  c.in_step = true;
}

void TemplateChains::failed(const FrameFacts& f) {
  // A template without a chain is out of step already: none is made for it, so that frames a
  // receiver refuses (its limits included) cost no memory.
  if (const auto it = chains_.find(key_of(f)); it != chains_.end()) it->second.in_step = false;
}

}  // namespace vextil::link
