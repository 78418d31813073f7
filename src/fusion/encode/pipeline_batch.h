// The batch sending call: many Facts to many frames in one call, against one registry context.
//   input  := u64 compressor handle | u64 ctx_id | u32 N | u32 R | R bytes root | N items
//   item   := u32 aid | u8 force | u32 L | L bytes Fact          (bytes after item N ignored)
//   output := u32 N | per processed item: u32 length | frame     (length 0: no frame)
// Integers are big-endian. A FULL frame's body is the decimal aid, ";" and the compressed line.
// The registry context's lock is held for the whole item loop. With a registry root, the file
// of every agent that at least one item changed (a new Template or new last values) is
// rewritten once, after the loop, from the Templates as the loop left them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::fusion {

// The output record, in a buffer of the calling thread that stays valid until the thread's
// next batch call (or release_pipeline_batch_buffers); nullopt for a whole-call failure: input
// shorter than 24 bytes or than its root, an unknown compressor handle, or an entry too long
// for its 32-bit length.
std::optional<std::string_view> pipeline_batch(std::string_view input);

// Lets the calling thread's output buffer go (after an unusually large batch).
void release_pipeline_batch_buffers();

// As above, copying the record into out (replacing its content); false for a whole-call
// failure.
bool pipeline_batch(std::string_view input, std::string& out);

// The same call along the straightforward road (compress each Fact, decompose its line), the
// reference that pipeline_batch must equal byte for byte, registry effects included.
bool pipeline_batch_reference(std::string_view input, std::string& out);

}  // namespace qv::fusion
