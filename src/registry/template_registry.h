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
#include "compress/signature_hash.h"

namespace qv::registry {

// The tid that an agent created by get_agent_templates hands out first.
inline constexpr uint32_t kFirstAgentTid = 24;
// The tid counter stops here: every later new signature shares this tid.
inline constexpr uint32_t kLastTid = 4294967295u;

using compress::HashedSignature;

// Transparent hashing of signatures: a lookup by std::string_view never copies the key. (This
// Abseil build has its own string_view type, so its built-in transparent hash does not apply.)
struct SignatureHash {
  using is_transparent = void;
  size_t operator()(const HashedSignature& s) const { return s.hash; }
  size_t operator()(std::string_view s) const { return compress::signature_hash(s); }
};
struct SignatureEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(std::string_view a, const HashedSignature& b) const { return a == b.bytes; }
  bool operator()(const HashedSignature& a, std::string_view b) const { return a.bytes == b; }
};

// One Template's last values, one entry per value slot, slot 0 first.
using ValueList = std::vector<std::string>;

namespace detail {
// A process-wide sequence (1, 2, ...): every value is handed out once.
uint64_t next_registry_stamp();
}  // namespace detail

// What a user of the registry works out from one tid's signature alone and keeps beside the
// Template (the receiving side keeps its readings plan here). Immutable once made; dropped
// when another signature is recorded under the tid.
class SignatureDerived {
 public:
  virtual ~SignatureDerived() = default;
};

// One agent's Templates. A Template is the record (tid, signature, last values) that one tid's
// entries form across the three maps (tid_by_sig, sig_by_tid, last_vals_by_tid). Signatures and
// values are opaque byte strings, compared by exact bytes; the set owns copies of all of them.
// Inside, sig_by_tid and last_vals_by_tid are one table by tid (with the derived data), and
// the first tid's entry sits in the set itself, its signature standing for its own tid_by_sig
// entry while that entry is the one it would hold: an agent of one Template allocates no table
// (the tables are made when a second tid or signature comes).
//
// Invariants kept by the operations:
//  - after add_template / record_signature / learn_template for (tid, sig), tid_by_sig()[sig]
//    is tid and sig_by_tid()[tid] is sig;
//  - tid_by_sig() may hold several signatures for one tid (an older signature keeps finding the
//    tid after add_template or record_signature gave it another one); sig_by_tid() holds only
//    the latest. learn_template (a received FULL line) replaces the tid's signature in both, so
//    a receiver keeps one signature per tid whatever its peer sends;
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
  std::optional<uint32_t> find_tid(const HashedSignature& signature) const;

  // Records a signature known to be absent under next_tid() and returns that tid. next_tid()
  // advances by one, except that it stays at kLastTid once there. Creates no last-values list.
  uint32_t add_template(std::string_view signature);

  // The tid's last values, writable; an empty list is created when the tid has none. The
  // reference stays valid until the next call that inserts into this set.
  ValueList& last_values(uint32_t tid);

  // A FULL line of the peer was received for tid: records the signature in both directions
  // (dropping the tid's previous signature from tid_by_sig when it still pointed there),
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

  // Undoes the add_template that just gave signature the tid (the last one handed out): the
  // Template goes from every map and next_tid() goes back to tid. For a sender whose Template
  // can never be framed (a tid above 255), so that such shapes are not kept.
  void forget_added_template(uint32_t tid);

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

  // Changes whenever an entry of the three maps is added, removed or replaced, and when the set
  // is installed whole; never when only the values inside a list change. It never takes a value
  // it (or any other set) took before. While it is unchanged, a tid found for a signature and a
  // pointer to a tid's list stay what they were.
  uint64_t layout_stamp() const { return stamp_; }

  // The tids that have a signature, appended to `tids` in no particular order (for saving).
  void signature_tids(std::vector<uint32_t>& tids) const;

  // The maps, for checks and tests, built as copies, in no particular order.
  TidBySig tid_by_sig() const;
  SigByTid sig_by_tid() const;
  LastValsByTid last_vals_by_tid() const;

 private:
  // What one tid holds besides its entries in tid_by_sig_. An entry exists while the tid has a
  // signature or a list (or derived data, which needs a signature).
  struct TidEntry {
    std::string signature;
    ValueList values;
    std::unique_ptr<const SignatureDerived> derived;
    bool has_signature = false;
    bool has_values = false;
  };
  using ByTid = absl::flat_hash_map<uint32_t, TidEntry>;

  TidEntry* find_entry(uint32_t tid);
  const TidEntry* find_entry(uint32_t tid) const;
  TidEntry& entry(uint32_t tid);  // created empty when absent
  // Removes the tid's entry, or only when it holds nothing any more.
  void erase_entry(uint32_t tid);
  void erase_entry_if_empty(uint32_t tid);

  // tid_by_sig as a whole is the inline entry's signature (when first_indexed_) and the table.
  // No signature is in both.
  void index_signature(uint32_t tid, std::string_view signature);    // insert or assign
  void unindex_signature(uint32_t tid, std::string_view signature);  // only if it finds tid

  TidEntry first_;  // the inline entry, of tid first_tid_ when first_used_
  uint32_t first_tid_ = 0;
  bool first_used_ = false;
  bool first_indexed_ = false;  // tid_by_sig maps first_.signature to first_tid_
  // The tables of every other signature and tid, made when the first of them comes.
  struct Tables {
    TidBySig tid_by_sig;
    ByTid by_tid;
  };
  std::unique_ptr<Tables> more_;
  Tables& more();
  // Calls fn(tid, entry) for every entry: the inline one, then the table's.
  template <typename Fn>
  void for_each_entry(Fn&& fn) const {
    if (first_used_) fn(first_tid_, first_);
    if (!more_) return;
    for (const auto& [tid, e] : more_->by_tid) fn(tid, e);
  }
  uint32_t next_tid_;
  uint64_t stamp_ = detail::next_registry_stamp();

  void restamp() { stamp_ = detail::next_registry_stamp(); }
  friend class TemplateRegistry;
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

  // Distinct for every registry of the process, so that a caller that kept a pointer to one
  // of its agent sets can tell, without following the pointer, whether it is this registry's.
  uint64_t uid() const { return uid_; }

 private:
  absl::flat_hash_map<uint32_t, std::unique_ptr<AgentTemplates>> agents_;
  const uint64_t uid_ = detail::next_registry_stamp();
};

}  // namespace qv::registry
