// CompressorConfig: the settings a sender compresses readings with, read from a small JSON file
// or taken from the built-in defaults, and turned into the library's binary configuration blob.
//   {"precision": 4, "seconds_to_ms": true,
//    "units": {"degC": "C", ...}, "statuses": {"online": "1", ...}}
// Every key is optional; a missing key keeps its default ("units": {} empties the table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextil {

struct CompressorConfig {
  uint32_t precision = 4;     // decimal places kept; the library's receiving call divides by 10^4
  bool seconds_to_ms = true;  // timestamps below 1e11 are seconds
  std::vector<std::pair<std::string, std::string>> units;     // name -> code
  std::vector<std::pair<std::string, std::string>> statuses;  // word -> code

  static CompressorConfig defaults();

  // Reads a configuration file; nullopt with a message naming the problem in *error.
  static std::optional<CompressorConfig> load(const std::string& path, std::string& error);

  // The library's configuration blob (big-endian, length-prefixed strings).
  std::string blob() const;

  // A library compressor made from blob(): its handle, or 0 with a message in *error.
  uint64_t create_compressor(std::string& error) const;

  // The configuration as the JSON a file would hold (pretty, two-space indent).
  std::string to_json() const;

  // A warning to show when precision is not 4 (result objects read at 4), else empty.
  std::string precision_warning() const;
};

}  // namespace vextil
