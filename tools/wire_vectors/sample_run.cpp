#include "sample_run.h"

#include <cstdio>

namespace wire_vectors {
namespace {

constexpr uint64_t kRoundSeconds = 300;

std::string at_round(size_t round) { return std::to_string(kStart + kRoundSeconds * round); }

SensorReading sensor(std::string id, std::string status, std::string value, std::string unit) {
  return {std::move(id), std::move(status), std::move(value), std::move(unit)};
}

Reading reading(std::string device, std::string status, std::string timestamp,
                std::vector<SensorReading> sensors) {
  Reading r;
  r.device = std::move(device);
  r.status = std::move(status);
  r.timestamp = std::move(timestamp);
  r.sensors = std::move(sensors);
  return r;
}

// A weather station: a value changes (DIFF), nothing changes (HEART), then a geohash and a
// message come along, which is a new shape (FULL, tid 25).
std::vector<std::vector<Step>> weather_station() {
  const auto r = [](size_t round, std::string t, std::string rh) {
    return reading(
        "ws-0001", "online", at_round(round),
        {sensor("t", "ok", std::move(t), "degC"), sensor("rh", "ok", std::move(rh), "percent")});
  };
  Reading with_msg = r(3, "7.4", "80");
  with_msg.geohash = "u33dc0c";
  with_msg.msg = "door opened";
  Reading later = with_msg;
  later.timestamp = at_round(4);
  later.sensors[1].value = "79.5";
  return {{{7, false, r(0, "7.3", "81"), "a new shape: FULL, tid 24"}},
          {{7, false, r(1, "7.4", "81"), "slot 1 changed: DIFF"}},
          {{7, false, r(2, "7.4", "81"), "nothing changed: HEART"}},
          {{7, false, with_msg, "geohash and message: a new shape, FULL, tid 25"}},
          {{7, false, later, ""}}};
}

// A power meter with timestamps in milliseconds (fractions dropped), units without codes, a url
// and a sensor status that changes (a DIFF of the status-and-unit slot).
std::vector<std::vector<Step>> power_meter() {
  const auto r = [](size_t round, std::string e, std::string p, std::string f_status) {
    Reading x = reading(
        "pm-0064", "degraded", std::to_string(kStartMs + 300000 * round + 123) + ".9",
        {sensor("e", "ok", std::move(e), "kWh"), sensor("p", "ok", std::move(p), "W"),
         sensor("f", std::move(f_status), "49.98", "Hz"), sensor("ramp", "ok", "-0.25", "kW/min")});
    x.url = "https://example.com/meters/64";
    return x;
  };
  return {{{1234567890, false, r(0, "31201.443", "1520.5", "ok"), "url without https://"}},
          {{1234567890, false, r(1, "31201.51", "1498", "ok"), ""}},
          {{1234567890, false, r(2, "31201.51", "1498", "stale"), "a sensor status changed"}},
          {{1234567890, false, r(3, "31201.51", "1498", "stale"), ""}}};
}

// A door contact with an http url (kept whole on the line) and a message that changes, which
// makes a new template.
std::vector<std::vector<Step>> door() {
  const auto r = [](size_t round, std::string open, std::string msg) {
    Reading x =
        reading("door-3", "online", at_round(round), {sensor("open", "ok", std::move(open), "")});
    x.url = "http://10.0.0.7/door";
    x.msg = std::move(msg);
    return x;
  };
  return {{{4000000000u, false, r(0, "1", "opened"), "http url, empty unit"}},
          {{4000000000u, false, r(1, "0", "closed"), "another message: a new shape, FULL"}},
          {{4000000000u, false, r(2, "0", "closed"), ""}},
          {{4000000000u, false, r(3, "1", "closed"), ""}}};
}

// Eleven sensors: keys s10 and s11 sort before s1, a mask of 3 bytes, JSON escapes in sensor
// ids, a sensor status holding the byte 01 (the rebuild inserts values in one pass), unit
// forms and value rounding.
std::vector<std::vector<Step>> lab() {
  const auto r = [](size_t round, std::string t0, std::string last) {
    return reading(
        "lab-1", "maintenance", at_round(round),
        {sensor("t0", "ok", std::move(t0), "degC"), sensor("t1", "\x01", "21.5", "degC"),
         sensor("t2", "fault", "-12.25", "percent"), sensor("t3", "ok", "0", "hPa"),
         sensor("t4", "ok", "123456789.1234", "1500W"), sensor("t5", "ok", "0.0001", "m/s2"),
         sensor("t6", "ok", "0.00004", "unknown"), sensor("t7", "ok", "99.99995", "deg"),
         sensor("t8", "ok", "-0.00005", " kg / m3 "), sensor("q\"b\\c", "ok", "1", "mm"),
         sensor("\xc3\xa9\t\x7f", "ok", std::move(last), "mm")});
  };
  return {{{42, false, r(0, "20.125", "5"), "eleven sensors"}},
          {{42, false, r(1, "20.25", "6"), "slots 1 and 21 changed: a 3-byte mask"}},
          {{42, false, r(2, "20.25", "6"), ""}}};
}

// 66 sensors, 132 slots: a DIFF with a 16-byte mask naming slots 1 and 127; a change of slot
// 129 cannot travel in a DIFF, so the sender gives no frame, and the same reading goes FULL.
std::vector<std::vector<Step>> grid() {
  const auto r = [](size_t round, std::string first, std::string c63, std::string c64) {
    std::vector<SensorReading> s;
    for (int i = 0; i < 66; ++i) {
      char id[8], value[16];
      std::snprintf(id, sizeof id, "c%02d", i);
      std::snprintf(value, sizeof value, "%d.%02d", 10 + i / 4, (i % 4) * 25);
      s.push_back(sensor(id, "ok", value, "A"));
    }
    s[0].value = std::move(first);
    s[63].value = std::move(c63);
    s[64].value = std::move(c64);
    return reading("grid-66", "online", at_round(round), std::move(s));
  };
  return {{{66, false, r(0, "10", "25.75", "26"), "132 slots"}},
          {{66, false, r(1, "9.5", "25.5", "26"), "slots 1 and 127 changed: a 16-byte mask"}},
          {{66, false, r(2, "9.5", "25.5", "26.25"),
            "slot 129 changed: no DIFF can name it, the sender gives no frame"}},
          {{66, true, r(2, "9.5", "25.5", "26.25"), "the same reading, forced FULL"}}};
}

// Edge cases of values and units, after every other agent's steps: values in the rounding's
// tie band and just above it, units with a number (an exponent, a sign, a prefix whose symbol
// has a code, nothing after the number, not a number), Unicode space around a unit, and the
// one text that is written Z.
std::vector<std::vector<Step>> edges() {
  const auto r = [](size_t round, std::string tie) {
    return reading("edge-9", "online", at_round(round),
                   {sensor("tie", "ok", std::move(tie), "degC"),
                    sensor("up", "ok", "1.00005", "degC"),
                    sensor("wh", "ok", "1", "1000Wh"), sensor("exp", "ok", "1", "2.5e3W"),
                    sensor("neg", "ok", "1", "-2m"), sensor("bare", "ok", "1", "15"),
                    sensor("inf", "ok", "1", "infm"),
                    sensor("nbsp", "ok", "1", "\xc2\xa0kg\xe3\x80\x80"),
                    sensor("unk", "ok", "1", "unknown"), sensor("Unk", "ok", "1", "Unknown")});
  };
  std::vector<std::vector<Step>> rounds(5);  // nothing in the rounds of the others
  rounds.push_back({{99, false, r(5, "0.00015"), "values in and above the tie band, unit forms"}});
  rounds.push_back({{99, false, r(6, "0.00025"), "the tie again: 2.5 rounds to 2"}});
  return rounds;
}

}  // namespace

Config sample_config() {
  Config c;
  c.units = {{"degC", "C"}, {"percent", "%"}, {"hPa", "P"}, {"kWh", "E"}, {"deg", "D"}};
  c.statuses = {{"online", "1"},   {"offline", "0"},     {"ok", "k"},
                {"degraded", "d"}, {"maintenance", "m"}, {"fault", "f"},
                {"stale", "s"},    {"moving", "v"},      {"parked", "p"}};
  return c;
}

SampleRun sample_run() {
  const std::vector<std::vector<std::vector<Step>>> agents = {
      weather_station(), power_meter(), door(), lab(), grid(), edges()};
  std::vector<Step> steps;
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (const auto& rounds : agents) {
      if (round >= rounds.size()) continue;
      any = true;
      for (const Step& s : rounds[round]) steps.push_back(s);
    }
    if (!any) break;
  }
  const size_t restart_at = steps.size();
  // After the restart: the first reading is forced FULL (a receiver that restarted too learns
  // the template again); the next one is a DIFF against the values loaded from the file.
  Reading again = weather_station()[4][0].reading;
  again.timestamp = at_round(5);
  steps.push_back({7, true, again, "sender restarted, first reading forced FULL"});
  again.timestamp = at_round(6);
  again.sensors[0].value = "7.2";
  steps.push_back({7, false, again, "a DIFF against the templates the sender read back"});
  return {std::move(steps), restart_at};
}

}  // namespace wire_vectors
