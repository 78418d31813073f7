/*
 * Passes the whole byte range to simdjson and returns its verdict.
 */
#include "codec/utf8.h"

#include <simdjson.h>

namespace qv::codec {

bool is_valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

}  // namespace qv::codec
