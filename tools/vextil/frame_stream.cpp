/*
 * Stores frames in a file or pipe and reads them back, either with a binary length in front or as
 * lines of Base64. The writer gathers output in a buffer and passes it on in large pieces, so its
 * user has to call flush() at the end and check the result. The reader settles the format once, on
 * the first byte, and then returns one frame per call, keeping a byte count from which frame
 * positions and error messages are made.
 */
#include "frame_stream.h"

#include "base64.h"

namespace vextil {
namespace {

// Frames the library makes are far smaller; a length beyond this is a damaged stream.
constexpr uint32_t kMaxFrame = 256u << 20;
// A Base64 line is read whole before it is decoded: no frame a receiver learns from (a FULL
// line of at most --max-line, 16 MiB at the most) needs more.
constexpr size_t kMaxBase64Line = 24u << 20;

}  // namespace

void FrameWriter::write(std::string_view frame) {
  if (format_ == FrameFormat::kBase64) {
    append_base64(buffer_, frame);
    buffer_.push_back('\n');
  } else {
    // The length goes out high byte first: a frame of 300 bytes starts with 00 00 01 2C.
    const auto n = static_cast<uint32_t>(frame.size());
    const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
    buffer_.append(head, 4);
    buffer_.append(frame);
  }
  // The result can be dropped here because stdio's error flag stays set after a failed write, so
  // the caller's last flush() still returns false.
  if (buffer_.size() >= (1u << 20)) flush();
}

// The buffer is emptied even when the write fails, so lost bytes are not tried again.
bool FrameWriter::flush() {
  const bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), out_) == buffer_.size();
  buffer_.clear();
  return std::fflush(out_) == 0 && ok && !std::ferror(out_);
}

size_t FrameReader::read_some(char* dst, size_t n) {
  const size_t got = std::fread(dst, 1, n, in_);
  bytes_read_ += got;
  return got;
}

// Returns kError so that callers can report and leave in one statement.
FrameReader::Status FrameReader::fail(std::string where, std::string problem) {
  where_ = std::move(where);
  problem_ = std::move(problem);
  error_ = where_ + ": " + problem_;
  return Status::kError;
}

FrameReader::Status FrameReader::next() {
  // The byte is only peeked at and put back, so bytes_read_ stays at 0. Lengths below 16 MiB begin
  // with 00, a byte that Base64 text cannot contain.
  if (format_ == FrameFormat::kAuto) {
    const int c = std::getc(in_);
    if (c == EOF) return Status::kEnd;
    std::ungetc(c, in_);
    format_ = c == 0 ? FrameFormat::kBinary : FrameFormat::kBase64;
  }
  return format_ == FrameFormat::kBinary ? next_binary() : next_base64();
}

FrameReader::Status FrameReader::next_binary() {
  char head[4];
  const uint64_t start = bytes_read_;
  const size_t got = read_some(head, 4);
  // The end of input between two frames is a normal end; after one to three bytes of a length it
  // is an error.
  if (got == 0) return Status::kEnd;
  ++index_;
  offset_ = start;
  const std::string where =
      "frame " + std::to_string(index_) + " at byte offset " + std::to_string(start);
  if (got < 4) return fail(where, "the stream ends inside its 4-byte length");
  const uint32_t length = (uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                          (uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                          (uint32_t{static_cast<unsigned char>(head[2])} << 8) |
                          static_cast<unsigned char>(head[3]);
  if (length > kMaxFrame) {
    return fail(where, "length " + std::to_string(length) +
                           " is not a frame length (is this a length-prefixed frame stream?)");
  }
  // Read in steps, so that a damaged length on a short stream costs no large allocation.
  frame_.clear();
  while (frame_.size() < length) {
    // Memory grows by at most 1 MiB ahead of the bytes that have really arrived.
    const size_t step = std::min<size_t>(length - frame_.size(), 1u << 20);
    const size_t old = frame_.size();
    frame_.resize(old + step);
    const size_t n = read_some(frame_.data() + old, step);
    // Cut back to what was read, so that the message below gives the true count.
    frame_.resize(old + n);
    if (n < step) {
      return fail(where, std::to_string(length) + " bytes announced, but the stream ends after " +
                             std::to_string(frame_.size()));
    }
  }
  // Until here offset_ pointed at the length, which is where errors are reported; a good frame
  // starts four bytes later.
  offset_ = start + 4;
  text_ = {};
  return Status::kFrame;
}

FrameReader::Status FrameReader::next_base64() {
  for (;;) {
    line_.clear();
    const uint64_t start = bytes_read_;
    int c;
    uint64_t skipped = 0;  // bytes of a line too long to be a frame, not kept
    // getc_unlocked takes no lock on the stream, so only one thread may read from it.
    while ((c = getc_unlocked(in_)) != EOF && c != '\n') {
      if (line_.size() < kMaxBase64Line) {
        line_.push_back(static_cast<char>(c));
      } else {
        // The rest of the line is read but not stored, so the next call starts on a new line. A
        // frame of 16 MiB takes about 21.4 MiB of Base64 and stays under the limit.
        ++skipped;
      }
    }
    bytes_read_ += line_.size() + skipped + (c == '\n' ? 1 : 0);
    // A last line without a newline still counts as a frame.
    if (c == EOF && line_.empty()) return Status::kEnd;
    if (skipped > 0) {
      ++index_;
      offset_ = start;
      line_.clear();
      return fail("frame " + std::to_string(index_) + " (the line at byte offset " +
                      std::to_string(start) + ")",
                  "longer than the " + std::to_string(kMaxBase64Line) +
                      " bytes of Base64 that a frame the receiver accepts can take");
    }
    while (!line_.empty() &&
           (line_.back() == '\r' || line_.back() == ' ' || line_.back() == '\t')) {
      line_.pop_back();
    }
    size_t first = 0;
    while (first < line_.size() && (line_[first] == ' ' || line_[first] == '\t')) ++first;
    if (first == line_.size()) continue;  // blank lines separate nothing
    ++index_;
    offset_ = start;
    // A view into line_, valid only until the next call to next().
    text_ = std::string_view(line_).substr(first);
    auto bytes = decode_base64(text_);
    if (!bytes) {
      // The whole line has been consumed, so the caller may go on with the next one after this
      // error.
      return fail("frame " + std::to_string(index_) + " (the line at byte offset " +
                      std::to_string(start) + ")",
                  "not valid Base64");
    }
    frame_ = std::move(*bytes);
    return Status::kFrame;
  }
}

}  // namespace vextil
