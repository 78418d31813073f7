// qv_fusion_state_apply_v1 on arbitrary requests against a state seeded from the input. A body,
// when produced, is well formed; the same request applied again is then a HEART of the same tid,
// or a FULL with flags 4 when forced (every successful apply leaves the Template's last values
// equal to the line's).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_helpers.h"
#include "fuzz_state_input.h"
#include "quorvantelix_vextil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SeededStateInput in(data, size);
  const size_t len = in.request.size();
  std::vector<uint8_t> out(16 + 2 * len);
  const int32_t n = qv_fusion_state_apply_v1(in.handle, in.request_data(), len, out.data(),
                                             out.size());
  QV_FUZZ_CHECK(n >= 0);  // the buffer always suffices
  if (n == 0) return 0;
  QV_FUZZ_CHECK(n >= 10);
  const uint8_t cmd = out[0], flags = out[5];
  const uint32_t payload = static_cast<uint32_t>(out[6]) << 24 | static_cast<uint32_t>(out[7]) << 16 |
                           static_cast<uint32_t>(out[8]) << 8 | out[9];
  QV_FUZZ_CHECK(payload == static_cast<uint32_t>(n - 10));
  QV_FUZZ_CHECK((flags & 0xF8) == 0);
  if (cmd == 63) {
    QV_FUZZ_CHECK((flags & 4) != 0 && payload == 0);
  } else if (cmd == 127) {
    QV_FUZZ_CHECK(flags == 0 && payload == 0);
  } else {
    QV_FUZZ_CHECK(cmd == 170 && flags == 2 && payload >= 2);
  }

  uint8_t again[16];
  QV_FUZZ_CHECK(qv_fusion_state_apply_v1(in.handle, in.request_data(), len, again,
                                         sizeof again) == 10);
  const bool forced = in.request[4] != 0;  // a successful request holds its force byte here
  QV_FUZZ_CHECK(again[0] == (forced ? 63 : 127) && again[5] == (forced ? 4 : 0));
  QV_FUZZ_CHECK(std::memcmp(again + 1, out.data() + 1, 4) == 0);
  return 0;
}
