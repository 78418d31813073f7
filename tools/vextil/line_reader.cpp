/*
 * Cuts the bytes of a descriptor into lines inside one buffer. next() first looks for a line break
 * among the unread bytes, and only when it can return nothing from them moves them to the front,
 * enlarges the buffer if it is full and reads more. The unread range and the truncation state
 * carry over between calls. A final line without a break is still returned once the stream has
 * ended.
 */
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stop_signal.h"

namespace vextil {

bool LineReader::next(std::string_view& line) {
  bool skipping = truncated_;  // the rest of a line cut at kMaxLine
  truncated_ = false;
  for (;;) {
    const char* from = buffer_.data() + start_;
    const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    if (skipping) {
      const size_t skipped = nl != nullptr ? static_cast<size_t>(nl - from) + 1 : end_ - start_;
      start_ += skipped;
      bytes_read_ += skipped;
      skipping = nl == nullptr;
      if (!skipping) continue;
    } else if (nl == nullptr && end_ - start_ >= kMaxLine) {
      line = std::string_view(from, kMaxLine);
      start_ += kMaxLine;
      bytes_read_ += kMaxLine;
      ++number_;
      truncated_ = true;
      return true;
    } else if (nl != nullptr || (ended_ && start_ < end_)) {
      const size_t taken = nl != nullptr ? static_cast<size_t>(nl - from) + 1 : end_ - start_;
      size_t len = nl != nullptr ? taken - 1 : taken;
      if (len > 0 && from[len - 1] == '\r') --len;
      line = std::string_view(from, len);
      start_ += taken;
      bytes_read_ += taken;
      ++number_;
      return true;
    }
    if (ended_) return false;
    if (start_ > 0) {  // keep the partial line at the front
      std::memmove(buffer_.data(), from, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // The buffer is never full at kMaxLine here, as that case returned above. So read() always
    // gets room, and a 0 from it means the end of the stream.
    if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, kMaxLine));
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR && stop_signal() == 0) continue;
    if (n <= 0) {
      failed_ = n < 0;
      ended_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

bool LineReader::ready() const { return wait_ready(0); }

bool LineReader::wait_ready(int timeout_ms) const {
  if (ended_ || std::memchr(buffer_.data() + start_, '\n', end_ - start_) != nullptr) return true;
  pollfd p{fd_, POLLIN, 0};
  // A signal or error (-1) counts as ready; only a timeout gives 0.
  return ::poll(&p, 1, timeout_ms) != 0;
}

}  // namespace vextil
