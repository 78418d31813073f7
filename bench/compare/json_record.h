// A reading as its compact JSON line (vextil::append_reading_json writes it), read back with
// simdjson's DOM parser into the reading record, as a collector receiving JSON would.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "reading.h"

namespace compare {

// text must be followed by simdjson::SIMDJSON_PADDING readable bytes. Fills r (its buffers
// reused); false when text is not a reading.
bool parse_reading_json(simdjson::dom::parser& parser, std::string_view text, vextil::Reading& r);

}  // namespace compare
