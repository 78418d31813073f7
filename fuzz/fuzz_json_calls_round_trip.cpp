// Differential of the two JSON calls: a sequence of lines of one agent, built from the input, is
// sent with qv_fusion_run_json_v1 (a DIFF the encoder refuses is sent again as forced FULL) and
// each frame is passed to qv_fusion_decompress_json_v1, on a fresh sender and receiver context
// per input (fixed ids, emptied after each input by FreshContexts). Each received object must
// be "__packet_meta__" (the frame's command and tid, the agent, crc16_ok true) followed by
// exactly the members line_to_json gives for the sent line. This holds because a rebuilt line
// differs from the sent one only by the agent prefix, empty pieces and the final "|", none of
// which line_to_json reads; the generator keeps ";" out of the rest of the line (a second ";"
// would move the prefix cut of the rebuilt line).
//
// Input, front to back: per line one control byte (bits 0-1 pick one of four shapes, bit 2
// forces FULL, bit 3 writes the line with an empty piece and without its final "|", bits 4-5
// pick the agent prefix: none with src_aid 77, "77;", " +77 ;", or none with src_aid 77 and a
// message piece "@..." at the end), then for each of the shape's slots one byte: below 0xC0
// keeps the value, otherwise a length byte and that many value bytes follow. A shape is defined
// on first use by one byte (its sensor count, up to 70, so slots above 127 occur), 6 bytes of
// timestamp and one byte whose low bits add a "#" URL piece and a "&" geohash piece.
//
// An input sends at most 16 lines. With four shapes of one agent the registries hold at most
// four Templates, and what a line does (FULL, DIFF, HEART, a refused DIFF sent again as FULL)
// depends only on the previous line of its shape, so every step after every kind of step fits
// well within 16 lines. Longer inputs would only run the same loops more often, which libFuzzer
// counts as new features, and its corpus would drift towards long inputs that repeat steps.
//
// Texts are built in buffers reused from line to line and input to input: under the fuzz
// build's sanitizer every allocation costs fresh memory, which used to be most of the time.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "codec/compact_json_object.h"
#include "codec/json_text.h"
#include "fresh_contexts.h"
#include "fusion/decode/line_to_json.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

constexpr uint32_t kAid = 77;
constexpr int kMaxLines = 16;
constexpr std::string_view kSender = "7000000000", kReceiver = "7000000001";

void append_number(std::string& out, uint64_t v) {
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

struct Shape {
  bool defined = false;
  size_t sensors = 0;
  std::string token;
  bool url = false, geohash = false;
  std::vector<std::string> values;

  // Appends the pieces after the header, each closed by "|" except the last one when `odd`.
  void append_pieces(std::string& line, bool odd) const {
    const size_t count = sensors + (url ? 1 : 0) + (geohash ? 1 : 0);
    size_t piece = 0;
    auto close = [&] {
      if (!odd || ++piece < std::max<size_t>(count, 1)) line += '|';
    };
    for (size_t s = 0; s < sensors; ++s) {
      line += 's';
      append_number(line, s);
      line += '>';
      line += values[2 * s];
      line += ':';
      line += values[2 * s + 1];
      close();
    }
    if (url) {
      line += "#aHR0cDovL3g";
      close();
    }
    if (geohash) {
      line += "&u4pruyd";
      close();
    }
    if (count == 0) {
      line += "#only";
      close();
    }
  }
};

// The call's result, in a buffer reused from call to call; valid until the next call.
std::string_view call(int32_t (*fn)(const uint8_t*, size_t, uint8_t*, size_t),
                      std::string_view req) {
  static std::vector<uint8_t> out(1 << 20);
  const int32_t n = fn(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(),
                       out.size());
  QV_FUZZ_CHECK(n >= 0);
  return {reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::fuzz::FreshContexts contexts;
  static std::string line, req, frame, meta, readings;
  static qv::codec::CompactJsonObject object;

  qv::fuzz::ByteInput in(data, size);
  std::array<Shape, 4> shapes;
  int lines = 0;
  while (!in.empty() && lines++ < kMaxLines) {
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
    line.assign(prefix == 1 ? "77;" : prefix == 2 ? " +77 ;" : "");
    line += "dev";
    line += static_cast<char>('0' + (control & 3));
    line += ".1.";
    line += shape.token;
    line += '|';
    const bool odd = (control & 8) != 0;
    if (odd) line += '|';  // an empty piece
    shape.append_pieces(line, odd);
    if (prefix == 3) line += "@bXNn";

    req.assign("{\"ctx_id\":");
    req += kSender;
    req += ",\"raw_input\":";
    qv::codec::append_json_string(req, line);
    if (prefix == 0 || prefix == 3) req += ",\"src_aid\":77";
    const size_t open = req.size();
    req += (control & 4) != 0 ? ",\"strategy\":\"full\"}" : "}";
    frame.assign(call(qv_fusion_run_json_v1, req));
    if (frame.empty()) {
      req.resize(open);
      req += ",\"strategy\":\"full\"}";
      frame.assign(call(qv_fusion_run_json_v1, req));
    }
    QV_FUZZ_CHECK(frame.size() >= 16);
    const uint8_t command = static_cast<uint8_t>(frame[0]);
    QV_FUZZ_CHECK(command == 63 || command == 127 || command == 170);

    req.assign("{\"ctx_id\":");
    req += kReceiver;
    req += ",\"packet_b64\":\"";
    qv::codec::base64_encode_append(frame, req);
    req += "\"}";
    const std::string_view got = call(qv_fusion_decompress_json_v1, req);

    meta.assign("{\"__packet_meta__\":{\"base_cmd\":");
    append_number(meta, command);
    meta += ",\"cmd\":";
    append_number(meta, command);
    meta += ",\"crc16_ok\":true,\"secure\":false,\"source_aid\":";
    append_number(meta, kAid);
    meta += ",\"tid\":";
    append_number(meta, static_cast<uint8_t>(frame[6]));
    meta += ",\"timestamp_raw\":";
    QV_FUZZ_CHECK(got.substr(0, meta.size()) == meta);

    // The readings after the meta object, as an object of their own.
    qv::fusion::line_to_json(line, object);
    readings.clear();
    object.append_to(readings);
    const size_t meta_end = got.find('}');
    QV_FUZZ_CHECK(meta_end != std::string_view::npos && meta_end + 1 < got.size());
    if (got[meta_end + 1] == '}') {
      QV_FUZZ_CHECK(readings == "{}");
    } else {
      QV_FUZZ_CHECK(got[meta_end + 1] == ',' && readings.size() >= 2);
      QV_FUZZ_CHECK(got.substr(meta_end + 2) == std::string_view(readings).substr(1));
    }
  }
  return 0;
}
