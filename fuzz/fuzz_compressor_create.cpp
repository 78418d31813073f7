// qv_compressor_create_v1 on arbitrary blobs: never crashes; an accepted blob is at least 13
// bytes with a precision of at most 18, yields a compressor whose lines are valid UTF-8, and
// its handle frees exactly once.
#include <cstdint>
#include <string>

#include "codec/utf8.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

// A fact with one reading and no optional fields.
std::string one_reading_fact() {
  std::string f;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(v >> s));
  };
  auto str = [&](const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    f += s;
  };
  auto f64_one = [&] { f += std::string("\x3F\xF0\0\0\0\0\0\0", 8); };
  str("dev");
  str("OK");
  f64_one();
  u32(1);
  str("t");
  str("ok");
  f64_one();
  str("1000kWh");
  u32(0xFFFFFFFFu);
  u32(0xFFFFFFFFu);
  u32(0xFFFFFFFFu);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint64_t h = qv_compressor_create_v1(data, size);
  if (h == 0) return 0;
  QV_FUZZ_CHECK(size >= 13);
  const uint32_t precision = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                             (uint32_t{data[2]} << 8) | uint32_t{data[3]};
  QV_FUZZ_CHECK(precision <= 18);

  static const std::string fact = one_reading_fact();
  const auto* in = reinterpret_cast<const uint8_t*>(fact.data());
  const int32_t need = qv_compress_fact_v1(h, in, fact.size(), nullptr, 0);
  QV_FUZZ_CHECK(need < 0);
  std::string line(static_cast<size_t>(-need), '\0');
  QV_FUZZ_CHECK(qv_compress_fact_v1(h, in, fact.size(), reinterpret_cast<uint8_t*>(line.data()),
                                    line.size()) == -need);
  QV_FUZZ_CHECK(qv::codec::is_valid_utf8(line));

  QV_FUZZ_CHECK(qv_compressor_free_v1(h) == 1);
  QV_FUZZ_CHECK(qv_compressor_free_v1(h) == 0);
  return 0;
}
