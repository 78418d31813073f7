/*
 * Copies a finished result out or reports its size; the limit is checked first so that the count
 * and its negative both fit int32_t.
 */
#include "lib/deliver.h"

#include <cstring>
#include <limits>

namespace qv {

int32_t deliver(std::string_view result, uint8_t* out, size_t cap) {
  const size_t n = result.size();
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const auto len = static_cast<int32_t>(n);
  // A null out asks for the size: 10 bytes give -10.
  if (out == nullptr || cap < n) return -len;
  if (n != 0) std::memcpy(out, result.data(), n);
  return len;
}

}  // namespace qv
