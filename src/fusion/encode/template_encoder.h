// The template encoder: one decomposed line (signature and value slots) of one agent becomes a
// FULL, DIFF or HEART FusionBody against the sender's TemplateRegistry, whose Template and last
// values it creates and keeps current. No framing, no files, no lock: the caller holds the
// registry owner's lock for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fusion/encode/fusion_body.h"
#include "registry/template_registry.h"

namespace qv::fusion {

// Encodes one line of agent `aid` whose template signature is `signature` (compared by exact
// bytes) and whose value slots are `values`, slot 0 first. The agent's set and the Template are
// created when absent (a new agent hands out tid 24 first).
//
// The body:
//  - FULL (flags 4 | 2 when the stored values were replaced | 1 when the Template is new): when
//    the Template is new, when force_full is set, or when the slot count differs from the stored
//    one. A FULL whose values equal the stored ones (same count, same bytes) leaves them alone
//    and has flags 4 (5 on a new Template); every other FULL stores a copy of the values.
//  - HEART (flags 0): a known Template, not forced, no slot changed (or no slots at all).
//  - DIFF (flags 2): a known Template, not forced, some slots changed; the changed slots are
//    stored.
// Fails, leaving the stored values exactly as they were, when a changed slot has index 128 or
// more or its value is longer than 255 bytes; the caller may then force a FULL. A Template
// created by a failing call stays registered with its tid.
//
// The two forms run the same algorithm: values as views (for instance into a DecomposedLine),
// or as owned strings (for instance parsed from a request).
std::optional<FusionBody> encode_fusion_body(registry::TemplateRegistry& registry, uint32_t aid,
                                             bool force_full, std::string_view signature,
                                             std::span<const std::string_view> values);
std::optional<FusionBody> encode_fusion_body(registry::TemplateRegistry& registry, uint32_t aid,
                                             bool force_full, std::string_view signature,
                                             std::span<const std::string> values);

// As encode_fusion_body, writing the body into `body` so that a caller can reuse its buffer
// (left unspecified on failure). The second form takes the signature with its hash, for a caller
// that keeps it.
bool encode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, bool force_full,
                             std::string_view signature, std::span<const std::string_view> values,
                             FusionBody& body);
bool encode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, bool force_full,
                             const registry::HashedSignature& signature,
                             std::span<const std::string_view> values, FusionBody& body);

// Where the encoder found the Template of one signature of one agent, kept by a caller that
// encodes lines of that signature again and again (a Fact's shape), so that the next call can
// skip the three lookups. It is trusted only while it names the same registry and aid and the
// agent set's layout_stamp() is unchanged, which guarantees that the set, the tid and the list
// are still there and still the signature's.
struct TemplateHint {
  uint64_t registry_uid = 0;  // 0: empty
  uint32_t aid = 0;
  registry::AgentTemplates* agent = nullptr;
  uint64_t agent_stamp = 0;
  uint32_t tid = 0;
  registry::ValueList* last = nullptr;
};

// As above, taking the Template from the hint when it is still good, and leaving in it where
// the Template was found.
bool encode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, bool force_full,
                             const registry::HashedSignature& signature,
                             std::span<const std::string_view> values, FusionBody& body,
                             TemplateHint& hint);

}  // namespace qv::fusion
