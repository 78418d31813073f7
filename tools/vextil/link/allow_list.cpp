/*
 * Decides whether a sender's address falls inside one of a list of address ranges. add() turns one
 * --allow text into a family, address bytes and a prefix length and appends it to entries_;
 * permits() reduces a sender to the same form and compares leading bits until an entry matches.
 * IPv4-mapped addresses become IPv4 on both sides, so the two spellings meet in one family.
 */
#include "allow_list.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vextil {
namespace {

// Whole bytes first, then the high bits of the next: prefix 20 compares 2 bytes and masks the
// third with 0xF0. With rest 0 it returns early, as prefix 32 or 128 has no next byte.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned prefix) {
  const unsigned whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool AllowList::add(std::string_view given, std::string& error) {
  std::string_view address = given, prefix;
  if (const size_t slash = given.find('/'); slash != std::string_view::npos) {
    address = given.substr(0, slash);
    prefix = given.substr(slash + 1);
  }
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  Entry e{};
  const std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), e.bytes) == 1) {
    e.family = AF_INET;
    e.prefix = 32;
  } else if (::inet_pton(AF_INET6, text.c_str(), e.bytes) == 1) {
    e.family = AF_INET6;
    e.prefix = 128;
  } else {
    error = "--allow \"" + std::string(given) +
            "\": not an IPv4 or IPv6 address, optionally with /PREFIX (names are not accepted)";
    return false;
  }
  if (given.find('/') != std::string_view::npos) {
    unsigned p = 0;
    const auto r = std::from_chars(prefix.data(), prefix.data() + prefix.size(), p);
    if (prefix.empty() || r.ec != std::errc() || r.ptr != prefix.data() + prefix.size() ||
        p > e.prefix) {
      error = "--allow \"" + std::string(given) + "\": the prefix must be a number from 0 to " +
              std::to_string(e.prefix);
      return false;
    }
    e.prefix = p;
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (e.family == AF_INET6 && e.prefix >= 96 && std::memcmp(e.bytes, kMapped, 12) == 0) {
    // ::ffff:a.b.c.d is matched as a.b.c.d, as senders are.
    std::memmove(e.bytes, e.bytes + 12, 4);
    e.family = AF_INET;
    e.prefix -= 96;
  }
  entries_.push_back(e);
  return true;
}

bool AllowList::permits(const SocketAddress& sender) const {
  // An empty list means no restriction.
  if (entries_.empty()) return true;
  const SocketAddress s = sender.unmapped();
  const uint8_t* bytes = nullptr;
  if (s.family() == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&s.storage)->sin_addr);
  } else if (s.family() == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(&s.storage)->sin6_addr.s6_addr;
  } else {
    return false;
  }
  for (const Entry& e : entries_) {
    if (e.family == s.family() && same_prefix(bytes, e.bytes, e.prefix)) return true;
  }
  return false;
}

}  // namespace vextil
