// Differential of the receiving call's two roads: the planned road (plain request reader,
// readings plans) must answer byte for byte as the straightforward road (JSON parser, rebuilt
// line, line_to_json) does.
//
// The first input byte picks the form of the rest:
//  - even: the rest is one request, answered by both roads in turn on the context it names
//    (a FULL learned or a DIFF applied twice leaves the same state, so the second answer must
//    equal the first). Whatever the plain reader reads, the JSON reader must read the same.
//    Requests that name a usable registry root are skipped.
//  - odd: the rest drives a sequence of frames of one agent, each answered by both roads on a
//    context of its own. Per frame one control byte: bits 0-1 the kind (a FULL of raw line
//    bytes, a FULL of a generated line, a DIFF, a HEART), bits 2-3 one of four tids, bit 4 the
//    secure command, bit 5 a raw DIFF body (else built from changes), bit 6 texts that need
//    JSON escaping (quotes, backslashes, control bytes, non-ASCII UTF-8) in a generated
//    line's device id, header status, sensor ids, geohash, url and message. A generated line takes
//    one byte for its shape (sensor count, "#", "&", "@" pieces, header form) and one length
//    byte and value bytes per slot; a built DIFF one byte of slots to change (a mask over the
//    first eight) and a length byte and value bytes per changed slot. Values are raw bytes:
//    separators, 0x01 and bytes from 0x80 up included.
// Every context an input uses (fixed ids for the sequences) is emptied when the input ends, so
// that contexts do not pile up from input to input.
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/base64.h"
#include "codec/json_record.h"
#include "codec/packet_frame.h"
#include "fusion/decode/decode_calls.h"
#include "fresh_contexts.h"
#include "fusion/decode/decompress_request.h"
#include "fuzz_helpers.h"
#include "registry/registry_file.h"

namespace {

using qv::fusion::ReceiveRoad;

std::string answer(std::string_view request, ReceiveRoad road) {
  std::string out;
  qv::fusion::fusion_decompress_json(request, out, road);
  return out;
}

void one_request(std::string_view request) {
  static qv::codec::JsonReader reader;
  const auto general = qv::fusion::read_fusion_decompress_request(request, reader);
  if (general && qv::registry::usable_registry_root(general->registry_root)) return;
  std::string frame;
  if (const auto plain = qv::fusion::read_plain_decompress_request(request, frame)) {
    QV_FUZZ_CHECK(general && *plain == *general);
    QV_FUZZ_CHECK(frame == qv::codec::base64_decode(general->packet_b64));
  }
  QV_FUZZ_CHECK(answer(request, ReceiveRoad::kPlanned) ==
                answer(request, ReceiveRoad::kStraightforward));
}

// The constant texts of a generated line: plain ones, or ones that JSON escapes.
struct LineTexts {
  std::string_view device, status, sensor, geohash, url, msg;
};
constexpr LineTexts kPlainTexts = {"dev", "s", "s", "u4pr", "x.example/p", "hi"};
constexpr LineTexts kEscapedTexts = {"d\"e\\v\x02\xc3\xa9", "s\"\\\x1f\xe2\x82\xac", "s\\\"\x08",
                                     "u\"4\\\x7f\n\xc3\xa9", "x.example/\"q\\\x07\xf0\x9f\x98\x80",
                                     "h\"i\\\r\xc3\xa9"};

std::string generated_line(qv::fuzz::ByteInput& in, std::string_view token, const LineTexts& t) {
  const uint8_t shape = in.byte();
  const size_t sensors = shape & 7;
  const int head = (shape >> 6) & 3;
  std::string line(t.device);
  if (head == 1) line += "." + std::string(t.status);
  if (head == 2) line += "." + std::string(t.status) + ".AAAAAADI";
  if (head == 3) line.clear();
  line += ".";
  line += token;
  line += '|';
  for (size_t s = 0; s < sensors; ++s) {
    line += std::string(t.sensor) + std::to_string(s) + ">";
    line += in.take(in.byte() % 16);
    line += ':';
    line += in.take(in.byte() % 16);
    line += '|';
  }
  if ((shape & 8) != 0) line += "#" + qv::codec::base64url_encode(t.url) + "|";
  if ((shape & 16) != 0) line += "&" + std::string(t.geohash) + "|";
  if ((shape & 32) != 0) line += "@" + qv::codec::base64url_encode(t.msg) + "|";
  return line;
}

std::string built_diff(qv::fuzz::ByteInput& in) {
  const uint8_t mask = in.byte();
  std::string body(1, static_cast<char>(mask));
  for (int slot = 0; slot < 8; ++slot) {
    if ((mask & (1u << slot)) == 0) continue;
    const std::string_view value = in.take(in.byte() % 16);
    body.push_back(static_cast<char>(value.size()));
    body += value;
  }
  return body;
}

void sequence(qv::fuzz::ByteInput& in) {
  constexpr uint64_t ctx[2] = {8'000'000'000, 8'000'000'001};  // emptied after each input
  constexpr uint32_t kAid = 4242;
  for (int n = 0; n < 32 && !in.empty(); ++n) {
    const uint8_t control = in.byte();
    const uint32_t tid = 24 + ((control >> 2) & 3);
    std::string six(in.take(6));
    six.resize(6, '\0');
    const std::string token = qv::codec::base64url_encode(six);
    uint8_t command = 0;
    std::string body;
    switch (control & 3) {
      case 0:
        command = 63;
        body = in.take(in.byte());
        break;
      case 1:
        command = 63;
        body = std::to_string(kAid) + ";" +
               generated_line(in, token, (control & 64) != 0 ? kEscapedTexts : kPlainTexts);
        break;
      case 2:
        command = 170;
        body = (control & 32) != 0 ? std::string(in.take(in.byte() % 32)) : built_diff(in);
        break;
      default:
        command = 127;
        break;
    }
    if ((control & 16) != 0) ++command;  // 64, 128, 171: the secure forms
    std::string frame;
    QV_FUZZ_CHECK(qv::codec::build_packet_frame_into(command, kAid, tid, token, body, frame));
    std::string got[2];
    for (int road = 0; road < 2; ++road) {
      const std::string request = "{\"ctx_id\":" + std::to_string(ctx[road]) +
                                  ",\"packet_b64\":\"" + qv::codec::base64_encode(frame) + "\"}";
      got[road] =
          answer(request, road == 0 ? ReceiveRoad::kPlanned : ReceiveRoad::kStraightforward);
    }
    QV_FUZZ_CHECK(got[0] == got[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qv::fuzz::FreshContexts contexts;  // also those a single request names
  if ((data[0] & 1) == 0) {
    one_request(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    qv::fuzz::ByteInput in(data + 1, size - 1);
    sequence(in);
  }
  return 0;
}
