// The check of the library's paths: frames go through the library's receiving call on a
// context of their own, and each object that comes back must hold the reading that was sent
// (vextil::RoundTripCheck: statuses and units as the code tables wrote them, values at
// precision 4, the timestamp as the compressor recorded it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace compare {

class Workload;

// frames[i] must be the frame of reading i. false with the first difference in *problem.
// The receiver first takes `before` (the frames of an earlier pass on the same context),
// unchecked.
bool frames_carry_readings(const Workload& w, const std::vector<std::string_view>& frames,
                           std::string& problem, const std::vector<std::string>& before = {});

}  // namespace compare
