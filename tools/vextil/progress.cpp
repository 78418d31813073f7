/*
 * Redraws a counter in place on stderr and finds the input size its percentage is based on;
 * update() returns early unless a redraw is due, so it can be called often.
 */
#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "text_format.h"

namespace vextil {

Progress::Progress(std::string label, std::string unit, uint64_t total_bytes)
    : label_(std::move(label)),
      unit_(std::move(unit)),
      total_bytes_(total_bytes),
      enabled_(::isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      last_(start_) {}

void Progress::update(uint64_t count, uint64_t bytes_done) {
  if (!enabled_) return;
  const auto now = Clock::now();
  if (now - start_ < std::chrono::milliseconds(500) ||
      now - last_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_ = now;
  shown_ = true;
  // The carriage return and the erase sequence clear the old line first, so a shorter text leaves
  // no remains of a longer one.
  std::string text = "\r\033[K" + label_ + ": " + format_count(count) + " " + unit_;
  if (total_bytes_ > 0) {
    text += " (" + std::to_string(bytes_done * 100 / total_bytes_) + "%)";
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void Progress::finish() {
  // A second call, such as the destructor's after an explicit one, does nothing.
  if (shown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
}

uint64_t stream_size(std::FILE* f) {
  struct stat st {};
  // A pipe has no size known in advance; 0 makes update() omit the percentage.
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace vextil
