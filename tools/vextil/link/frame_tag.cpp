/*
 * Loads a key from a private file into memory pages of its own and uses it to add and check the
 * tags of datagrams. load does the checks and hands the pages to a FrameTag, which is their only
 * owner until release wipes and unmaps them. seal and open both rely on tag, so sender and
 * receiver compute the same digest over the same bytes. A moved-from object has no key, and its
 * open accepts nothing.
 */
#include "frame_tag.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vextil {
namespace {

constexpr size_t kMinKey = 16;
constexpr size_t kMaxKey = 4096;
constexpr size_t kKeyPages = 8192;  // the largest key and the byte that shows a longer file

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
  return text;
}

}  // namespace

std::optional<FrameTag> FrameTag::load(const std::string& path, std::string& error) {
  // O_NONBLOCK: a FIFO given as the key file is refused below instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open the key file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  unsigned char* key = nullptr;
  size_t got = 0;
  // The checks look at the open descriptor and not the path, so the file that was checked is the
  // one read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the key file " + path + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    error = "the key file " + path + " belongs to another user (uid " +
            std::to_string(st.st_uid) + "): refused; the key file must be the running user's own";
  } else if ((st.st_mode & 077) != 0) {
    // Any bit for group or others is enough: mode 640 leaves 040 under the mask 077 and is
    // refused, 600 and 400 leave 0.
    error = "the key file " + path + " may be read or written by group or others (mode " +
            octal_mode(st.st_mode) + "): refused; make it private with chmod 600 " + path;
  } else if (st.st_size < static_cast<off_t>(kMinKey) || st.st_size > static_cast<off_t>(kMaxKey)) {
    error = "the key file " + path + " holds " + std::to_string(st.st_size) +
            " bytes; a key is 16 to 4096 bytes (for example: head -c 32 /dev/urandom > " + path +
            ")";
  } else if ((key = static_cast<unsigned char*>(::mmap(nullptr, kKeyPages, PROT_READ | PROT_WRITE,
                                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) ==
             MAP_FAILED) {
    // MAP_FAILED is not null, and a null key is what marks failure below.
    key = nullptr;
    error = "cannot keep the key of " + path + " in memory: " + std::strerror(errno);
  } else {
    ::madvise(key, kKeyPages, MADV_DONTDUMP);
    ::mlock(key, kKeyPages);  // best effort: kept out of swap where the limits allow
    const size_t want = static_cast<size_t>(st.st_size) + 1;  // one more, to see a file that grew
    // Reads may come back short, so they go on until the end of the file or want bytes. For a
    // 32-byte file want is 33: a file that grew gives 33, one that shrank fewer than 32, and both
    // are refused below.
    for (ssize_t n; got < want && (n = ::read(fd, key + got, want - got)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != static_cast<size_t>(st.st_size)) {
      error = "the key file " + path + " could not be read whole";
      // Wiped before unmapping, with a call the compiler may not drop as it may a plain memset.
      OPENSSL_cleanse(key, kKeyPages);
      ::munmap(key, kKeyPages);
      key = nullptr;
    }
  }
  ::close(fd);
  if (key == nullptr) return std::nullopt;
  return FrameTag(key, got);
}

// Does nothing on an object without a key, so it can run after a move or twice.
void FrameTag::release() {
  if (key_ == nullptr) return;
  OPENSSL_cleanse(key_, kKeyPages);
  ::munmap(key_, kKeyPages);
  key_ = nullptr;
  size_ = 0;
}

FrameTag::~FrameTag() { release(); }

FrameTag& FrameTag::operator=(FrameTag&& other) noexcept {
  // Without this test a move onto itself would wipe the key it is about to take.
  if (this != &other) {
    release();
    key_ = other.key_;
    size_ = other.size_;
    // Ownership leaves other here; otherwise both destructors would unmap the same pages.
    other.key_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

// Writes the full 32-byte digest, of which seal and open use the first 16 bytes. Callers that
// compare must check the result, since out is all zeros when it is false.
bool FrameTag::tag(std::string_view frame, unsigned char out[32]) const {
  unsigned int n = 32;
  if (key_ != nullptr && ::HMAC(EVP_sha256(), key_, static_cast<int>(size_),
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
  // An empty frame is refused as well: the shortest datagram that gets further has 17 bytes.
  if (datagram.size() <= kSize) return std::nullopt;
  const std::string_view frame = datagram.substr(0, datagram.size() - kSize);
  unsigned char t[32];
  if (!tag(frame, t)) return std::nullopt;
  if (CRYPTO_memcmp(t, datagram.data() + frame.size(), kSize) != 0) return std::nullopt;
  // A view into the caller's datagram, valid only as long as those bytes are.
  return frame;
}

}  // namespace vextil
