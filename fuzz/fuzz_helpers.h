// Helpers shared by the fuzz targets: a failed invariant aborts with a message, which libFuzzer
// reports as a crash and keeps the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define QV_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace qv::fuzz {

// The fuzz input read front to back; reads past the end give 0 and empty text.
class ByteInput {
 public:
  ByteInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view take(size_t n) {
    n = std::min(n, rest_.size());
    const std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view rest_;
};

// A value slot for a generated line: ASCII bytes (0x01 included) without "|" or ";" (line
// syntax); the second slot of a sensor cannot hold ":".
inline std::string clean_line_value(std::string_view raw, bool second) {
  std::string v(raw);
  for (char& c : v) {
    c = static_cast<char>(c & 0x7F);
    if (c == '|' || c == ';' || (second && c == ':')) c = '_';
  }
  return v;
}

}  // namespace qv::fuzz
