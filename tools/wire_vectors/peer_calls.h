// The library's sending and receiving roads as the vector generator drives them, through the
// public C interface only: a compressor from code tables, a sender (one batch call per reading,
// templates in a registry context and, with a root, in files), a receiver (the JSON receiving
// call), and hand-built frames for the cases a sender never produces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire_vectors {

struct SensorReading {
  std::string id, status;
  std::string value;  // decimal text, kept as written for the vector file
  std::string unit;
};

struct Reading {
  std::string device, status;
  std::string timestamp;  // decimal text: seconds (below 1e11) or milliseconds since 1970
  std::vector<SensorReading> sensors;
  std::optional<std::string> geohash, url, msg;
};

struct Config {
  uint32_t precision = 4;
  bool seconds_to_ms = true;
  std::vector<std::pair<std::string, std::string>> units, statuses;  // name, code
};

// A compressor handle of the library; ends the process when the library refuses the config.
class Compressor {
 public:
  explicit Compressor(const Config& config);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  uint64_t handle() const { return handle_; }
  // The compact line of r (qv_compress_fact_v1).
  std::string line(const Reading& r) const;

 private:
  uint64_t handle_;
};

// One sending side: a registry context id and a registry root.
class Sender {
 public:
  Sender(const Compressor& c, uint64_t context, std::string root)
      : compressor_(c), context_(context), root_(std::move(root)) {}
  // The frame the batch call gives for one reading; empty when it gives none.
  std::string send(uint32_t aid, bool force_full, const Reading& r) const;

 private:
  const Compressor& compressor_;
  uint64_t context_;
  std::string root_;
};

// One receiving side: a registry context id and a registry root (empty: none).
class Receiver {
 public:
  Receiver(uint64_t context, std::string root) : context_(context), root_(std::move(root)) {}
  // The receiving call's answer to one frame.
  std::string receive(std::string_view frame) const;

 private:
  uint64_t context_;
  std::string root_;
};

// The receiving call's answer to a request text, as given.
std::string decompress_request(std::string_view request);

// A frame from its parts, with the CRC-8 of the body and the CRC-16 trailer computed.
std::string build_frame(uint8_t command, const std::vector<uint32_t>& addresses, uint8_t tid,
                        uint64_t timestamp, std::string_view body);

// The frame with its last two bytes replaced by the CRC-16 of the bytes before them.
std::string with_crc16(std::string frame);

std::string base64(std::string_view bytes);     // standard alphabet, padded
std::string base64url(std::string_view bytes);  // URL-safe alphabet, unpadded

}  // namespace wire_vectors
