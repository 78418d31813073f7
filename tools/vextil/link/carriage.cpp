/*
 * Converts between frames and the datagrams that carry them. A sender numbers a frame with
 * SequenceCounter and appends the number; split_datagram takes it off again. read_frame_header
 * finds its fields by length alone and does not check the trailer. Multi-byte numbers go through
 * read_be and append_be, which keeps them big-endian on any machine.
 */
#include "carriage.h"

namespace vextil::link {
namespace {

constexpr unsigned char kRefreshMagic[2] = {0x76, 0x52};

uint64_t read_be(std::string_view bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void append_be(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

std::optional<FrameHeader> read_frame_header(std::string_view frame) {
  if (frame.size() < 5) return std::nullopt;
  const size_t r = static_cast<unsigned char>(frame[1]);
  // The second byte counts 4-byte addresses; the 12 are command, count, tid, 6 bytes of timestamp
  // and 3 bytes after it. With r = 1 the tid is at 6, the timestamp at 7 and the least size is 16.
  if (frame.size() < 4 * r + 12) return std::nullopt;
  FrameHeader h;
  const auto command = static_cast<unsigned char>(frame[0]);
  h.command = command == 64 || command == 128 || command == 171 ? command - 1 : command;
  if (r > 0) h.aid = static_cast<uint32_t>(read_be(frame, 2 + 4 * (r - 1), 4));
  h.tid = static_cast<uint8_t>(frame[2 + 4 * r]);
  h.timestamp = read_be(frame, 3 + 4 * r, 6);
  return h;
}

uint32_t sequence_steps(uint16_t from, uint16_t to) {
  if (from == 0) return to;
  // The cycle 1 to 65535 has 65535 numbers. Adding that before subtracting keeps the unsigned
  // value from wrapping: from 65535 to 1 is 1 step, from 5 to 3 is 65533.
  return (static_cast<uint32_t>(to) + 65535 - from) % 65535;
}

void append_sequence(std::string& datagram, uint16_t sequence) {
  append_be(datagram, sequence, kSequenceSize);
}

std::optional<Carried> split_datagram(std::string_view datagram) {
  if (datagram.size() <= kSequenceSize) return std::nullopt;
  const size_t frame = datagram.size() - kSequenceSize;
  return Carried{datagram.substr(0, frame),
                 static_cast<uint16_t>(read_be(datagram, frame, kSequenceSize))};
}

uint16_t SequenceCounter::next(uint32_t aid, uint8_t tid) {
  // A new pair starts at 0 and only later calls move it on. The tid fills the low 8 bits, so no
  // two pairs share a key.
  const auto [it, first] = last_.try_emplace(uint64_t{aid} << 8 | tid, uint16_t{0});
  if (!first) it->second = next_sequence(it->second);
  return it->second;
}

std::string encode_refresh(const RefreshRequest& request) {
  std::string out(reinterpret_cast<const char*>(kRefreshMagic), 2);
  append_be(out, request.aid, 4);
  append_be(out, request.tid, 1);
  append_be(out, request.nonce, 8);
  return out;
}

std::optional<RefreshRequest> decode_refresh(std::string_view bytes) {
  if (bytes.size() != kRefreshSize || static_cast<unsigned char>(bytes[0]) != kRefreshMagic[0] ||
      static_cast<unsigned char>(bytes[1]) != kRefreshMagic[1]) {
    return std::nullopt;
  }
  return RefreshRequest{static_cast<uint32_t>(read_be(bytes, 2, 4)),
                        static_cast<uint8_t>(read_be(bytes, 6, 1)), read_be(bytes, 7, 8)};
}

}  // namespace vextil::link
