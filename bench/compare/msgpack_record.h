// A reading as a MessagePack map, the record a gateway would send instead of compact lines:
//   {"device": str, "status": str, "timestamp": num,
//    "sensors": [{"id": str, "status": str, "value": num, "unit": str}, ...],
//    "geohash": str, "url": str, "msg": str}        (the last three only when present)
// A number that is a whole number (below 2^53) is written as an integer, any other as float64,
// as a JSON-to-MessagePack converter writes the reading's JSON numbers.
#pragma once

#include <cstring>
#include <msgpack.hpp>
#include <string_view>

#include "reading.h"

namespace compare {

// A fixed buffer the packer writes into; what does not fit sets overflow.
struct PackBuffer {
  char* data;
  size_t capacity;
  size_t size = 0;
  bool overflow = false;

  void write(const char* p, size_t n) {
    if (n > capacity - size) {
      overflow = true;
      return;
    }
    std::memcpy(data + size, p, n);
    size += n;
  }
};

// Appends the map of r to out.
void pack_reading(const vextil::Reading& r, PackBuffer& out);

// Reads one map into r (its buffers reused) with msgpack-c's parser and a visitor that writes
// each field into the record as it is met (no object tree, no zone). false when msg is not
// such a map.
bool unpack_reading(std::string_view msg, vextil::Reading& r);

}  // namespace compare
