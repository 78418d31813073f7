/*
 * Simulates a set of devices and hands out their readings in time order. The constructor gives
 * each device its own random stream and starting values and queues its first due time. next()
 * takes the earliest due device, lets weather(), meter() or tracker() advance its state and fill
 * the reading, and queues the device again. Since a device draws from its own rng, the number and
 * order of those draws decide its output: adding, dropping or moving a draw changes what the
 * device reports afterwards for the same seed.
 */
#include "sample_generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

namespace vextil {
namespace {

constexpr int64_t kStartMs = 1709251200000;  // 2024-03-01 00:00:00 UTC

// xoshiro256** seeded through splitmix64: the same numbers on every platform.
class Rng {
 public:
  // The four state words must not all be zero, or the generator would produce zeros for good.
  // splitmix64 gives four different words for any seed, 0 included, so that cannot happen.
  explicit Rng(uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    // The result and t are taken from s_[1] before the lines below change it; the order of these
    // steps is part of the algorithm.
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // The top 53 bits fill a double's mantissa exactly, so the result lies in [0, 1) and 1.0 itself
  // does not occur.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Scales the top 32 bits to 0..n-1 without a division: a draw of exactly half the range with n =
  // 20 gives 10. n = 0 gives 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
  bool chance(double p) { return uniform() < p; }
  // Roughly normal, mean 0 and deviation 1 (a sum of four uniforms).
  double noise() {
    // Four uniforms have mean 2 and variance 1/3, so subtracting 2 and multiplying by the square
    // root of 3 gives deviation 1. The result stays within about 3.46 either side of 0, which
    // callers rely on.
    return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772;
  }

 private:
  // k must lie between 1 and 63, since a shift by 64 is undefined.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_{};
};

// decimals indexes the table and must be 0 to 4. With 1 decimal, 7.26 becomes 72.6, then 73, then
// 7.3.
double round_to(double x, int decimals) {
  static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
  return std::round(x * kScale[decimals]) / kScale[decimals];
}

double clamp(double x, double lo, double hi) {
  return std::min(hi, std::max(lo, x));
}

// -1 at 05:00, +1 at 15:00, linear in between (a day's temperature, roughly).
double day_curve(int64_t ms) {
  const double h = static_cast<double>((ms / 1000) % 86400) / 3600.0;
  if (h >= 5 && h <= 15) return -1 + 2 * (h - 5) / 10;
  // The fall from 15:00 to 05:00 takes 14 hours and crosses midnight, so early hours get 9 added:
  // 02:00 is 11 hours after the peak and gives about -0.57.
  const double since_peak = h > 15 ? h - 15 : h + 9;
  return 1 - 2 * since_peak / 14;
}

// Halves the longitude and latitude ranges in turn, longitude first, and adds one bit per halving;
// five bits make a character. For latitude 52.5 and longitude 13.4 the first bits are 11010, which
// is 26, the letter "u".
std::string geohash(double lat, double lon, int length) {
  static constexpr char kBase32[] = "0123456789bcdefghjkmnpqrstuvwxyz";
  double lat_lo = -90, lat_hi = 90, lon_lo = -180, lon_hi = 180;
  std::string out;
  bool even = true;
  int bit = 0, ch = 0;
  while (static_cast<int>(out.size()) < length) {
    if (even) {
      const double mid = (lon_lo + lon_hi) / 2;
      ch = ch * 2 + (lon >= mid ? 1 : 0);
      (lon >= mid ? lon_lo : lon_hi) = mid;
    } else {
      const double mid = (lat_lo + lat_hi) / 2;
      ch = ch * 2 + (lat >= mid ? 1 : 0);
      (lat >= mid ? lat_lo : lat_hi) = mid;
    }
    even = !even;
    if (++bit == 5) {
      out.push_back(kBase32[ch]);
      bit = 0;
      ch = 0;
    }
  }
  return out;
}

// Pads to at least four digits: 7 gives "ws-0007", while 12345 keeps its five digits.
std::string numbered(const char* prefix, uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%04u", prefix, n);
  return buf;
}

enum class Kind { kWeather, kMeter, kTracker };

// Device index i: of every 20, 8 are weather stations, 7 power meters and 5 trackers, mixed so
// that a dozen devices already hold every kind.
Kind kind_of(uint32_t i) {
  static constexpr char kPattern[] = "WMTWMWTMWMTWMWTWMWMT";
  const char k = kPattern[i % 20];
  return k == 'W' ? Kind::kWeather : k == 'M' ? Kind::kMeter : Kind::kTracker;
}

int64_t interval_ms(Kind k) {
  return k == Kind::kWeather ? 300000 : k == Kind::kMeter ? 60000 : 120000;
}

struct Site {
  double lat, lon;
};

}  // namespace

// One struct serves the three kinds: a device uses the common fields and those of its own kind,
// and the others keep their defaults. With its own rng, a device's draws do not depend on which
// other devices report in between.
struct SampleGenerator::Device {
  Kind kind;
  std::string id;
  Rng rng;
  int64_t next_ms = 0;
  std::string status;
  int status_left = 0;          // readings left in a passing status (maintenance, degraded)
  std::vector<int> stale_left;  // per sensor: readings left with status "stale"
  // -1 means that the shape does not change; next() tests for that before comparing times.
  int64_t reshape_at_ms = -1;   // when the device gains (or loses) a sensor, if it does
  bool gains_sensor = false;
  bool reshaped = false;

