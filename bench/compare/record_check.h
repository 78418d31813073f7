// The check every rival path passes before it is timed: the reading record its receiving side
// rebuilt holds what was sent. Ids, statuses, units, geohash, url and message exactly; the
// timestamp to the millisecond; each value to half a unit of the fourth decimal place.
#pragma once

#include <string>

#include "reading.h"

namespace compare {

// false with the first difference in *difference.
bool same_reading(const vextil::Reading& sent, const vextil::Reading& got, std::string& difference);

}  // namespace compare
