// TemplateRegistry: the template memory of template fusion, per agent id (aid). Each agent's
// AgentTemplates maps signatures to tids and back and keeps each tid's last values. The
// structure takes no lock; its owner (a registry context, a fusion state) holds one around every
// request, and no reference into the registry may outlive that hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace qv::registry {

// The tid that an agent created by get_agent_templates hands out first.
inline constexpr uint32_t kFirstAgentTid = 24;
// The tid counter stops here: every later new signature shares this tid.
inline constexpr uint32_t kLastTid = 4294967295u;

namespace detail {
// Its address varies from process to process (as Abseil's own hash seed does), so the bucket
// layout of a map cannot be predicted from outside.
inline const char kSignatureHashSeed = 0;
}  // namespace detail

// Transparent hashing of signatures: a lookup by std::string_view never copies the key. (This
// Abseil build has its own string_view type, so its built-in transparent hash does not apply.)
// Inline, word at a time: signatures are hashed on every line sent.
struct SignatureHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ull;
    uint64_t a = (s.size() ^ reinterpret_cast<uintptr_t>(&detail::kSignatureHashSeed)) * kMul;
    uint64_t b = a ^ kMul2;
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 16; p += 16, n -= 16) {  // two independent lanes
      uint64_t w[2];
      std::memcpy(w, p, 16);
      a = (a ^ w[0]) * kMul;
      b = (b ^ w[1]) * kMul2;
      a ^= a >> 31;
      b ^= b >> 29;
    }
    uint64_t tail[2] = {0, 0};
    if (n != 0) std::memcpy(tail, p, n);
    a = (a ^ tail[0]) * kMul;
    b = (b ^ tail[1]) * kMul2;
    uint64_t h = (a ^ (b >> 32) ^ (b << 32)) * kMul2;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};
struct SignatureEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// One Template's last values, one entry per value slot, slot 0 first.
using ValueList = std::vector<std::string>;

// What a user of the registry works out from one tid's signature alone and keeps beside the
// Template (the receiving side keeps its readings plan here). Immutable once made; dropped
// when another signature is recorded under the tid.
class SignatureDerived {
 public:
  virtual ~SignatureDerived() = default;
};

// One agent's Templates. A Template is the record (tid, signature, last values) that one tid's
// entries form across the three maps. Signatures and values are opaque byte strings, compared by
// exact bytes; the set owns copies of all of them.
//
// Invariants kept by the operations:
//  - after add_template / record_signature / learn_template for (tid, sig), tid_by_sig()[sig]
//    is tid and sig_by_tid()[tid] is sig;
//  - tid_by_sig() may hold several signatures for one tid (an older signature keeps finding the
//    tid after the tid was given another one); sig_by_tid() holds only the latest;
//  - a tid may have a signature and no last-values list; the decoder then cannot use it until
//    last_values() (the encoder) or set_last_values() creates one.
class AgentTemplates {
 public:
  // find() on tid_by_sig takes a string_view and never copies the key.
  using TidBySig = absl::flat_hash_map<std::string, uint32_t, SignatureHash, SignatureEq>;
  using SigByTid = absl::flat_hash_map<uint32_t, std::string>;
  using LastValsByTid = absl::flat_hash_map<uint32_t, ValueList>;

  // An empty set whose first new signature receives `next_tid`.
  explicit AgentTemplates(uint32_t next_tid = kFirstAgentTid) : next_tid_(next_tid) {}

  // The tid recorded for exactly these signature bytes, if any.
  std::optional<uint32_t> find_tid(std::string_view signature) const;

  // Records a signature known to be absent under next_tid() and returns that tid. next_tid()
  // advances by one, except that it stays at kLastTid once there. Creates no last-values list.
  uint32_t add_template(std::string_view signature);

  // The tid's last values, writable; an empty list is created when the tid has none. The
  // reference stays valid until the next call that inserts into this set.
  ValueList& last_values(uint32_t tid);

  // A FULL line of the peer was received for tid: records the signature in both directions,
  // makes the values the tid's last values, and raises next_tid() to tid + 1 when it was lower
  // (never lowers it; a learned kLastTid leaves it at kLastTid).
  void learn_template(uint32_t tid, std::string_view signature, ValueList values);
  // The same with the values given as views: a tid that already has a list keeps it and takes
  // the values in place, so learning a known Template again needs no new memory.
  void learn_template(uint32_t tid, std::string_view signature,
                      std::span<const std::string_view> values);

  // Building blocks for loaders (seed blobs, registry files) that build a set in whole:
  // record_signature sets tid_by_sig()[signature] = tid and sig_by_tid()[tid] = signature,
  // replacing what either held under those keys; set_last_values replaces the tid's list and
  // drop_last_values removes it. None touches next_tid(); the loader sets it with set_next_tid().
  void record_signature(uint32_t tid, std::string_view signature);
  void set_last_values(uint32_t tid, ValueList values);
  void drop_last_values(uint32_t tid);
  void set_next_tid(uint32_t tid) { next_tid_ = tid; }

  // The data derived from the tid's current signature, or null; set_derived keeps `derived`
  // until another signature is recorded under the tid (recording the same bytes again keeps
  // it; installing a whole set drops it).
  const SignatureDerived* find_derived(uint32_t tid) const;
  void set_derived(uint32_t tid, std::unique_ptr<const SignatureDerived> derived);

  // Lookups by tid that never create an entry: the signature recorded last under tid, and the
  // tid's last values (writable, for applying a DIFF). Null when absent. A pointer stays valid
  // until the next call that inserts into this set.
  const std::string* find_signature(uint32_t tid) const;
  ValueList* find_last_values(uint32_t tid);
  const ValueList* find_last_values(uint32_t tid) const;

  uint32_t next_tid() const { return next_tid_; }

  // Read access to the maps, for saving a set; iteration order is unspecified.
  const TidBySig& tid_by_sig() const { return tid_by_sig_; }
  const SigByTid& sig_by_tid() const { return sig_by_tid_; }
  const LastValsByTid& last_vals_by_tid() const { return last_vals_by_tid_; }

 private:
  TidBySig tid_by_sig_;
  SigByTid sig_by_tid_;
  LastValsByTid last_vals_by_tid_;
  absl::flat_hash_map<uint32_t, std::unique_ptr<const SignatureDerived>> derived_by_tid_;
  uint32_t next_tid_;
};

// The agents' template sets of one owner, by aid. Agents are created on first use or installed
// whole; none is ever removed, the registry ends with its owner. References to an AgentTemplates
// stay valid for the registry's lifetime (an install replaces the set's content in place).
class TemplateRegistry {
 public:
  TemplateRegistry() = default;
  TemplateRegistry(const TemplateRegistry&) = delete;
  TemplateRegistry& operator=(const TemplateRegistry&) = delete;

  // The agent's set; created empty (next tid 24) when the aid is absent.
  AgentTemplates& get_agent_templates(uint32_t aid);

  // The agent's set, or null; never creates.
  AgentTemplates* find_agent_templates(uint32_t aid);
  const AgentTemplates* find_agent_templates(uint32_t aid) const;

  // Replaces the agent's whole set, next tid included, with `templates`; other agents stay.
  void install_agent_templates(uint32_t aid, AgentTemplates templates);

  size_t agent_count() const { return agents_.size(); }

 private:
  absl::flat_hash_map<uint32_t, std::unique_ptr<AgentTemplates>> agents_;
};

}  // namespace qv::registry
