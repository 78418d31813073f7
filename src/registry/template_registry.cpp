#include "registry/template_registry.h"

#include <atomic>
#include <utility>

namespace qv::registry {

uint64_t detail::next_registry_stamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::optional<uint32_t> AgentTemplates::find_tid(std::string_view signature) const {
  const auto it = tid_by_sig_.find(signature);
  if (it == tid_by_sig_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> AgentTemplates::find_tid(const HashedSignature& signature) const {
  const auto it = tid_by_sig_.find(signature);
  if (it == tid_by_sig_.end()) return std::nullopt;
  return it->second;
}

uint32_t AgentTemplates::add_template(std::string_view signature) {
  const uint32_t tid = next_tid_;
  if (next_tid_ != kLastTid) ++next_tid_;
  record_signature(tid, signature);
  return tid;
}

ValueList& AgentTemplates::last_values(uint32_t tid) {
  TidEntry& e = by_tid_[tid];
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
    if (const auto by_sig = tid_by_sig_.find(std::string_view(old->signature));
        by_sig != tid_by_sig_.end() && by_sig->second == tid) {
      tid_by_sig_.erase(by_sig);
    }
  }
  record_signature(tid, signature);
  set_last_values(tid, std::move(values));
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
  kept->resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) (*kept)[i].assign(values[i]);
  learn_template(tid, signature, std::move(*kept));
}

void AgentTemplates::record_signature(uint32_t tid, std::string_view signature) {
  tid_by_sig_.insert_or_assign(signature, tid);
  TidEntry& e = by_tid_[tid];
  if (!e.has_signature) {
    e.signature.assign(signature);
    e.has_signature = true;
  } else if (e.signature != signature) {
    e.signature.assign(signature);
    e.derived.reset();
  }
  restamp();
}

void AgentTemplates::forget_added_template(uint32_t tid) {
  if (const auto it = by_tid_.find(tid); it != by_tid_.end()) {
    if (it->second.has_signature) {
      if (const auto by_sig = tid_by_sig_.find(std::string_view(it->second.signature));
          by_sig != tid_by_sig_.end() && by_sig->second == tid) {
        tid_by_sig_.erase(by_sig);
      }
    }
    by_tid_.erase(it);
  }
  if (next_tid_ != kLastTid && next_tid_ == tid + 1) next_tid_ = tid;
  restamp();
}

void AgentTemplates::set_last_values(uint32_t tid, ValueList values) {
  TidEntry& e = by_tid_[tid];
  e.values = std::move(values);
  e.has_values = true;
  restamp();
}

void AgentTemplates::drop_last_values(uint32_t tid) {
  if (const auto it = by_tid_.find(tid); it != by_tid_.end()) {
    it->second.has_values = false;
    ValueList().swap(it->second.values);
    erase_if_empty(it);
  }
  restamp();
}

void AgentTemplates::erase_if_empty(ByTid::iterator it) {
  const TidEntry& e = it->second;
  if (!e.has_signature && !e.has_values && e.derived == nullptr) by_tid_.erase(it);
}

AgentTemplates::TidEntry* AgentTemplates::find_entry(uint32_t tid) {
  const auto it = by_tid_.find(tid);
  return it == by_tid_.end() ? nullptr : &it->second;
}

const AgentTemplates::TidEntry* AgentTemplates::find_entry(uint32_t tid) const {
  const auto it = by_tid_.find(tid);
  return it == by_tid_.end() ? nullptr : &it->second;
}

const SignatureDerived* AgentTemplates::find_derived(uint32_t tid) const {
  const TidEntry* e = find_entry(tid);
  return e == nullptr ? nullptr : e->derived.get();
}

void AgentTemplates::set_derived(uint32_t tid, std::unique_ptr<const SignatureDerived> derived) {
  const auto it = by_tid_.try_emplace(tid).first;
  it->second.derived = std::move(derived);
  erase_if_empty(it);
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
  for (const auto& [tid, e] : by_tid_) {
    if (e.has_signature) tids.push_back(tid);
  }
}

AgentTemplates::SigByTid AgentTemplates::sig_by_tid() const {
  SigByTid out;
  for (const auto& [tid, e] : by_tid_) {
    if (e.has_signature) out.emplace(tid, e.signature);
  }
  return out;
}

AgentTemplates::LastValsByTid AgentTemplates::last_vals_by_tid() const {
  LastValsByTid out;
  for (const auto& [tid, e] : by_tid_) {
    if (e.has_values) out.emplace(tid, e.values);
  }
  return out;
}

AgentTemplates& TemplateRegistry::get_agent_templates(uint32_t aid) {
  auto& slot = agents_[aid];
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
  slot->restamp();
}

}  // namespace qv::registry
