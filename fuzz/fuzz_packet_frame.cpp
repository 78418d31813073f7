// The header parser never reads past the frame, writes exactly nine slots on success and nothing
// on failure, and accepts exactly the frames long enough for their address count.
#include <cstdint>
#include <cstring>

#include "codec/base64.h"
#include "codec/packet_frame.h"
#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t slots[10];
  for (auto& s : slots) s = 0xDEADBEEF;
  const int32_t ok = qv_parse_header_min(data, size, slots, 9);
  const bool long_enough = size >= 5 && size >= 12 + 4 * size_t{data[1]};
  QV_FUZZ_CHECK(ok == (long_enough ? 1 : 0));
  QV_FUZZ_CHECK(slots[9] == 0xDEADBEEF);
  if (!ok) {
    QV_FUZZ_CHECK(slots[0] == 0xDEADBEEF);
    return 0;
  }
  QV_FUZZ_CHECK(slots[0] == data[0] && slots[3] == data[1] && slots[4] == 2 + 4 * slots[3]);
  QV_FUZZ_CHECK(slots[8] <= 1 && slots[2] <= 1 && slots[7] < (uint64_t{1} << 48));

  // A frame rebuilt from the parsed header and the same body parses back to the same slots.
  if (data[1] == 1) {
    const size_t body_len = size - 16;
    const std::string token = qv::codec::base64url_encode({reinterpret_cast<const char*>(data + 7), 6});
    const auto frame = qv::codec::build_packet_frame(
        data[0], static_cast<uint32_t>(slots[5]), static_cast<uint32_t>(slots[6]), token,
        {reinterpret_cast<const char*>(data + 13), body_len});
    QV_FUZZ_CHECK(frame.has_value());
    uint64_t again[9];
    QV_FUZZ_CHECK(qv_parse_header_min(reinterpret_cast<const uint8_t*>(frame->data()),
                                      frame->size(), again, 9) == 1);
    QV_FUZZ_CHECK(again[8] == 1);
    for (int i = 0; i < 8; ++i) QV_FUZZ_CHECK(again[i] == slots[i]);
  }
  return 0;
}
