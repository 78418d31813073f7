// TemplateChains: what a collector knows of each template's frames, so that it applies a frame
// only when its readings are certain to be right. A DIFF or HEART frame is decoded against the
// values of the frames before it; it is applied only when it is the very next frame of an
// unbroken chain that began with a FULL frame the collector applied in this run. Anything else
// is held back before the library sees it:
//   kRepeat     the last frame applied, again (a duplicated datagram): nothing to do
//   kLate       older than the last frame applied (reordered or replayed): refused
//   kOutOfStep  frames before it are missing (lost, or sent before the collector started, or
//               the sender started again without a FULL frame): withheld. A missing frame that
//               arrives late is still applied (nothing was applied past the frame before it);
//               the frames withheld meanwhile are gone, so the chain resumes at its next FULL.
// A FULL frame carries its whole line and is applied unless it is a repeat or late.
//
// Chains are kept per sender (a number the caller gives each peer), agent and template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vextil::link {

struct FrameFacts {
  uint64_t sender = 0;
  uint32_t aid = 0;
  uint8_t tid = 0;
  bool full = false;
  uint64_t timestamp = 0;  // the frame's 48-bit timestamp
  uint16_t sequence = 0;
};

enum class Verdict { kApply, kRepeat, kLate, kOutOfStep };

class TemplateChains {
 public:
  // Whether f may be applied. For kLate and kOutOfStep, *why says why in words (why may be
  // null when nobody will read it). A sender that started again without a FULL frame puts the
  // template out of step until its next FULL.
  Verdict admit(const FrameFacts& f, std::string* why);
  // Records that the library applied f (a FULL frame it learned, a DIFF or HEART it rebuilt).
  void applied(const FrameFacts& f);
  // An admitted frame the library could not apply: the template is out of step.
  void failed(const FrameFacts& f);

  // Whether f's template has a chain: a frame of it was applied in this run.
  bool known(const FrameFacts& f) { return find(key_of(f)) != nullptr; }
  size_t size() const { return used_; }

 private:
  struct Chain {
    uint64_t timestamp = 0;  // of the last frame applied
    uint16_t sequence = 0;   // of the last frame applied
    bool in_step = false;
  };
  // One table, open addressing with linear probing (a collector looks a chain up for every
  // frame). The key packs sender, aid and tid: sender << 40 | aid << 8 | tid, exact for the
  // first 2^24 senders.
  struct Slot {
    uint64_t key = 0;
    Chain chain;
    bool used = false;
  };
  static uint64_t key_of(const FrameFacts& f) {
    return f.sender << 40 | uint64_t{f.aid} << 8 | f.tid;
  }
  Chain* find(uint64_t key);
  Chain& get(uint64_t key);

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace vextil::link
