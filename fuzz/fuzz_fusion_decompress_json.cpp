// qv_fusion_decompress_json_v1 on arbitrary request bytes. A positive result is exactly the
// bytes written (the rest of the buffer stays untouched) and always parses as a JSON object
// whose keys are unique and in ascending byte order: one of the call's fixed error objects, the
// CRC16 mismatch object ("__packet_meta__" and "error"), or a decoded frame ("__packet_meta__"
// first, no "error"). Result 0 comes only for empty input. Without a buffer the call reports the
// size, and repeated it gives the same result.
//
// Requests that name a usable registry root are skipped, so that the fuzzer never reads or
// writes files where its input points; the registry files are fuzzed by fuzz_registry_file.
#include <simdjson.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/json_record.h"
#include "fusion/decode/decompress_request.h"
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

bool is_error_text(std::string_view s) {
  namespace t = qv::fusion::texts;
  for (std::string_view e : {t::kInvalidJson, t::kInvalidPacketB64, t::kPacketTooShort,
                             t::kIncompleteHeader, t::kUnknownCommand, t::kReceiveApplyFailed}) {
    if (s == e) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  static qv::codec::JsonReader reader;
  const auto req = qv::fusion::read_fusion_decompress_request(request, reader);
  if (req && qv::registry::usable_registry_root(req->registry_root)) return 0;

  // The size first, with no buffer: the call has all its effects and writes nothing. Repeated,
  // it gives the same result (a FULL learned or a DIFF applied twice leaves the same state).
  const int32_t need = qv_fusion_decompress_json_v1(data, size, nullptr, 0);
  if (size == 0) {
    QV_FUZZ_CHECK(need == 0);
    return 0;
  }
  QV_FUZZ_CHECK(need < 0);
  std::vector<uint8_t> out(static_cast<size_t>(-static_cast<int64_t>(need)) + 64, kUnwritten);
  const int32_t n = qv_fusion_decompress_json_v1(data, size, out.data(), out.size());
  QV_FUZZ_CHECK(n == -need);
  QV_FUZZ_CHECK(untouched(out, static_cast<size_t>(n)));
  const std::string_view result(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  if (!req) QV_FUZZ_CHECK(result == qv::fusion::texts::kInvalidJson);

  static simdjson::dom::parser parser;
  simdjson::dom::object obj;
  QV_FUZZ_CHECK(parser.parse(result.data(), result.size()).get(obj) == simdjson::SUCCESS);
  std::string_view prev;
  size_t members = 0;
  bool has_meta = false, has_error = false;
  for (auto field : obj) {
    QV_FUZZ_CHECK(members == 0 || prev < field.key);
    prev = field.key;
    if (field.key == "__packet_meta__") {
      QV_FUZZ_CHECK(members == 0 && field.value.is_object());
      has_meta = true;
    }
    if (field.key == "error") has_error = true;
    ++members;
  }
  if (!has_meta) {
    QV_FUZZ_CHECK(is_error_text(result));
  } else if (has_error) {
    QV_FUZZ_CHECK(members == 2 && result.find("\"crc16_ok\":false") != std::string_view::npos);
  } else {
    QV_FUZZ_CHECK(result.find("\"crc16_ok\":true") != std::string_view::npos);
  }

  return 0;
}
