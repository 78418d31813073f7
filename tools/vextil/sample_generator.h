// SampleGenerator: deterministic, seeded readings of simulated devices, for the demo and the
// tests. Three kinds of device report at their own pace from 2024-03-01 00:00 UTC on:
//   weather stations (ws-NNNN, every 5 min, timestamps in whole seconds): temperature with a
//     daily cycle, humidity, pressure, wind, rain;
//   power meters (pm-NNNN, every minute, timestamps in milliseconds): voltage, current, power,
//     energy, frequency, power factor;
//   trackers (trk-NNNN, every 2 min, timestamps in seconds with milliseconds): battery, speed,
//     some a cargo temperature, a geohash that stays put while parked at one of a few sites
//     and moves along the road between them, some a fixed url.
// Values drift slowly; now and then a device changes status, a sensor goes stale or a message
// is sent; a few devices gain or lose a sensor part way through. Only integer arithmetic and
// the exactly rounded floating-point operations (+ - * /, square root, remainder, rounding)
// are used, so a seed gives the same bytes on every machine.
#pragma once

#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include "reading.h"

namespace vextil {

struct SampleOptions {
  uint64_t readings = 100000;
  uint32_t devices = 300;
  uint64_t seed = 1;
};

class SampleGenerator {
 public:
  explicit SampleGenerator(const SampleOptions& options);
  ~SampleGenerator();
  SampleGenerator(const SampleGenerator&) = delete;
  SampleGenerator& operator=(const SampleGenerator&) = delete;

  // The next reading in time order; false once options.readings have been produced.
  bool next(Reading& r);

  struct Device;

 private:
  struct Due {
    int64_t at_ms;
    uint32_t device;
    bool operator>(const Due& o) const {
      return at_ms != o.at_ms ? at_ms > o.at_ms : device > o.device;
    }
  };

  uint64_t left_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
};

}  // namespace vextil
