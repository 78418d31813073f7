// The binary records the tool exchanges with the library's batch sending call: the Fact of one
// reading, the PipelineBatchInput around many of them and the PipelineBatchOutput that comes
// back. Integers are unsigned big-endian; strings are a 4-byte length and their bytes, and
// FF FF FF FF stands for an absent optional string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reading.h"

namespace vextil {

// Appends the Fact record of r.
void append_fact(std::string& out, const Reading& r);

// An upper bound of the frame the batch call can produce for r (FULL: 16 bytes of framing,
// the decimal aid, ";" and the compact line), given the longest unit and status codes.
size_t frame_size_bound(const Reading& r, size_t longest_unit_code, size_t longest_status_code);

// PipelineBatchInput: compressor handle, context id, item count, registry root, then items.
class BatchInput {
 public:
  BatchInput(uint64_t compressor, uint64_t context, std::string_view registry_root);

  void clear();  // drops the items, keeps the head
  void add(uint32_t aid, bool force_full, const Reading& r);
  uint32_t count() const { return count_; }
  const std::string& bytes();  // the record, with the item count filled in

 private:
  std::string bytes_;
  size_t head_size_ = 0;
  uint32_t count_ = 0;
};

// The frames of a PipelineBatchOutput, as views into it; an empty view is an item that
// produced no frame. false when the record is malformed.
bool read_batch_output(std::string_view out, std::vector<std::string_view>& frames);

}  // namespace vextil
