#include "compressed_texts.h"

#include "quorvantelix_vextil.h"
#include "reading.h"
#include "records.h"

namespace vextil {

// The line of a reading of device "x" with this status and, when unit is given, one sensor "s"
// of status "" and value 0 with this unit; empty when the library refuses it.
std::string CompressedTexts::compress(const std::string& status, const std::string* unit) {
  Reading r;
  r.device = "x";
  r.status = status;
  if (unit != nullptr) r.sensors.push_back({"s", "", 0.0, *unit});
  fact_.clear();
  append_fact(fact_, r);
  const auto* in = reinterpret_cast<const uint8_t*>(fact_.data());
  const int32_t need = qv_compress_fact_v1(compressor_, in, fact_.size(), nullptr, 0);
  if (need >= 0) return {};
  std::string line(static_cast<size_t>(-static_cast<int64_t>(need)), '\0');
  qv_compress_fact_v1(compressor_, in, fact_.size(), reinterpret_cast<uint8_t*>(line.data()),
                      line.size());
  return line;
}

// "x." CODE "." TOKEN "|": a status code holds no "." (the configuration refuses one).
std::string CompressedTexts::status(const std::string& word) {
  auto it = statuses_.find(word);
  if (it == statuses_.end()) {
    if (statuses_.size() >= kMaxRemembered) statuses_.clear();
    const std::string line = compress(word, nullptr);
    const std::string_view header = std::string_view(line).substr(0, line.find('|'));
    const size_t last_dot = header.rfind('.');
    std::string code = last_dot != std::string_view::npos && last_dot >= 2
                           ? std::string(header.substr(2, last_dot - 2))
                           : std::string();
    it = statuses_.emplace(word, std::move(code)).first;
  }
  return it->second;
}

// "x.S.TOKEN|s>" STATUS "." UNIT ":0|": the unit is split off as the receiver does: first ">",
// then the last ":", then the first ".".
std::string CompressedTexts::unit(const std::string& unit) {
  auto it = units_.find(unit);
  if (it == units_.end()) {
    if (units_.size() >= kMaxRemembered) units_.clear();
    const std::string line = compress("", &unit);
    const size_t gt = line.find('>', line.find('|'));
    const size_t colon = line.rfind(':');
    const size_t dot = line.find('.', gt);
    std::string text = gt != std::string::npos && colon != std::string::npos && dot < colon
                           ? line.substr(dot + 1, colon - dot - 1)
                           : std::string();
    it = units_.emplace(unit, std::move(text)).first;
  }
  return it->second;
}

}  // namespace vextil