  // Weather station.
  double t_base = 0, t_amp = 0, t_drift = 0, rh_drift = 0, pressure = 0, pressure_mean = 0,
         wind = 0, wind_mean = 0, wind_dir = 0, rain_today = 0, uv = 0;
  bool raining = false;
  int64_t day = 0;

  // Power meter.
  double base_kw = 0, spike_kw = 0, voltage = 230, pf = 0.95, energy = 0, thd = 3;
  int spike_left = 0;

  // Tracker.
  std::array<Site, 4> sites{};
  // steps is 0 while parked. On the road, step counts up to steps on the way from site to target,
  // both indexes into sites; index 0 is the depot.
  int site = 0, target = 0, step = 0, steps = 0, parked_left = 0;
  double battery = 100, cargo = -18;
  bool reefer = false, battery_warned = false;
  std::optional<std::string> url;

  Device(Kind k, std::string name, uint64_t seed) : kind(k), id(std::move(name)), rng(seed) {}
};

namespace {

using Device = SampleGenerator::Device;

void sensor(Reading& r, Device& d, const char* id, double value, const char* unit) {
  // The stale counters go by position in the reading, not by id. Sensors that can appear or vanish
  // are therefore added last, so that the others keep their counters.
  const size_t i = r.sensors.size();
  if (d.stale_left.size() <= i) d.stale_left.resize(i + 1, 0);
  if (d.stale_left[i] > 0) {
    --d.stale_left[i];
  } else if (d.rng.chance(0.003)) {
    // Gives 1 to 4 stale readings, this one included: with 1, the next reading counts down to 0
    // and is "ok" again. The value keeps changing meanwhile.
    d.stale_left[i] = 1 + static_cast<int>(d.rng.below(4));
  }
  r.sensors.push_back({id, d.stale_left[i] > 0 ? "stale" : "ok", value, unit});
}

// A passing status: normal most of the time, now and then `other` for a few readings.
void passing_status(Device& d, const char* normal, const char* other, double p, int min_len,
                    int max_len) {
  if (d.status_left > 0) {
    --d.status_left;
  } else if (d.rng.chance(p)) {
    // The + 1 makes max_len reachable: 2 and 6 give 2 to 6 readings, counting the current one.
    d.status_left =
        min_len + static_cast<int>(d.rng.below(static_cast<uint32_t>(max_len - min_len + 1)));
  }
  d.status = d.status_left > 0 ? other : normal;
}

void maybe_message(Reading& r, Device& d, double p, std::initializer_list<const char*> texts) {
  // The second draw, which picks the text, happens after a hit. texts must not be empty.
  if (!d.rng.chance(p)) return;
  r.msg = *(texts.begin() + d.rng.below(static_cast<uint32_t>(texts.size())));
}

void weather(Reading& r, Device& d, int64_t ms) {
  r.timestamp = static_cast<double>(ms / 1000);
  passing_status(d, "online", "maintenance", 0.004, 2, 6);
  // The rain total runs per UTC day and starts again at the first reading after midnight.
  if (ms / 86400000 != d.day) {
    d.day = ms / 86400000;
    d.rain_today = 0;
  }
  // The factor below 1 pulls the drift back towards 0, so the temperature stays near its daily
  // curve however long the run is.
  d.t_drift = d.t_drift * 0.98 + 0.08 * d.rng.noise();
  const double t = d.t_base + d.t_amp * day_curve(ms) + d.t_drift;
  d.rh_drift = d.rh_drift * 0.97 + 0.5 * d.rng.noise();
  d.pressure += 0.04 * d.rng.noise() - 0.002 * (d.pressure - d.pressure_mean);
  d.wind = std::max(0.0, d.wind + 0.3 * d.rng.noise() - 0.05 * (d.wind - d.wind_mean));
  // The noise term can take off at most about 21 degrees, so adding 360 keeps the argument of
  // fmod, and with it the direction, from going negative.
  d.wind_dir = std::fmod(d.wind_dir + 6 * d.rng.noise() + 360, 360);
  // Rain starts with a chance of 1% per reading and stops with 5%, so a spell lasts about 20
  // readings, or 100 minutes, on average.
  if (d.rng.chance(d.raining ? 0.05 : 0.01)) d.raining = !d.raining;
  if (d.raining) d.rain_today += d.rng.uniform(0, 0.6);

  sensor(r, d, "t", round_to(t, 1), "degC");
  // Humidity falls 2.5 points per degree above the base temperature: 4 degrees above it gives 62
  // before the drift.
  sensor(r, d, "rh", round_to(clamp(72 - 2.5 * (t - d.t_base) + d.rh_drift, 15, 100), 0),
         "percent");
  sensor(r, d, "p", round_to(d.pressure, 1), "hPa");
  sensor(r, d, "ws", round_to(d.wind, 1), "m/s");
  sensor(r, d, "wd", round_to(d.wind_dir, 0), "deg");
  // A device that loses a sensor drops "rain" once reshaped; one that gains a sensor adds "uv"
  // below.
  if (!(d.reshaped && !d.gains_sensor)) sensor(r, d, "rain", round_to(d.rain_today, 1), "mm");
  if (d.reshaped && d.gains_sensor) {
    d.uv = clamp(d.uv + 0.1 * d.rng.noise() + 0.05 * day_curve(ms), 0, 9);
    sensor(r, d, "uv", round_to(d.uv, 1), "UVI");
  }
  maybe_message(r, d, 0.003, {"door opened", "heater on", "sensor cleaned"});
}

void meter(Reading& r, Device& d, int64_t ms) {
  r.timestamp = static_cast<double>(ms);
  passing_status(d, "online", "degraded", 0.002, 3, 10);
  const double h = static_cast<double>((ms / 1000) % 86400) / 3600.0;
  const double profile = (h >= 6.5 && h < 9) || (h >= 17.5 && h < 22) ? 2.2 : h < 6 ? 0.6 : 1.0;
  if (d.spike_left > 0) {
    --d.spike_left;
  } else if (d.rng.chance(0.04)) {
    // A spike lasts 2 to 9 readings, this one included, and keeps the same extra load throughout.
    d.spike_left = 2 + static_cast<int>(d.rng.below(8));
    d.spike_kw = d.rng.uniform(1.0, 3.0);
  }
  const double load =
      d.base_kw * profile * (1 + 0.05 * d.rng.noise()) + (d.spike_left > 0 ? d.spike_kw : 0);
  d.voltage = clamp(d.voltage + 0.3 * d.rng.noise() - 0.05 * (d.voltage - 230), 215, 245);
  d.pf = clamp(d.pf + 0.003 * d.rng.noise(), 0.82, 0.99);
  // Meters report about once a minute, so a load in kW adds a sixtieth of it in kWh: 1.2 kW adds
  // 0.02.
  d.energy += load / 60.0;
  // Rounded before the current is computed, so that the current agrees with the power factor
  // reported: 2.07 kW at 230 V and 0.9 gives 10 A.
  const double pf = round_to(d.pf, 2);
  sensor(r, d, "v", round_to(d.voltage, 1), "V");
  sensor(r, d, "i", round_to(load * 1000 / (d.voltage * pf), 2), "A");
  sensor(r, d, "p", round_to(load, 3), "kW");
  sensor(r, d, "e", round_to(d.energy, 3), "kWh");
  sensor(r, d, "f", round_to(50 + 0.02 * d.rng.noise(), 2), "Hz");
  if (!(d.reshaped && !d.gains_sensor)) sensor(r, d, "pf", pf, "");
  if (d.reshaped && d.gains_sensor) {
    d.thd = clamp(d.thd + 0.1 * d.rng.noise(), 1, 8);
    sensor(r, d, "thd", round_to(d.thd, 1), "percent");
  }
  maybe_message(r, d, 0.002,
                {"over-current on phase L1", "firmware 3.2.1 installed", "power restored"});
}

// Positions on the road between two sites are taken from the lower-numbered site, so that the
// way there and the way back pass the same points (and the same geohash cells).
Site road_point(const Device& d, int from, int to, int step, int steps) {
  const int lo = std::min(from, to), hi = std::max(from, to);
  // Going from site 2 to site 1 in 8 steps, step 3 becomes j = 5, the point that step 5 of the way
  // out passes.
  const int j = from == lo ? step : steps - step;
  const Site& a = d.sites[lo];
  const Site& b = d.sites[hi];
  return {a.lat + (b.lat - a.lat) * j / steps, a.lon + (b.lon - a.lon) * j / steps};
}

void tracker(Reading& r, Device& d, int64_t ms) {
  r.timestamp = static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) / 1000.0;
  Site at = d.sites[d.site];
  double speed = 0;
  if (d.steps > 0) {  // on the road
    ++d.step;
    if (d.step == d.steps) {
      d.site = d.target;
      // Setting steps to 0 marks the device as parked from this reading on; it then stays for 5 to
      // 44 readings.
      d.steps = 0;
      d.parked_left = 5 + static_cast<int>(d.rng.below(40));
      at = d.sites[d.site];
      if (d.site == 0) r.msg = "geofence enter: depot";
    } else {
      at = road_point(d, d.site, d.target, d.step, d.steps);
      speed = round_to(d.rng.uniform(25, 60), 0);
    }
  } else if (--d.parked_left <= 0) {  // set off
    // Adds 1 to 3 modulo 4, so the target differs from the current site: from site 3 an addition
    // of 3 leads to site 2.
    d.target = (d.site + 1 + static_cast<int>(d.rng.below(3))) % 4;
    const double dlat = d.sites[d.target].lat - d.sites[d.site].lat;
    const double dlon = d.sites[d.target].lon - d.sites[d.site].lon;
    // One step per 0.006 degrees: a distance of 0.05 gives 8. The lower bound of 3 also keeps
    // steps above 0, which is what marks a trip as under way.
    d.steps = std::clamp(static_cast<int>(std::sqrt(dlat * dlat + dlon * dlon) / 0.006), 3, 12);
    d.step = 0;
    if (d.site == 0) r.msg = "geofence exit: depot";
  }
  const bool moving = d.steps > 0;
  d.status = moving ? "moving" : "parked";
  // The battery charges when parked at the depot and drains elsewhere, three times as fast on the
  // move.
  d.battery = d.site == 0 && !moving ? std::min(100.0, d.battery + 1.5)
                                     : d.battery - (moving ? 0.12 : 0.04);
  // battery_warned limits the message to one per discharge; it is cleared above 50. The text
  // replaces a geofence message set earlier in this turn.
  if (d.battery < 15 && !d.battery_warned) {
    r.msg = "battery low";
    d.battery_warned = true;
  }
  if (d.battery > 50) d.battery_warned = false;
  d.battery = std::max(d.battery, 1.0);

