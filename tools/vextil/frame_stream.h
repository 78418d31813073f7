// Frame streams: how the tool stores frames in a file or pipe.
//   binary : each frame as a 4-byte big-endian length followed by the frame bytes (the layout of
//            the batch call's output entries);
//   base64 : one frame per line in standard Base64 (RFC 4648, padded).
// A reader recognises the form by the first byte (a binary stream starts with 00, the high byte
// of a frame length) unless told which one to expect.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vextil {

enum class FrameFormat { kAuto, kBinary, kBase64 };

class FrameWriter {
 public:
  FrameWriter(std::FILE* out, FrameFormat format) : out_(out), format_(format) {}
  void write(std::string_view frame);
  bool flush();  // false when the output could not be written

 private:
  std::FILE* out_;
  FrameFormat format_;
  std::string buffer_;
};

class FrameReader {
 public:
  enum class Status { kFrame, kEnd, kError };

  FrameReader(std::FILE* in, FrameFormat format) : in_(in), format_(format) {}

  // Reads the next frame. kFrame: frame() holds its bytes (none for a zero length) and, for
  // Base64 input, text() the line it came from. kError: error() says what is wrong, naming the
  // frame and where it is (where() and problem() are its two parts); a binary stream cannot be
  // read past it.
  Status next();

  const std::string& frame() const { return frame_; }
  std::string_view text() const { return text_; }
  const std::string& error() const { return error_; }
  const std::string& where() const { return where_; }
  const std::string& problem() const { return problem_; }
  uint64_t index() const { return index_; }    // 1-based number of the last frame read
  uint64_t offset() const { return offset_; }  // byte offset of the last frame's first byte
  uint64_t bytes_read() const { return bytes_read_; }
  FrameFormat format() const { return format_; }

 private:
  Status next_binary();
  Status next_base64();
  size_t read_some(char* dst, size_t n);
  Status fail(std::string where, std::string problem);

  std::FILE* in_;
  FrameFormat format_;
  std::string frame_;
  std::string line_;
  std::string_view text_;
  std::string error_, where_, problem_;
  uint64_t index_ = 0;
  uint64_t offset_ = 0;
  uint64_t bytes_read_ = 0;
};

}  // namespace vextil
