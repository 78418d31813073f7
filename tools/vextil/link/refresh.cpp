/*
 * Keeps refresh requests in bounds on both ends. RefreshLimiter spaces out the requests for one
 * template and caps their number per second; PendingRefreshes remembers which templates were asked
 * for until a FULL frame goes out or a minute passes. In the latter, agents_ holds the number of
 * asked_ entries for each agent, so the two must change together.
 */
#include "refresh.h"

namespace vextil::link {

bool RefreshLimiter::allow(uint64_t sender, uint32_t aid, uint8_t tid, Clock::time_point now) {
  if (now - second_ >= std::chrono::seconds(1)) {
    second_ = now;
    in_second_ = 0;
    // Entries older than the interval say nothing any more.
    for (auto it = last_.begin(); it != last_.end();) {
      it = now - it->second >= interval_ ? last_.erase(it) : std::next(it);
    }
  }
  // Tested before an entry is made, so a request refused by the cap does not start its interval.
  if (in_second_ >= per_second_) return false;
  const uint64_t key = sender * 0x9E3779B97F4A7C15ull ^ (uint64_t{aid} << 8 | tid);
  const auto [it, fresh] = last_.try_emplace(key, now);
  if (!fresh) {
    // A refusal leaves the stored time alone, so constant asking cannot starve a template: with 50
    // ms, asks at 0, 30 and 60 ms pass at 0 and 60.
    if (now - it->second < interval_) return false;
    it->second = now;
  }
  ++in_second_;
  return true;
}

void PendingRefreshes::ask(uint32_t aid, uint8_t tid, Clock::time_point now) {
  for (auto it = asked_.begin(); it != asked_.end();) {
    if (now - it->second < std::chrono::minutes(1)) {
      ++it;
      continue;
    }
    const auto agent = static_cast<uint32_t>(it->first >> 8);
    if (--agents_[agent] == 0) agents_.erase(agent);
    it = asked_.erase(it);
  }
  // Asking again keeps the first time and does not raise the agent's count.
  if (asked_.try_emplace(uint64_t{aid} << 8 | tid, now).second) ++agents_[aid];
}

bool PendingRefreshes::force(uint32_t aid, std::unordered_set<uint32_t>& batch) const {
  // True once per batch for an agent with something pending; other agents are not put into batch.
  return agents_.count(aid) != 0 && batch.insert(aid).second;
}

void PendingRefreshes::sent(uint32_t aid, uint8_t tid, bool full) {
  // The count drops only if an entry was really erased, so an unasked FULL frame changes nothing.
  if (full && asked_.erase(uint64_t{aid} << 8 | tid) != 0 && --agents_[aid] == 0) {
    agents_.erase(aid);
  }
}

}  // namespace vextil::link