  sensor(r, d, "bat", round_to(d.battery, 0), "percent");
  sensor(r, d, "spd", speed, "km/h");
  if (d.reefer) {
    d.cargo = clamp(d.cargo + 0.15 * d.rng.noise() - 0.05 * (d.cargo + 18), -25, -10);
    sensor(r, d, "tc", round_to(d.cargo, 1), "degC");
  }
  r.geohash = geohash(at.lat, at.lon, 7);
  r.url = d.url;
  // With a message already set, the && skips the draw as well.
  if (!r.msg && d.rng.chance(0.002)) r.msg = "shock detected";
}

}  // namespace

SampleGenerator::SampleGenerator(const SampleOptions& options) : left_(options.readings) {
  uint32_t counts[3] = {0, 0, 0};
  // The span the readings will cover, to place the shape changes inside it.
  double per_ms = 0;
  for (uint32_t i = 0; i < options.devices; ++i) {
    // Sums the expected readings per millisecond. A pattern of 20 devices makes 11.1 a minute, so
    // 1110 readings span about 100 minutes.
    per_ms += 1.0 / static_cast<double>(interval_ms(kind_of(i)));
  }
  const double span_ms = per_ms > 0 ? static_cast<double>(options.readings) / per_ms : 0;

  for (uint32_t i = 0; i < options.devices; ++i) {
    const Kind k = kind_of(i);
    static constexpr const char* kPrefix[] = {"ws", "pm", "trk"};
    const auto ki = static_cast<size_t>(k);
    // Numbering runs per kind and starts at 1: devices 0 and 3 become ws-0001 and ws-0002. Adding
    // the index to the scaled seed gives the devices different random streams.
    auto d = std::make_unique<Device>(k, numbered(kPrefix[ki], ++counts[ki]),
                                      options.seed * 0x100000001B3ull + i);
    Rng& g = d->rng;
    // A random start within the first interval keeps devices of a kind from reporting at the same
    // moment.
    d->next_ms = kStartMs + static_cast<int64_t>(g.below(static_cast<uint32_t>(interval_ms(k))));
    d->status = "online";
    // These indexes fall on meters and weather stations in the kind pattern: 7 is a meter that
    // gains "thd", 11 a station that loses "rain".
    if (i % 50 == 7 || i % 50 == 11) {  // a few devices change shape part way through
      d->gains_sensor = i % 50 == 7;
      d->reshape_at_ms = kStartMs + static_cast<int64_t>(span_ms * g.uniform(0.3, 0.7));
    }
    switch (k) {
      case Kind::kWeather:
        d->t_base = g.uniform(2, 12);
        d->t_amp = g.uniform(3, 7);
        d->pressure_mean = d->pressure = g.uniform(995, 1030);
        d->wind_mean = d->wind = g.uniform(1, 8);
        d->wind_dir = static_cast<double>(g.below(360));
        d->day = kStartMs / 86400000;
        break;
      case Kind::kMeter:
        d->base_kw = g.uniform(0.15, 1.2);
        d->energy = round_to(g.uniform(1000, 40000), 3);
        d->pf = g.uniform(0.88, 0.97);
        d->voltage = g.uniform(226, 234);
        break;
      case Kind::kTracker: {
        const Site depot{g.uniform(52.40, 52.60), g.uniform(13.20, 13.55)};
        d->sites[0] = depot;
        for (int s = 1; s < 4; ++s) {
          d->sites[s] = {depot.lat + g.uniform(-0.05, 0.05), depot.lon + g.uniform(-0.08, 0.08)};
        }
        d->parked_left = 1 + static_cast<int>(g.below(20));
        d->battery = g.uniform(40, 100);
        d->reefer = i % 3 == 0;
        if (i % 2 == 0) d->url = "https://fleet.example.com/v/" + d->id;
        d->status = "parked";
        break;
      }
    }
    due_.push({d->next_ms, i});
    // Due::device is an index into devices_, so devices must be added in the order of i.
    devices_.push_back(std::move(d));
  }
}

// Defined here because destroying the unique_ptr members needs the complete Device type, which the
// header just declares.
SampleGenerator::~SampleGenerator() = default;

bool SampleGenerator::next(Reading& r) {
  if (left_ == 0 || due_.empty()) return false;
  --left_;
  // Copied, since pop() destroys the queue's own entry.
  const Due due = due_.top();
  due_.pop();
  Device& d = *devices_[due.device];
  // Clears the optional texts and the sensors that the caller's reading still holds from the
  // previous call.
  r = Reading{};
  r.device = d.id;
  if (d.reshape_at_ms >= 0 && due.at_ms >= d.reshape_at_ms) d.reshaped = true;
  switch (d.kind) {
    case Kind::kWeather: weather(r, d, due.at_ms); break;
    case Kind::kMeter: meter(r, d, due.at_ms); break;
    case Kind::kTracker: tracker(r, d, due.at_ms); break;
  }
  // Read after the turn, because the turn above may have changed the status.
  r.status = d.status;
  // The next report: the device's interval with a little jitter (up to 2 s, or 0.4 s for meters).
  const int64_t jitter = d.kind == Kind::kMeter ? static_cast<int64_t>(d.rng.below(801)) - 400
                                                : static_cast<int64_t>(d.rng.below(4001)) - 2000;
  // The jitter is far smaller than the interval, so the new due time lies after the one just
  // handled and the readings come out in time order.
  d.next_ms = due.at_ms + interval_ms(d.kind) + jitter;
  due_.push({d.next_ms, due.device});
  return true;
}

}  // namespace vextil
