// The output convention of the C interface, implemented once: the result is complete before
// deliver() runs; over 2147483647 bytes gives 0; otherwise the bytes are copied when they fit
// (returning their count) or nothing is written (returning minus the count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

int32_t deliver(std::string_view result, uint8_t* out, size_t cap);

}  // namespace qv
