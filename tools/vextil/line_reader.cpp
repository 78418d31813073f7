#include "line_reader.h"

#include <sys/types.h>

#include <cstdlib>

namespace vextil {

LineReader::~LineReader() {
  std::free(buffer_);
}

bool LineReader::next(std::string_view& line) {
  const ssize_t n = ::getline(&buffer_, &capacity_, in_);
  if (n < 0) return false;
  ++number_;
  bytes_read_ += static_cast<uint64_t>(n);
  size_t len = static_cast<size_t>(n);
  if (len > 0 && buffer_[len - 1] == '\n') --len;
  if (len > 0 && buffer_[len - 1] == '\r') --len;
  line = std::string_view(buffer_, len);
  return true;
}

}  // namespace vextil
