#include "registry/fusion_state.h"

namespace qv::registry {

HandleTable<FusionState>& fusion_state_table() {
  // Never destroyed: calls may still run on other threads while the process exits.
  static auto* table = new HandleTable<FusionState>(kFirstFusionStateHandle);
  return *table;
}

}  // namespace qv::registry
