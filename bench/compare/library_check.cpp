/*
 * Replays frames in order through one receiver on a fresh context and compares each answer with
 * the reading at the same index, stopping at the first mismatch.
 */
#include "library_check.h"

#include "receiver.h"
#include "round_trip_check.h"
#include "workload.h"

namespace compare {

bool frames_carry_readings(const Workload& w, const std::vector<std::string_view>& frames,
                           std::string& problem, const std::vector<std::string>& before) {
  // Equal counts let one index serve both lists below.
  if (frames.size() != w.readings.size()) {
    problem = std::to_string(frames.size()) + " frames for " + std::to_string(w.readings.size()) +
              " readings";
    return false;
  }
  vextil::Receiver receiver(fresh_context(), "");
  vextil::RoundTripCheck check(w.config, w.compressor);
  // These frames leave their templates in the receiver's context, which later frames may depend
  // on.
  for (const std::string& f : before) receiver.receive(f);
  std::string difference;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].empty()) {
      problem = "reading " + std::to_string(i + 1) + ": no frame";
      return false;
    }
    if (!check.matches(w.readings[i], receiver.receive(frames[i]), difference)) {
      problem = "reading " + std::to_string(i + 1) + ": " + difference;
      return false;
    }
  }
  return true;
}

}  // namespace compare
