// qv_fusion_state_receive_apply_v1 on arbitrary requests against a state seeded from the input.
// A request either succeeds, after which a HEART for the same Template rebuilds the same line,
// or changes nothing that a HEART could see.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_helpers.h"
#include "fuzz_state_input.h"
#include "quorvantelix_vextil.h"

namespace {

// "fail", or "ok:" and the line. The size is asked first with a NULL buffer, so a DIFF is applied
// by that first call and the second call of the pair is a repeat of it.
std::string receive(uint64_t h, std::string_view req) {
  const auto* p = reinterpret_cast<const uint8_t*>(req.data());
  const int32_t need = qv_fusion_state_receive_apply_v1(h, p, req.size(), nullptr, 0);
  if (need == 0) return "fail";
  QV_FUZZ_CHECK(need < 0);
  std::vector<uint8_t> out(static_cast<size_t>(-static_cast<int64_t>(need)));
  const int32_t n = qv_fusion_state_receive_apply_v1(h, p, req.size(), out.data(), out.size());
  QV_FUZZ_CHECK(n == -need);
  return "ok:" + std::string(reinterpret_cast<char*>(out.data()), out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SeededStateInput in(data, size);
  const std::string_view req = in.request;
  // The HEART twin of a well-formed request: same aid, tid and token, command 127, no body.
  std::string heart;
  if (req.size() >= 13) {
    const uint32_t tok = static_cast<uint32_t>(static_cast<uint8_t>(req[9])) << 24 |
                         static_cast<uint32_t>(static_cast<uint8_t>(req[10])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(req[11])) << 8 |
                         static_cast<uint8_t>(req[12]);
    if (tok <= req.size() - 13) {
      heart.assign(req.substr(0, 13 + tok));
      heart[4] = static_cast<char>(127);
      heart.append(4, '\0');
    }
  }
  const std::string before = heart.empty() ? "" : receive(in.handle, heart);
  const std::string result = receive(in.handle, req);
  if (heart.empty()) return 0;
  const std::string after = receive(in.handle, heart);
  if (result == "fail") {
    QV_FUZZ_CHECK(after == before);
  } else {
    QV_FUZZ_CHECK(after == result);
  }
  return 0;
}
