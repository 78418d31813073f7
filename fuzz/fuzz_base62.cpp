// Base62 decoding never crashes; what decodes re-encodes to the canonical text of its value,
// and canonical texts decode to the same value.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  int32_t ok = 7;
  const int64_t v = qv_b62_decode_i64(text.c_str(), &ok);
  QV_FUZZ_CHECK(ok == 0 || ok == 1);
  if (!ok) {
    QV_FUZZ_CHECK(v == 0);
    return 0;
  }
  char buf[13];
  QV_FUZZ_CHECK(qv_b62_encode_i64(v, buf, sizeof buf) == 1);
  QV_FUZZ_CHECK(std::strlen(buf) <= 12);
  int32_t ok2 = 0;
  QV_FUZZ_CHECK(qv_b62_decode_i64(buf, &ok2) == v && ok2 == 1);
  return 0;
}
