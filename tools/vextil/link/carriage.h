// The carriage of frames on a datagram link, and the refresh requests that travel back.
//
// A datagram carries one frame exactly as the wire format defines it, then its sequence number
// (2 bytes, big-endian), then, on a link with a key, a 16-byte tag over both (frame_tag.h):
//   frame | sequence | [tag]
// The sequence counts the frames of one agent and template within one run of the sender: 0 for
// the first frame of the template in the run, then 1, 2, ... 65535, 1, 2, ... (0 never again),
// so that a collector sees a frame lost, repeated or late, and a sender that started again.
//
// A refresh request asks the sender for a template's next reading as a FULL frame:
//   0x76 0x52 ("vR") | aid (4 bytes) | tid (1 byte) | nonce (8 bytes) | [tag]
// all big-endian; the nonce grows with every request a collector sends (its clock in
// microseconds), so that a sender can refuse a request it has already answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vextil::link {

constexpr size_t kSequenceSize = 2;

// The sequence number after s: 0 and 65535 are followed by 1.
constexpr uint16_t next_sequence(uint16_t s) { return s == 65535 ? 1 : static_cast<uint16_t>(s + 1); }

// Steps from `from` to `to` along the sequence (to != 0): 0 for the same number, 1 for the
// next, up to 65534.
uint32_t sequence_steps(uint16_t from, uint16_t to);

// Appends the sequence number to a datagram that holds its frame.
void append_sequence(std::string& datagram, uint16_t sequence);

struct Carried {
  std::string_view frame;
  uint16_t sequence = 0;
};
// The frame and the sequence number of a datagram (its tag already taken off); nullopt for a
// datagram too short to hold both.
std::optional<Carried> split_datagram(std::string_view datagram);

// What the carriage needs of a frame's header (wire format, section 2): the source aid (the
// last address, 0 without one), the tid, the command in its plain form (a secure 64, 128 or
// 171 as 63, 127 or 170) and the 48-bit timestamp.
struct FrameHeader {
  uint32_t aid = 0;
  uint8_t tid = 0;
  uint8_t command = 0;
  uint64_t timestamp = 0;
  bool full() const { return command == 63; }
  bool data() const { return command == 63 || command == 127 || command == 170; }
};
// nullopt for a frame too short for its header and trailer.
std::optional<FrameHeader> read_frame_header(std::string_view frame);

// Numbers the frames a sender sends, per agent and template, for one run.
class SequenceCounter {
 public:
  // The sequence number of the next frame of (aid, tid).
  uint16_t next(uint32_t aid, uint8_t tid);

 private:
  std::unordered_map<uint64_t, uint16_t> last_;
};

struct RefreshRequest {
  uint32_t aid = 0;
  uint8_t tid = 0;
  uint64_t nonce = 0;
};
constexpr size_t kRefreshSize = 15;

std::string encode_refresh(const RefreshRequest& request);
// nullopt for anything that is not exactly a refresh request (its tag already taken off).
std::optional<RefreshRequest> decode_refresh(std::string_view bytes);

}  // namespace vextil::link
