// FrameTag: the authentication of frames on a UDP link. A datagram carries the frame, exactly as
// the wire format defines it, followed by a 16-byte tag: the first 16 bytes of HMAC-SHA-256
// (OpenSSL libcrypto) over the frame, keyed with every byte of a key file. The receiver checks
// the tag in constant time before the frame goes anywhere near the library. The tag proves who
// made the frame; it does not hide it, and a recorded datagram can be sent again.
//
// The key file must be a regular file of 16 to 4096 bytes, owned by the user the process runs
// as, that neither group nor others may read or write (mode 600 or 400); opening it never waits
// (a FIFO is refused, not read). The key is never printed, lives in memory kept out of core
// dumps, and is wiped at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextil {

class FrameTag {
 public:
  static constexpr size_t kSize = 16;

  // nullopt with a message (naming the file, never its bytes) when the file is refused.
  static std::optional<FrameTag> load(const std::string& path, std::string& error);

  ~FrameTag();
  FrameTag(FrameTag&& other) noexcept : key_(other.key_), size_(other.size_) {
    other.key_ = nullptr;
    other.size_ = 0;
  }
  FrameTag& operator=(FrameTag&& other) noexcept;
  FrameTag(const FrameTag&) = delete;
  FrameTag& operator=(const FrameTag&) = delete;

  // Sets datagram to the frame followed by its tag.
  void seal(std::string_view frame, std::string& datagram) const;
  // The frame of a datagram whose tag verifies; nullopt for a datagram too short to hold a tag
  // and a frame, or whose tag differs.
  std::optional<std::string_view> open(std::string_view datagram) const;

 private:
  FrameTag(unsigned char* key, size_t size) : key_(key), size_(size) {}
  bool tag(std::string_view frame, unsigned char out[32]) const;
  void release();

  unsigned char* key_;  // kKeyPages bytes of their own pages, excluded from core dumps
  size_t size_;
};

}  // namespace vextil
