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
  const auto [it, inserted] = last_vals_by_tid_.try_emplace(tid);
  if (inserted) restamp();
  return it->second;
}

void AgentTemplates::learn_template(uint32_t tid, std::string_view signature, ValueList values) {
  // The tid's previous signature goes from tid_by_sig too: a receiver looks Templates up by tid
  // only, and a peer sending FULL frames of ever new signatures for one tid must not make the
  // set grow with them.
  if (const auto old = sig_by_tid_.find(tid); old != sig_by_tid_.end() && old->second != signature) {
    if (const auto by_sig = tid_by_sig_.find(std::string_view(old->second));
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
  const auto [it, inserted] = sig_by_tid_.try_emplace(tid, signature);
  if (!inserted && it->second != signature) {
    it->second.assign(signature);
    derived_by_tid_.erase(tid);
  }
  restamp();
}

void AgentTemplates::forget_added_template(uint32_t tid) {
  if (const auto sig = sig_by_tid_.find(tid); sig != sig_by_tid_.end()) {
    if (const auto by_sig = tid_by_sig_.find(std::string_view(sig->second));
        by_sig != tid_by_sig_.end() && by_sig->second == tid) {
      tid_by_sig_.erase(by_sig);
    }
    sig_by_tid_.erase(sig);
  }
  last_vals_by_tid_.erase(tid);
  derived_by_tid_.erase(tid);
  if (next_tid_ != kLastTid && next_tid_ == tid + 1) next_tid_ = tid;
  restamp();
}

void AgentTemplates::set_last_values(uint32_t tid, ValueList values) {
  last_vals_by_tid_.insert_or_assign(tid, std::move(values));
  restamp();
}

void AgentTemplates::drop_last_values(uint32_t tid) {
  last_vals_by_tid_.erase(tid);
  restamp();
}

const SignatureDerived* AgentTemplates::find_derived(uint32_t tid) const {
  const auto it = derived_by_tid_.find(tid);
  return it == derived_by_tid_.end() ? nullptr : it->second.get();
}

void AgentTemplates::set_derived(uint32_t tid, std::unique_ptr<const SignatureDerived> derived) {
  derived_by_tid_.insert_or_assign(tid, std::move(derived));
}

const std::string* AgentTemplates::find_signature(uint32_t tid) const {
  const auto it = sig_by_tid_.find(tid);
  return it == sig_by_tid_.end() ? nullptr : &it->second;
}

ValueList* AgentTemplates::find_last_values(uint32_t tid) {
  const auto it = last_vals_by_tid_.find(tid);
  return it == last_vals_by_tid_.end() ? nullptr : &it->second;
}

const ValueList* AgentTemplates::find_last_values(uint32_t tid) const {
  const auto it = last_vals_by_tid_.find(tid);
  return it == last_vals_by_tid_.end() ? nullptr : &it->second;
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
