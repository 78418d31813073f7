// qv_fusion_run_json_v1 on arbitrary request bytes. A positive result is exactly the bytes
// written (the rest of the buffer stays untouched) and is either one of the call's two error
// texts or a PacketFrame: command 63, 127 or 170, a header that parses, a matching CRC-16,
// the aid the request names and, for FULL, raw_input as the body. Result 0 comes only for a
// request that reads and decomposes. A buffer too small gets nothing written. What the plain
// reader reads, the JSON reader reads the same.
//
// Requests that name a usable registry root are skipped, so that the fuzzer never writes files
// where its input points; the registry files are fuzzed by fuzz_registry_file.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "codec/json_record.h"
#include "compress/line_decomposer.h"
#include "fusion/encode/run_request.h"
#include "fusion/error_texts.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"
#include "registry/registry_file.h"

namespace {

constexpr uint8_t kUnwritten = 0xA5;

bool untouched(const std::vector<uint8_t>& buf, size_t from) {
  for (size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != kUnwritten) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  static qv::codec::JsonReader reader;
  const auto req = qv::fusion::read_fusion_run_request(request, reader);
  if (req && qv::registry::usable_registry_root(req->registry_root)) return 0;
  if (const auto plain = qv::fusion::read_plain_run_request(request)) {
    QV_FUZZ_CHECK(req && *plain == *req);
  }
  static qv::compress::DecomposedLine line;
  const bool decomposes = req && qv::compress::decompose_compact_text(req->raw_input, line);

  // A frame is the request's raw_input (JSON escapes only shorten it) plus 16 bytes.
  std::vector<uint8_t> out(size + 64, kUnwritten);
  const int32_t n = qv_fusion_run_json_v1(data, size, out.data(), out.size());
  QV_FUZZ_CHECK(n >= 0);
  if (n == 0) {
    QV_FUZZ_CHECK(size == 0 || decomposes);
    return 0;
  }
  QV_FUZZ_CHECK(untouched(out, static_cast<size_t>(n)));
  const std::string_view result(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  if (!req) {
    QV_FUZZ_CHECK(result == qv::fusion::texts::kInvalidJson);
  } else if (!decomposes) {
    QV_FUZZ_CHECK(result == qv::fusion::texts::kAutoDecomposeFailed);
  } else {
    const uint8_t command = out[0];
    QV_FUZZ_CHECK(command == 63 || command == 127 || command == 170);
    uint64_t head[9];
    QV_FUZZ_CHECK(qv_parse_header_min(out.data(), static_cast<size_t>(n), head, 9) == 1);
    QV_FUZZ_CHECK(head[8] == 1);  // CRC-16 matches
    QV_FUZZ_CHECK(head[3] == 1);  // one address: the aid
    const uint32_t aid =
        req->src_aid ? *req->src_aid : qv::fusion::aid_from_line_prefix(req->raw_input);
    QV_FUZZ_CHECK(head[5] == aid);
    if (command == 63) {
      QV_FUZZ_CHECK(result.substr(13, result.size() - 16) == req->raw_input);
    } else if (command == 127) {
      QV_FUZZ_CHECK(result.size() == 16);
    }
  }

  // Asked again with no room, the call writes nothing and reports a size (or fails).
  std::vector<uint8_t> none(8, kUnwritten);
  const int32_t again = qv_fusion_run_json_v1(data, size, none.data(), 0);
  QV_FUZZ_CHECK(again <= 0);
  QV_FUZZ_CHECK(untouched(none, 0));
  return 0;
}
