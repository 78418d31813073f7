// ReadingsPlan: the result object of every HEART and DIFF frame of one Template, worked out
// once from the Template's aid, tid and signature. Keys, their order and the text between the
// values follow from those alone; per frame only the command, the timestamp and the value slots
// are written. The object is byte for byte the one the straightforward road builds (the line
// rebuilt, read by add_line_readings, "__packet_meta__" added); where that cannot be promised
// (a signature of another shape, a value that would move the line's split), the plan declines
// and the caller takes the straightforward road.
//
// Memory: one block of memory_size() bytes holds the plan: 32 bytes, 6 per step (one per
// sensor piece and 3 more) and the literal text, at most 6 bytes per signature byte plus 50 per
// slot and 200 more, so under 19 KiB within the limits below. Signatures beyond them, and those
// of another shape, get a plan of 32 bytes that declines every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "registry/template_registry.h"

namespace qv::fusion {

class ReadingsPlan final : public registry::SignatureDerived {
 public:
  static constexpr size_t kMaxSignature = 2048;
  static constexpr size_t kMaxSlots = 128;

  // The plan for the frames of aid and tid, whose lines are rebuilt from `signature` with
  // `slot_count` values. The planned shape:
  //   head ".{TS}|" followed by pieces, each closed by "|", where
  //   - head holds no "|", "@" or 0x01, and the signature's first "{TS}" is the one after it;
  //   - a piece is "#" text, "&" text, id ">" 0x01 ":" 0x01 (id without ">" and 0x01), or a
  //     text without 0x01 that is not a sensor reading (line_to_json skips it);
  //   - after the first "@" only the message text up to the next "@" or "|" counts; it holds
  //     no 0x01;
  //   - no ";" anywhere, exactly slot_count 0x01 bytes, valid UTF-8.
  // Every line that the fact compression writes has a signature of this shape. For any other
  // signature the plan declines every frame (planned() is false).
  static std::unique_ptr<const ReadingsPlan> make(uint32_t aid, uint32_t tid,
                                                  std::string_view signature, size_t slot_count);

  bool planned() const { return op_count_ != 0; }
  size_t slot_count() const { return slot_count_; }

  // The fields of a frame (its CRC-16 matched) that the object shows.
  struct Frame {
    uint8_t command;
    uint8_t base_command;
    bool secure;
    uint32_t source_aid;
    uint32_t tid;
    uint64_t timestamp;
    std::string_view token;  // the 8 characters that stand for "{TS}"
  };

  // Writes into out (replacing its content) the result object of a frame of this Template
  // whose last values are now `values`. Returns false, out unspecified, when the plan is not
  // planned, the frame names another aid or tid than the plan's, values has not slot_count
  // entries, or a value holds a byte the plan does not
  // provide for: ";", "@", "|" or a byte from 0x80 up in any slot, a byte that JSON escapes in
  // a status-and-unit slot, ":" in a value slot. The caller then takes the straightforward road.
  bool write_object(const Frame& frame, const registry::ValueList& values, std::string& out) const;

  // The bytes of the plan's block.
  size_t memory_size() const { return block_size_; }

  ~ReadingsPlan() override = default;
  // The block is larger than the object: it is given back whole, without a size.
  static void operator delete(void* block) { ::operator delete(block); }

 private:
  enum class Step : uint8_t {
    kCheck,      // a slot after the message: only checked
    kTimestamp,  // the timestamp's digits ("timestamp_raw" and "t_raw")
    kToken,      // the token's 8 characters
    // One sensor piece: its status (slot text before the first "."), unit (after it) and value
    // (the next slot read as a number scaled by 10000), with the keys between them.
    kSensor,
  };
  struct Op {
    uint16_t text_end;  // the literal text[end of the previous op, text_end) comes first
    uint8_t slot;
    Step step;
    uint8_t unit_key;   // kSensor: the literal before the unit, then before the value,
    uint8_t value_key;  // which follow text_end in the text
  };
  class Builder;

  ReadingsPlan() = default;
  // The plan of a signature of the planned shape, or null.
  static std::unique_ptr<const ReadingsPlan> make_planned(uint32_t aid, uint32_t tid,
                                                          std::string_view signature,
                                                          size_t slot_count);
  const Op* ops() const { return reinterpret_cast<const Op*>(this + 1); }
  const char* text() const { return reinterpret_cast<const char*>(ops() + op_count_); }

  // The ops and then the text (with spare bytes after it) follow the object in its block.
  // Counts and sizes are bounded by kMaxSignature and kMaxSlots.
  uint32_t aid_ = 0;
  uint32_t tid_ = 0;
  uint32_t block_size_ = 0;
  uint16_t op_count_ = 0;
  uint16_t text_size_ = 0;
  uint16_t slot_count_ = 0;
  uint16_t sensor_count_ = 0;
};

}  // namespace qv::fusion
