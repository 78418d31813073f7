// FusionState: one host-held template-fusion state, a TemplateRegistry behind its own lock,
// shared by the sending (encode) and receiving (decode) calls made on it. States live in the
// process-wide fusion-state HandleTable, whose handles start at 1000000.
#pragma once

#include <mutex>
#include <utility>

#include "registry/handle_table.h"
#include "registry/template_registry.h"

namespace qv::registry {

class FusionState {
 public:
  FusionState() = default;
  FusionState(const FusionState&) = delete;
  FusionState& operator=(const FusionState&) = delete;

  // Runs fn(TemplateRegistry&) with the state's lock held and returns its result. Keep parsing
  // and copying out of fn: the lock serialises every call on this state. fn must not let a
  // reference into the registry escape.
  template <typename Fn>
  auto with_registry(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::forward<Fn>(fn)(registry_);
  }

 private:
  std::mutex mu_;
  TemplateRegistry registry_;
};

// The process-wide fusion-state table, created on first use and never destroyed.
HandleTable<FusionState>& fusion_state_table();

}  // namespace qv::registry
