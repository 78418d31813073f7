// AllowList: the senders a UDP receiver accepts, as addresses or networks ("10.1.2.3",
// "10.1.0.0/16", "::1", "fd00::/8"). An IPv4 sender seen through an IPv6 socket
// (::ffff:10.1.2.3) is matched as the IPv4 address it is. An empty list allows everyone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "udp_link.h"

namespace vextil {

class AllowList {
 public:
  // Adds ADDR[/PREFIX]; false with a message when it is not one. Bits beyond the prefix are
  // ignored ("10.1.2.3/16" is 10.1.0.0/16).
  bool add(std::string_view given, std::string& error);
  bool empty() const { return entries_.empty(); }
  bool permits(const SocketAddress& sender) const;

 private:
  struct Entry {
    int family;
    uint8_t bytes[16];
    unsigned prefix;
  };
  std::vector<Entry> entries_;
};

}  // namespace vextil
