// Differential: a sequence of lines built from the input is sent by one registry (FULL, DIFF,
// HEART, a refused DIFF resent as forced FULL), framed, read back and decoded by another; every
// line the receiver yields must equal the line sent, byte for byte.
//
// Input, read front to back: per line one control byte (bits 0-1 pick one of four shapes, bit 2
// forces FULL), then for each of the shape's slots one byte: below 0xC0 keeps the value, otherwise
// a length byte and that many value bytes follow. A shape is defined on first use by one byte
// (its sensor count, up to 70, so slots above 127 occur) and 6 bytes of timestamp.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "codec/command_byte.h"
#include "codec/packet_frame.h"
#include "compress/line_decomposer.h"
#include "fuzz_helpers.h"
#include "fusion/decode/template_decoder.h"
#include "fusion/encode/template_encoder.h"

namespace {

constexpr uint32_t kAid = 77;

struct Shape {
  bool defined = false;
  size_t sensors = 0;
  std::string token;
  std::vector<std::string> values;

  std::string line(int index) const {
    std::string out = "dev" + std::to_string(index) + ".1." + token + "|";
    for (size_t s = 0; s < sensors; ++s) {
      out += "s" + std::to_string(s) + ">" + values[2 * s] + ":" + values[2 * s + 1] + "|";
      if (s % 5 == 4) out += "&k|";
    }
    if (sensors == 0) out += "#only|";
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ByteInput in(data, size);
  qv::registry::TemplateRegistry sender, receiver;
  std::array<Shape, 4> shapes;
  qv::compress::DecomposedLine d;
  int lines = 0;
  while (!in.empty() && lines++ < 64) {
    const uint8_t control = in.byte();
    const int index = control & 3;
    Shape& shape = shapes[index];
    if (!shape.defined) {
      shape.defined = true;
      shape.sensors = in.byte() % 71;
      std::string ts(in.take(6));
      ts.resize(6, '\0');
      shape.token = qv::codec::base64url_encode(ts);
      shape.values.assign(2 * shape.sensors, "v");
    }
    for (size_t i = 0; i < shape.values.size(); ++i) {
      if (in.byte() < 0xC0) continue;
      shape.values[i] = qv::fuzz::clean_line_value(in.take(in.byte()), i % 2 == 1);
    }
    const std::string line = shape.line(index);
    QV_FUZZ_CHECK(qv::compress::decompose_compact_text(line, d));
    const std::span<const std::string_view> slots(d.slots.data(), d.slots.size());

    auto body = qv::fusion::encode_fusion_body(sender, kAid, (control & 4) != 0, d.signature, slots);
    if (!body) body = qv::fusion::encode_fusion_body(sender, kAid, true, d.signature, slots);
    QV_FUZZ_CHECK(body.has_value());
    const bool full = (body->flags() & qv::fusion::kFlagFull) != 0;
    const auto frame = qv::codec::build_packet_frame(body->command(), kAid, body->tid(), d.token,
                                                     full ? std::string_view(line) : body->payload());
    QV_FUZZ_CHECK(frame.has_value());

    const qv::fusion::FrameRead r = qv::fusion::read_packet_frame(*frame);
    QV_FUZZ_CHECK(r.status == qv::fusion::FrameReadStatus::kOk && r.frame.crc16_ok);
    QV_FUZZ_CHECK(r.frame.source_aid == kAid && r.frame.token == d.token);
    std::string received;
    if (r.frame.base_command == qv::codec::CMD_DATA_FULL) {
      QV_FUZZ_CHECK(qv::fusion::learn_full_line(receiver, kAid, r.frame.tid,
                                                qv::fusion::full_body_text(r.frame.body)));
      received = r.frame.body;
    } else {
      const auto rebuilt = qv::fusion::decode_fusion_body(
          receiver, kAid, r.frame.base_command, r.frame.tid, r.frame.token, r.frame.body);
      QV_FUZZ_CHECK(rebuilt.has_value());
      received = *rebuilt;
    }
    QV_FUZZ_CHECK(received == line);
  }
  return 0;
}
