// Decomposition of a compact text line into timestamp token, template signature and value slots.
//   line      := [agent ";"] header "|" pieces        (everything up to the first ";" is skipped)
//   header    := head "." token                       (split at the header's last ".")
//   piece     := sensor ">" slot1 ":" slot2           (first ">", then the last ":" after it)
//              | constant                             (anything else; empty pieces are skipped)
// The signature is head ".{TS}|" followed, per piece, by sensor ">\x01:\x01|" or constant "|".
// Token and slots are views into the line; nothing is escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/inlined_vector.h"

namespace qv::compress {

inline constexpr char kSlotMark = '\x01';
inline constexpr std::string_view kTimestampMark = "{TS}";

// Up to 16 slots live inline; more spill to the heap.
using SlotViews = absl::InlinedVector<std::string_view, 16>;

// One decomposition. Reuse an instance across calls to keep the signature's capacity: then a
// line with at most 16 slots decomposes without touching the heap.
struct DecomposedLine {
  std::string_view token;
  std::string signature;
  SlotViews slots;
};

// Fails (returns false) only when there is no "|" after the agent prefix or the header has no ".".
bool decompose_compact_text(std::string_view text, DecomposedLine& out);

// A per-thread DecomposedLine whose buffers are reused from call to call. The views it holds
// stay valid until the next decomposition into it on the same thread.
DecomposedLine& thread_scratch_line();

// The DecomposedLine record handed to hosts (big-endian u32 T, S, V, the token, the signature,
// then per slot u32 L and L bytes). Fails for input that is not UTF-8, that does not decompose,
// or whose lengths do not fit in 32 bits.
std::optional<std::string> decomposed_line_bytes(std::string_view text);

}  // namespace qv::compress
