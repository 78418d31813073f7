// qv_fusion_state_seed_v1 on arbitrary blobs. A reference reader (written independently here)
// decides whether the blob is well formed; the call must agree, and after a successful seed a
// HEART for each seeded tid must rebuild a line of the length its record implies.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_helpers.h"
#include "quorvantelix_vextil.h"

namespace {

struct Record {
  std::string_view signature;
  std::vector<std::string_view> values;
};

bool read_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(in[i]);
  in.remove_prefix(4);
  return true;
}

bool read_str(std::string_view& in, std::string_view& s) {
  uint32_t n = 0;
  if (!read_u32(in, n) || n > in.size()) return false;
  s = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

// Valid blob: aid and the records by tid (the last record of a tid wins).
bool reference_read(std::string_view in, uint32_t& aid, std::map<uint32_t, Record>& out) {
  uint32_t n = 0;
  if (!read_u32(in, aid) || !read_u32(in, n)) return false;
  for (uint32_t r = 0; r < n; ++r) {
    uint32_t tid = 0, m = 0;
    Record rec;
    if (!read_u32(in, tid) || !read_str(in, rec.signature) || !read_u32(in, m)) return false;
    for (uint32_t i = 0; i < m; ++i) {
      std::string_view v;
      if (!read_str(in, v)) return false;
      rec.values.push_back(v);
    }
    out[tid] = rec;
  }
  return in.empty();
}

size_t count_marks(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\x01' ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint64_t h = qv_fusion_state_create_v1();
  QV_FUZZ_CHECK(h != 0);
  const int32_t result = qv_fusion_state_seed_v1(h, data, size);
  uint32_t aid = 0;
  std::map<uint32_t, Record> records;
  const bool valid = size != 0 &&
                     reference_read({reinterpret_cast<const char*>(data), size}, aid, records);
  QV_FUZZ_CHECK(result == (valid ? 1 : 0));

  if (!valid) records.clear();  // a refused blob leaves the state empty
  size_t checked = 0;
  for (const auto& [tid, rec] : records) {
    if (++checked > 64) break;
    std::string req(4, '\0');
    for (int i = 0; i < 4; ++i) req[i] = static_cast<char>(aid >> (24 - 8 * i));
    req.push_back(static_cast<char>(127));
    for (int i = 0; i < 4; ++i) req.push_back(static_cast<char>(tid >> (24 - 8 * i)));
    req.append("\0\0\0\x08" "TOKEN123" "\0\0\0\0", 16);
    const int32_t n = qv_fusion_state_receive_apply_v1(
        h, reinterpret_cast<const uint8_t*>(req.data()), req.size(), nullptr, 0);
    const size_t ts = rec.signature.find("{TS}");
    const bool rebuildable = ts != std::string_view::npos &&
                             count_marks(rec.signature) >= rec.values.size();
    QV_FUZZ_CHECK((n != 0) == rebuildable);
    if (rebuildable) {
      size_t want = rec.signature.size() - 4 + 8 - rec.values.size();
      for (std::string_view v : rec.values) want += v.size();
      QV_FUZZ_CHECK(static_cast<size_t>(-static_cast<int64_t>(n)) == want);
    }
  }
  QV_FUZZ_CHECK(qv_fusion_state_free_v1(h) == 1);
  return 0;
}
