// CompressedTexts: what a compressor writes for one status word or one unit, asked of the
// library itself (a one-reading Fact through qv_compress_fact_v1) and remembered per text. The
// receiving side uses it to check a guessed name against the text that arrived; the demo's
// round-trip check uses it to know what a sent name travels as.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vextil {

class CompressedTexts {
 public:
  // compressor: a library compressor handle, borrowed (it must outlive this object).
  explicit CompressedTexts(uint64_t compressor) : compressor_(compressor) {}

  // The status code written for word (the word itself when the table has no code for it).
  std::string status(const std::string& word);
  // The unit text written for unit (codes, numbers, SI prefixes and exponents applied).
  std::string unit(const std::string& unit);

  // Texts remembered per kind; when full, all are forgotten (senders may invent any number).
  static constexpr size_t kMaxRemembered = 16384;

 private:
  std::string compress(const std::string& status, const std::string* unit);

  uint64_t compressor_;
  std::unordered_map<std::string, std::string> statuses_, units_;
  std::string fact_;
};

}  // namespace vextil
