// Receiver: the receiving road through the library's JSON call. Each frame goes in Base64 in a
// request naming the receiver's context and, when the frame is to be saved, its registry root
// (without it the library changes only memory); one JSON object comes back: the readings and
// "__packet_meta__", or an error object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vextil {

class Receiver {
 public:
  Receiver(uint64_t context, std::string_view registry_root);

  // The result object for one frame, a view valid until the next call. The bytes after it in
  // the buffer (at least 64) may be read, so it can be parsed in place.
  std::string_view receive(std::string_view frame, bool with_root = true);
  // The same for a frame already in Base64 (passed to the library as it is).
  std::string_view receive_base64(std::string_view text, bool with_root = true);

  // The request receive() sends for a frame, a view valid until the next call.
  std::string_view request(std::string_view frame, bool with_root = true);

  // True for the error objects: those without readings ({"error":...}) and the CRC-16 mismatch
  // object ({"__packet_meta__":{...},"error":"CRC16 mismatch"}).
  static bool is_error(std::string_view result);

 private:
  std::string_view call();

  void start(bool with_root);

  std::string prefix_, root_prefix_;  // the request up to the frame, without and with the root
  std::string request_;
  std::vector<char> out_;
};

}  // namespace vextil
