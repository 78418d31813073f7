// qv_compress_fact_v1 on arbitrary fact bytes. The first byte picks one of three compressors
// (precision 2 with code tables, precision 0, precision 18); the rest is the fact. Checks: no
// crash; the size query and the copy agree with compress_fact; a line made with a sensor text
// cache shared by all three compressors equals the line made afresh; a produced line is valid
// UTF-8; a record with one byte appended is rejected.
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/utf8.h"
#include "compress/compressor.h"
#include "compress/fact_text.h"
#include "compress/sensor_text_cache.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

std::string config(uint32_t precision, uint8_t seconds, bool codes) {
  std::string b;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
  };
  auto str = [&](std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b += s;
  };
  u32(precision);
  b.push_back(static_cast<char>(seconds));
  if (codes) {
    u32(4);
    str("degC"); str("C");
    str("kW"); str("\xC3\xA9");
    str(""); str("E");
    str("m"); str("|");
    u32(2);
    str("ok"); str("0");
    str("ONLINE"); str("1");
  } else {
    u32(0);
    u32(0);
  }
  return b;
}

struct Compressors {
  std::string blobs[3] = {config(2, 1, true), config(0, 0, false), config(18, 1, false)};
  uint64_t handles[3];
  qv::compress::Compressor objects[3];
  Compressors() {
    for (int i = 0; i < 3; ++i) {
      handles[i] = qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(blobs[i].data()),
                                           blobs[i].size());
      QV_FUZZ_CHECK(handles[i] != 0);
      objects[i] = *qv::compress::parse_compressor_config(blobs[i]);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Compressors compressors;
  if (size < 2) return 0;
  const int pick = data[0] % 3;
  const uint64_t h = compressors.handles[pick];
  const uint8_t* fact = data + 1;
  const size_t len = size - 1;
  const std::string_view fact_view(reinterpret_cast<const char*>(fact), len);

  const auto line = qv::compress::compress_fact(compressors.objects[pick], fact_view);
  static qv::compress::SensorTextCache cache;
  static std::string cached;
  QV_FUZZ_CHECK(qv::compress::compress_fact(compressors.objects[pick], fact_view, cached, &cache) ==
                line.has_value());
  QV_FUZZ_CHECK(!line || cached == *line);
  const int32_t need = qv_compress_fact_v1(h, fact, len, nullptr, 0);
  if (!line) {
    QV_FUZZ_CHECK(need == 0);
    return 0;
  }
  QV_FUZZ_CHECK(need == -static_cast<int32_t>(line->size()) && need < 0);
  std::string out(line->size(), '\0');
  QV_FUZZ_CHECK(qv_compress_fact_v1(h, fact, len, reinterpret_cast<uint8_t*>(out.data()),
                                    out.size()) == static_cast<int32_t>(out.size()));
  QV_FUZZ_CHECK(out == *line);
  QV_FUZZ_CHECK(qv::codec::is_valid_utf8(out));

  std::string longer(fact_view);
  longer.push_back('\0');
  QV_FUZZ_CHECK(!qv::compress::compress_fact(compressors.objects[pick], longer));
  return 0;
}
