// Differential of the two JSON calls: a sequence of lines of one agent, built from the input, is
// sent with qv_fusion_run_json_v1 (a DIFF the encoder refuses is sent again as forced FULL) and
// each frame is passed to qv_fusion_decompress_json_v1, on a fresh sender and receiver context
// per input. Each received object must be "__packet_meta__" (the frame's command and tid, the
// agent, crc16_ok true) followed by exactly the members line_to_json gives for the sent line.
// This holds because a rebuilt line differs from the sent one only by the agent prefix, empty
// pieces and the final "|", none of which line_to_json reads; the generator keeps ";" out of
// the rest of the line (a second ";" would move the prefix cut of the rebuilt line).
//
// Input, front to back: per line one control byte (bits 0-1 pick one of four shapes, bit 2
// forces FULL, bit 3 writes the line with an empty piece and without its final "|", bits 4-5
// pick the agent prefix: none with src_aid 77, "77;", " +77 ;", or none with src_aid 77 and a
// message piece "@..." at the end), then for each of the shape's slots one byte: below 0xC0
// keeps the value, otherwise a length byte and that many value bytes follow. A shape is defined
// on first use by one byte (its sensor count, up to 70, so slots above 127 occur), 6 bytes of
// timestamp and one byte whose low bits add a "#" URL piece and a "&" geohash piece.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "codec/compact_json_object.h"
#include "codec/json_text.h"
#include "fusion/decode/line_to_json.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

constexpr uint32_t kAid = 77;

struct Shape {
  bool defined = false;
  size_t sensors = 0;
  std::string token;
  bool url = false, geohash = false;
  std::vector<std::string> values;

  // The pieces after the header, each without its "|".
  std::vector<std::string> pieces() const {
    std::vector<std::string> out;
    for (size_t s = 0; s < sensors; ++s) {
      out.push_back("s" + std::to_string(s) + ">" + values[2 * s] + ":" + values[2 * s + 1]);
    }
    if (url) out.push_back("#aHR0cDovL3g");
    if (geohash) out.push_back("&u4pruyd");
    if (out.empty()) out.push_back("#only");
    return out;
  }
};

std::string call(int32_t (*fn)(const uint8_t*, size_t, uint8_t*, size_t), const std::string& req) {
  static std::vector<uint8_t> out(1 << 20);
  const int32_t n = fn(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(),
                       out.size());
  QV_FUZZ_CHECK(n >= 0);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

std::string readings(std::string_view line) {
  static qv::codec::CompactJsonObject o;
  qv::fusion::line_to_json(line, o);
  std::string s;
  o.append_to(s);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t inputs = 0;
  const uint64_t sender = 7'000'000'000 + 2 * inputs, receiver = sender + 1;
  ++inputs;

  qv::fuzz::ByteInput in(data, size);
  std::array<Shape, 4> shapes;
  int lines = 0;
  while (!in.empty() && lines++ < 48) {
    const uint8_t control = in.byte();
    Shape& shape = shapes[control & 3];
    if (!shape.defined) {
      shape.defined = true;
      shape.sensors = in.byte() % 71;
      std::string ts(in.take(6));
      ts.resize(6, '\0');
      shape.token = qv::codec::base64url_encode(ts);
      const uint8_t extras = in.byte();
      shape.url = (extras & 1) != 0;
      shape.geohash = (extras & 2) != 0;
      shape.values.assign(2 * shape.sensors, "v");
    }
    for (size_t i = 0; i < shape.values.size(); ++i) {
      if (in.byte() < 0xC0) continue;
      shape.values[i] = qv::fuzz::clean_line_value(in.take(in.byte()), i % 2 == 1);
    }

    const int prefix = (control >> 4) & 3;
    std::string line = prefix == 1 ? "77;" : prefix == 2 ? " +77 ;" : "";
    line += "dev" + std::to_string(control & 3) + ".1." + shape.token + "|";
    const bool odd = (control & 8) != 0;
    if (odd) line += "|";  // an empty piece
    const auto pieces = shape.pieces();
    for (size_t i = 0; i < pieces.size(); ++i) {
      line += pieces[i];
      if (!odd || i + 1 < pieces.size()) line += "|";
    }
    if (prefix == 3) line += "@bXNn";

    std::string req = "{\"ctx_id\":" + std::to_string(sender) + ",\"raw_input\":";
    qv::codec::append_json_string(req, line);
    if (prefix == 0 || prefix == 3) req += ",\"src_aid\":77";
    std::string frame =
        call(qv_fusion_run_json_v1, req + ((control & 4) != 0 ? ",\"strategy\":\"full\"}" : "}"));
    if (frame.empty()) frame = call(qv_fusion_run_json_v1, req + ",\"strategy\":\"full\"}");
    QV_FUZZ_CHECK(frame.size() >= 16);
    const uint8_t command = static_cast<uint8_t>(frame[0]);
    QV_FUZZ_CHECK(command == 63 || command == 127 || command == 170);

    const std::string got = call(qv_fusion_decompress_json_v1,
                                 "{\"ctx_id\":" + std::to_string(receiver) + ",\"packet_b64\":\"" +
                                     qv::codec::base64_encode(frame) + "\"}");
    const std::string meta = "{\"__packet_meta__\":{\"base_cmd\":" + std::to_string(command) +
                             ",\"cmd\":" + std::to_string(command) +
                             ",\"crc16_ok\":true,\"secure\":false,\"source_aid\":" +
                             std::to_string(kAid) + ",\"tid\":" +
                             std::to_string(static_cast<uint8_t>(frame[6])) + ",\"timestamp_raw\":";
    QV_FUZZ_CHECK(got.compare(0, meta.size(), meta) == 0);
    const size_t meta_end = got.find('}');
    const std::string rest = got[meta_end + 1] == '}' ? "{}" : "{" + got.substr(meta_end + 2);
    QV_FUZZ_CHECK(rest == readings(line));
  }
  return 0;
}
