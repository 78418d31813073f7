// The template decoder: reads a received PacketFrame into its fields, learns the Template of a
// FULL line into the receiver's TemplateRegistry, and rebuilds the line of a HEART or DIFF body
// from the Template's signature, the timestamp token and the last values (which a DIFF updates
// first). Works on bytes and a registry only: no lock, no file, no JSON. The caller holds the
// registry owner's lock across every call that takes a registry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/line_decomposer.h"
#include "registry/template_registry.h"

namespace qv::fusion {

// The fields of one received frame. All but `body` are copied out of it; `body` is a view into
// the frame bytes and is valid as long as they are.
struct ReceivedFrame {
  uint8_t command = 0;        // as received
  uint8_t base_command = 0;   // 64, 128, 171 become 63, 127, 170; other values stay
  bool secure = false;        // command is 64, 128 or 171
  uint8_t address_count = 0;  // r
  uint32_t source_aid = 0;    // the last address, 0 when r is 0
  uint8_t tid = 0;
  std::array<uint8_t, 6> timestamp_bytes{};
  uint64_t timestamp = 0;     // the 6 bytes big-endian
  std::string token;          // the 6 bytes as 8 characters of unpadded URL-safe Base64
  std::string_view body;      // between the timestamp and the CRC-8 byte; may be empty
  bool crc16_ok = false;      // the trailer matches the CRC-16 of every byte before it
};

enum class FrameReadStatus : uint8_t {
  kOk,
  kTooShort,          // fewer than 5 bytes
  kIncompleteHeader,  // fewer than 4r + 12 bytes, r being byte 1
};

// `frame` is meaningful only when status is kOk.
struct FrameRead {
  FrameReadStatus status = FrameReadStatus::kTooShort;
  ReceivedFrame frame;
};

// Splits a frame. A CRC-16 mismatch is reported in crc16_ok, not as a failure; the CRC-8 byte is
// not checked and the command is not judged.
FrameRead read_packet_frame(std::string_view frame);

// The line text of a FULL body: the body when it is valid UTF-8, otherwise the empty text
// (which learns nothing).
std::string_view full_body_text(std::string_view body);

// Learns the Template of a FULL line received for (aid, tid): the line is decomposed (an agent
// prefix up to the first ";" is skipped), the agent's set is created when absent (next tid 24),
// the signature is recorded under tid in both directions, the slots become the tid's last
// values, and the agent's next tid is raised past tid. Returns false, registry unchanged, when
// the text does not decompose.
bool learn_full_line(registry::TemplateRegistry& registry, uint32_t aid, uint32_t tid,
                     std::string_view text);

// The registry step of learn_full_line alone, for callers that decompose before taking the
// registry owner's lock.
void learn_decomposed_line(registry::TemplateRegistry& registry, uint32_t aid, uint32_t tid,
                           const compress::DecomposedLine& line);

// Rebuilds the line of a HEART (command 127) or DIFF (command 170) body for (aid, tid), with
// `token` in place of the signature's "{TS}". Fails when the agent, the tid's signature or its
// last-values list is missing, for any other command, and for a DIFF body that cannot be read.
//
// DIFF body: the first min(16, ceil(count / 8)) bytes are the ChangeMask (count = the number of
// last values); for each set bit below count, in ascending order, one length byte and the value.
// Mask bits at count and above are ignored, slots 128 and up keep their values, and bytes after
// the last value are ignored. A body shorter than its mask or a value that runs past the end
// fails and changes nothing; a readable body replaces the changed slots' last values.
//
// Rebuild: one pass over the signature; its first "{TS}" becomes the token and each 0x01 byte
// becomes the next value in slot order; inserted bytes are never searched again. 0x01 bytes left
// after the last value stay. Fails (keeping the values a DIFF stored) when the signature has no
// "{TS}" or fewer 0x01 bytes than values.
std::optional<std::string> decode_fusion_body(registry::TemplateRegistry& registry, uint32_t aid,
                                              uint8_t command, uint32_t tid,
                                              std::string_view token, std::string_view body);

// The Template a HEART or DIFF body was applied to: pointers into the registry, valid while the
// caller holds the registry owner's lock and inserts nothing. A tid that has data derived from
// its signature has a signature; the signature is then not looked up (null here) unless asked.
struct AppliedTemplate {
  registry::AgentTemplates* agent;
  const registry::SignatureDerived* derived;
  const std::string* signature;
  const registry::ValueList* values;
};

// The first half of decode_fusion_body: finds the Template and applies the body (DIFF) to its
// last values. Fails as decode_fusion_body does, except for the rebuild's own failures.
std::optional<AppliedTemplate> apply_fusion_body(registry::TemplateRegistry& registry,
                                                 uint32_t aid, uint8_t command, uint32_t tid,
                                                 std::string_view body,
                                                 bool need_signature = true);

// The second half: the line rebuilt from the signature, the token and the values, into `out`
// (replacing its content). False when the signature has no "{TS}" or fewer 0x01 bytes than
// values.
bool rebuild_line(std::string_view signature, std::string_view token,
                  const registry::ValueList& values, std::string& out);

// As decode_fusion_body, writing the line into `out` (replacing its content; unspecified on
// failure) so that a caller can reuse one buffer.
bool decode_fusion_body_into(registry::TemplateRegistry& registry, uint32_t aid, uint8_t command,
                             uint32_t tid, std::string_view token, std::string_view body,
                             std::string& out);

}  // namespace qv::fusion
