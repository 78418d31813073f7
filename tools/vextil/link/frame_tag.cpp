#include "frame_tag.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vextil {
namespace {

constexpr size_t kMinKey = 16;
constexpr size_t kMaxKey = 4096;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
  return text;
}

}  // namespace

std::optional<FrameTag> FrameTag::load(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open the key file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::vector<unsigned char> key;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the key file " + path + " is not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    error = "the key file " + path + " may be read or written by group or others (mode " +
            octal_mode(st.st_mode) + "): refused; make it private with chmod 600 " + path;
  } else if (st.st_size < static_cast<off_t>(kMinKey) || st.st_size > static_cast<off_t>(kMaxKey)) {
    error = "the key file " + path + " holds " + std::to_string(st.st_size) +
            " bytes; a key is 16 to 4096 bytes (for example: head -c 32 /dev/urandom > " + path +
            ")";
  } else {
    key.resize(static_cast<size_t>(st.st_size) + 1);  // one more, to see a file that grew
    size_t got = 0;
    for (ssize_t n;
         got < key.size() && (n = ::read(fd, key.data() + got, key.size() - got)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != static_cast<size_t>(st.st_size)) {
      error = "the key file " + path + " could not be read whole";
      OPENSSL_cleanse(key.data(), key.size());
      key.clear();
    } else {
      key.resize(got);
    }
  }
  ::close(fd);
  if (key.empty()) return std::nullopt;
  return FrameTag(std::move(key));
}

FrameTag::~FrameTag() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

FrameTag& FrameTag::operator=(FrameTag&& other) noexcept {
  if (this != &other) {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

bool FrameTag::tag(std::string_view frame, unsigned char out[32]) const {
  unsigned int n = 32;
  if (::HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), out,
             &n) != nullptr) {
    return true;
  }
  std::memset(out, 0, 32);
  return false;
}

void FrameTag::seal(std::string_view frame, std::string& datagram) const {
  unsigned char t[32];
  tag(frame, t);  // a failed digest gives a tag no receiver accepts
  datagram.assign(frame);
  datagram.append(reinterpret_cast<const char*>(t), kSize);
}

std::optional<std::string_view> FrameTag::open(std::string_view datagram) const {
  if (datagram.size() <= kSize) return std::nullopt;
  const std::string_view frame = datagram.substr(0, datagram.size() - kSize);
  unsigned char t[32];
  if (!tag(frame, t)) return std::nullopt;
  if (CRYPTO_memcmp(t, datagram.data() + frame.size(), kSize) != 0) return std::nullopt;
  return frame;
}

}  // namespace vextil
