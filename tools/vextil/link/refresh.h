// The two ends of refresh requests (carriage.h has their layout): a collector bounds how often
// it asks, and a sender remembers what it was asked for until the template's FULL frame went.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace vextil::link {

// Bounds the refresh requests a collector sends: at most one per template in `interval`, and
// at most `per_second` in all.
class RefreshLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RefreshLimiter(Clock::duration interval, uint32_t per_second)
      : interval_(interval), per_second_(per_second) {}

  // Whether a request for (sender, aid, tid) may go now; counts it when it may.
  bool allow(uint64_t sender, uint32_t aid, uint8_t tid, Clock::time_point now);

 private:
  Clock::duration interval_;
  uint32_t per_second_;
  Clock::time_point second_{};
  uint32_t in_second_ = 0;
  std::unordered_map<uint64_t, Clock::time_point> last_;  // by a hash of (sender, aid, tid)
};

// The templates a sender was asked to refresh. A reading of such an agent is sent as a FULL
// frame, once per batch (its later readings in the batch follow that frame), until a FULL
// frame of the template asked for has gone; a request whose template sends nothing for a
// minute is dropped.
class PendingRefreshes {
 public:
  using Clock = std::chrono::steady_clock;

  void ask(uint32_t aid, uint8_t tid, Clock::time_point now);
  // Whether the next reading of aid in this batch must be a FULL frame; `batch` holds the
  // agents already forced in the batch.
  bool force(uint32_t aid, std::unordered_set<uint32_t>& batch) const;
  // A frame of (aid, tid) went out.
  void sent(uint32_t aid, uint8_t tid, bool full);
  bool empty() const { return asked_.empty(); }

 private:
  std::unordered_map<uint64_t, Clock::time_point> asked_;  // by aid << 8 | tid
  std::unordered_map<uint32_t, uint32_t> agents_;          // aid -> templates asked for
};

}  // namespace vextil::link
