/*
 * Looks up and updates each agent's Templates, keeping one tid's record inline and moving the
 * others to tables that are created on demand. Lookups try the inline record first and then the
 * tables, so both places must agree on which one holds a tid or a signature. Learning or adding a
 * Template goes through record_signature, which fills the tid's record and then hands the
 * signature to index_signature. Changes to the signature or list layout end with a new stamp, so a
 * cached lookup can be checked by comparing stamps.
 */
#include "registry/template_registry.h"

#include <atomic>
#include <utility>

namespace qv::registry {

uint64_t detail::next_registry_stamp() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough because only the uniqueness of the number matters; it publishes no
  // other data.
  return next.fetch_add(1, std::memory_order_relaxed);
}

AgentTemplates::Tables& AgentTemplates::more() {
  if (!more_) more_ = std::make_unique<Tables>();
  return *more_;
}

std::optional<uint32_t> AgentTemplates::find_tid(std::string_view signature) const {
  if (first_indexed_ && first_.signature == signature) return first_tid_;
  if (!more_) return std::nullopt;
  const auto it = more_->tid_by_sig.find(signature);
  if (it == more_->tid_by_sig.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> AgentTemplates::find_tid(const HashedSignature& signature) const {
  if (first_indexed_ && first_.signature == signature.bytes) return first_tid_;
  if (!more_) return std::nullopt;
  // The table uses the hash carried in the argument, so the signature bytes are not hashed again
  // here.
  const auto it = more_->tid_by_sig.find(signature);
  if (it == more_->tid_by_sig.end()) return std::nullopt;
  return it->second;
}

// First takes the signature out of the place that holds it, then enters it in one place only. If
// tid 24 is inline with signature A and A is indexed for tid 30, the flag is cleared and the table
// gets A -> 30, while the record of 24 still holds A as its latest signature.
void AgentTemplates::index_signature(uint32_t tid, std::string_view signature) {
  if (first_indexed_ && first_.signature == signature) {
    first_indexed_ = false;
  } else if (more_) {
    if (const auto it = more_->tid_by_sig.find(signature); it != more_->tid_by_sig.end()) {
      more_->tid_by_sig.erase(it);
    }
  }
  if (first_used_ && first_tid_ == tid && first_.has_signature && first_.signature == signature &&
      !first_indexed_) {
    first_indexed_ = true;
  } else {
    more().tid_by_sig.insert_or_assign(signature, tid);
  }
}

// A signature that has since passed to another tid keeps its mapping, so removing an old owner
// cannot break the new one.
void AgentTemplates::unindex_signature(uint32_t tid, std::string_view signature) {
  if (first_indexed_ && first_.signature == signature) {
    if (first_tid_ == tid) first_indexed_ = false;
    return;
  }
  if (!more_) return;
  if (const auto it = more_->tid_by_sig.find(signature);
      it != more_->tid_by_sig.end() && it->second == tid) {
    more_->tid_by_sig.erase(it);
  }
}

uint32_t AgentTemplates::add_template(std::string_view signature) {
  const uint32_t tid = next_tid_;
  // Stopping at kLastTid keeps the counter from wrapping to 0 and reusing low tids.
  if (next_tid_ != kLastTid) ++next_tid_;
  record_signature(tid, signature);
  return tid;
}

ValueList& AgentTemplates::last_values(uint32_t tid) {
  TidEntry& e = entry(tid);
  if (!e.has_values) {
    e.has_values = true;
    restamp();
  }
  return e.values;
}

void AgentTemplates::learn_template(uint32_t tid, std::string_view signature, ValueList values) {
  // The tid's previous signature goes from tid_by_sig too: a receiver looks Templates up by tid
  // only, and a peer sending FULL frames of ever new signatures for one tid must not make the
  // set grow with them.
  if (const TidEntry* old = find_entry(tid);
      old != nullptr && old->has_signature && old->signature != signature) {
    // Must run before record_signature: with the inline flag cleared here, that call does not move
    // the old signature into the table.
    unindex_signature(tid, old->signature);
  }
  record_signature(tid, signature);
  set_last_values(tid, std::move(values));
  // Handled apart because tid + 1 would wrap to 0. Otherwise, with the counter at 24, learning tid
  // 30 raises it to 31 and learning tid 10 leaves it at 24.
  if (tid == kLastTid) {
    next_tid_ = kLastTid;
  } else if (next_tid_ < tid + 1) {
    next_tid_ = tid + 1;
  }
}

void AgentTemplates::learn_template(uint32_t tid, std::string_view signature,
                                    std::span<const std::string_view> values) {
  ValueList* kept = find_last_values(tid);
  if (kept == nullptr) {
    learn_template(tid, signature, ValueList(values.begin(), values.end()));
    return;
  }
  // The strings are overwritten in place to reuse their capacity, so the given views must not
  // point into this same list. The list is then moved out and set_last_values moves it back.
  kept->resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) (*kept)[i].assign(values[i]);
  learn_template(tid, signature, std::move(*kept));
}

void AgentTemplates::record_signature(uint32_t tid, std::string_view signature) {
  TidEntry& e = entry(tid);
  if (!e.has_signature) {
    e.signature.assign(signature);
    e.has_signature = true;
  } else if (e.signature != signature) {
    // The inline entry's older signature keeps finding the tid: it moves to the table.
    if (&e == &first_ && first_indexed_) {
      // Must come before the assignment below, which overwrites the only copy of the old key. If
      // tid 24 goes from A to B, the table receives A -> 24 and B takes the inline place.
      first_indexed_ = false;
      more().tid_by_sig.insert_or_assign(std::string_view(first_.signature), tid);
    }
    e.signature.assign(signature);
    e.derived.reset();
  }
  // Needed even when the bytes are unchanged, since another tid may have taken the signature over
  // in the meantime.
  index_signature(tid, signature);
  restamp();
}

void AgentTemplates::forget_added_template(uint32_t tid) {
  if (const TidEntry* e = find_entry(tid); e != nullptr) {
    // Comes before the erase because it reads the signature from the record that the erase
    // destroys.
    if (e->has_signature) unindex_signature(tid, e->signature);
    erase_entry(tid);
  }
  // Steps back only if no later tid was handed out: after adding 300 the counter is 301 and
  // returns to 300, but a counter at 302 stays.
  if (next_tid_ != kLastTid && next_tid_ == tid + 1) next_tid_ = tid;
  restamp();
}

void AgentTemplates::set_last_values(uint32_t tid, ValueList values) {
  TidEntry& e = entry(tid);
  e.values = std::move(values);
  e.has_values = true;
  restamp();
}

void AgentTemplates::drop_last_values(uint32_t tid) {
  if (TidEntry* e = find_entry(tid); e != nullptr) {
    e->has_values = false;
    // Swapping with an empty list frees the memory, which clear() would keep.
    ValueList().swap(e->values);
    erase_entry_if_empty(tid);
  }
  restamp();
}

AgentTemplates::TidEntry* AgentTemplates::find_entry(uint32_t tid) {
  if (first_used_ && first_tid_ == tid) return &first_;
  if (!more_) return nullptr;
  const auto it = more_->by_tid.find(tid);
  return it == more_->by_tid.end() ? nullptr : &it->second;
}

const AgentTemplates::TidEntry* AgentTemplates::find_entry(uint32_t tid) const {
  if (first_used_ && first_tid_ == tid) return &first_;
  if (!more_) return nullptr;
  const auto it = more_->by_tid.find(tid);
  return it == more_->by_tid.end() ? nullptr : &it->second;
}

// An existing record is looked for first, so a tid never gets a second one. An inline place freed
// by erase_entry goes to the next new tid. Inserting into the table can move its records, which
// invalidates pointers to them.
AgentTemplates::TidEntry& AgentTemplates::entry(uint32_t tid) {
  if (TidEntry* e = find_entry(tid); e != nullptr) return *e;
  if (!first_used_) {
    first_used_ = true;
    first_tid_ = tid;
    return first_;
  }
  return more().by_tid[tid];
}

// Leaves signatures in the table alone, so a caller that drops a Template must unindex its
// signature first.
void AgentTemplates::erase_entry(uint32_t tid) {
  if (first_used_ && first_tid_ == tid) {
    first_ = TidEntry();
    first_used_ = false;
    first_indexed_ = false;
  } else if (more_) {
    more_->by_tid.erase(tid);
  }
}

void AgentTemplates::erase_entry_if_empty(uint32_t tid) {
  const TidEntry* e = find_entry(tid);
  if (e != nullptr && !e->has_signature && !e->has_values && e->derived == nullptr) {
    erase_entry(tid);
  }
}

const SignatureDerived* AgentTemplates::find_derived(uint32_t tid) const {
  const TidEntry* e = find_entry(tid);
  return e == nullptr ? nullptr : e->derived.get();
}

void AgentTemplates::set_derived(uint32_t tid, std::unique_ptr<const SignatureDerived> derived) {
  entry(tid).derived = std::move(derived);
  // Passing null for a tid that holds nothing else leaves no empty record behind.
  erase_entry_if_empty(tid);
}

const std::string* AgentTemplates::find_signature(uint32_t tid) const {
  const TidEntry* e = find_entry(tid);
  return e != nullptr && e->has_signature ? &e->signature : nullptr;
}

ValueList* AgentTemplates::find_last_values(uint32_t tid) {
  TidEntry* e = find_entry(tid);
  return e != nullptr && e->has_values ? &e->values : nullptr;
}

const ValueList* AgentTemplates::find_last_values(uint32_t tid) const {
  const TidEntry* e = find_entry(tid);
  return e != nullptr && e->has_values ? &e->values : nullptr;
}

void AgentTemplates::signature_tids(std::vector<uint32_t>& tids) const {
  for_each_entry([&](uint32_t tid, const TidEntry& e) {
    if (e.has_signature) tids.push_back(tid);
  });
}

AgentTemplates::TidBySig AgentTemplates::tid_by_sig() const {
  TidBySig out;
  if (more_) out = more_->tid_by_sig;
  if (first_indexed_) out.emplace(first_.signature, first_tid_);
  return out;
}

AgentTemplates::SigByTid AgentTemplates::sig_by_tid() const {
  SigByTid out;
  for_each_entry([&](uint32_t tid, const TidEntry& e) {
    if (e.has_signature) out.emplace(tid, e.signature);
  });
  return out;
}

AgentTemplates::LastValsByTid AgentTemplates::last_vals_by_tid() const {
  LastValsByTid out;
  for_each_entry([&](uint32_t tid, const TidEntry& e) {
    if (e.has_values) out.emplace(tid, e.values);
  });
  return out;
}

AgentTemplates& TemplateRegistry::get_agent_templates(uint32_t aid) {
  auto& slot = agents_[aid];
  // The map holds pointers, so a set keeps its address when the map grows.
  if (!slot) slot = std::make_unique<AgentTemplates>();
  return *slot;
}

AgentTemplates* TemplateRegistry::find_agent_templates(uint32_t aid) {
  const auto it = agents_.find(aid);
  return it == agents_.end() ? nullptr : it->second.get();
}

const AgentTemplates* TemplateRegistry::find_agent_templates(uint32_t aid) const {
  const auto it = agents_.find(aid);
  return it == agents_.end() ? nullptr : it->second.get();
}

void TemplateRegistry::install_agent_templates(uint32_t aid, AgentTemplates templates) {
  auto& slot = agents_[aid];
  if (slot) {
    *slot = std::move(templates);
  } else {
    slot = std::make_unique<AgentTemplates>(std::move(templates));
  }
  // The move brought along the stamp of the source set, so a new one is drawn to mark the
  // replacement.
  slot->restamp();
}

}  // namespace qv::registry
