#include "reading_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "quorvantelix_vextil.h"

namespace vextil {
namespace {

// "s12_u" -> 12 and 'u' ("s12_id" -> 'i'); false for any other key.
bool sensor_key(std::string_view key, size_t& n, char& part) {
  const size_t under = key.rfind('_');
  if (key.size() < 4 || key[0] != 's' || key[1] == '0' || under == std::string_view::npos) {
    return false;
  }
  const std::string_view suffix = key.substr(under + 1);
  if (suffix != "id" && suffix != "s" && suffix != "u" && suffix != "v") return false;
  const char* end = key.data() + under;
  const auto r = std::from_chars(key.data() + 1, end, n);
  part = suffix[0];
  return r.ec == std::errc() && r.ptr == end && n >= 1;
}

constexpr uint64_t kPowersOf10[] = {1,
                                    10,
                                    100,
                                    1000,
                                    10000,
                                    100000,
                                    1000000,
                                    10000000,
                                    100000000,
                                    1000000000,
                                    10000000000,
                                    100000000000,
                                    1000000000000,
                                    10000000000000,
                                    100000000000000,
                                    1000000000000000,
                                    10000000000000000,
                                    100000000000000000,
                                    1000000000000000000,
                                    10000000000000000000u};

// The integers the library may have written as `received` (the value text of a reading, an
// integer scaled by 10^precision, which the library reads as that integer divided by 10000 and
// writes as the shortest JSON number of that double): [lo, hi], both ends inclusive. Below
// 2^50 or so the range holds one integer; above it, the double cannot tell neighbours apart
// (beyond 2^53 the integer is itself rounded to a double first, which widens the range by half
// a step of those). false for a number no 64-bit integer is written as.
bool scaled_range(double received, uint64_t& lo, uint64_t& hi) {
  __extension__ typedef unsigned __int128 U128;
  int exp = 0;
  const double mant = std::frexp(received, &exp);           // received = mant * 2^exp
  const auto m = static_cast<uint64_t>(std::ldexp(mant, 53));  // received = m * 2^(exp - 53)
  const int shift = 53 - exp;
  if (shift < 0 || shift > 120) return false;
  // s / 10000 rounds to received when |s - m * 10000 * 2^-shift| <= 5000 * 2^-shift, the
  // lower side half as wide when m is a power of two (the next double down is closer).
  const U128 center = U128{m} * 10000;
  const U128 below = m == (uint64_t{1} << 52) ? 2500 : 5000;
  const U128 unit = U128{1} << shift;
  const U128 first = (center - below + unit - 1) >> shift;
  const U128 last = (center + 5000) >> shift;
  if (last > UINT64_MAX / 2 || first > last) return false;
  const uint64_t step = static_cast<uint64_t>(last) >> 53;
  lo = static_cast<uint64_t>(first) - std::min(step, static_cast<uint64_t>(first));
  hi = static_cast<uint64_t>(last) + step;
  return true;
}

}  // namespace

double sent_value(double received, uint32_t precision) {
  if (received == 0 || !std::isfinite(received) || precision >= std::size(kPowersOf10)) return 0;
  uint64_t lo = 0, hi = 0;
  if (!scaled_range(std::fabs(received), lo, hi)) {
    return received * 10000 / static_cast<double>(kPowersOf10[precision]);
  }
  // The roundest integer of the range, the one nearest its middle of those: what a sender's
  // decimal input most likely was, when the range holds more than one.
  uint64_t scaled = lo + (hi - lo) / 2;
  for (size_t k = std::size(kPowersOf10); k-- > 1;) {
    const uint64_t p = kPowersOf10[k];
    const uint64_t top = hi / p * p;
    if (top < lo) continue;
    const uint64_t bottom = (lo + p - 1) / p * p;
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t near = mid / p * p + (mid % p >= p / 2 ? p : 0);
    scaled = std::clamp(near, bottom, top);
    break;
  }
  // scaled / 10^precision in decimal, read as the nearest double.
  char text[48];
  char* at = text;
  if (received < 0) *at++ = '-';
  at = std::to_chars(at, text + 24, scaled).ptr;
  *at++ = 'e';
  *at++ = '-';
  at = std::to_chars(at, text + sizeof text, precision).ptr;
  double value = 0;
  std::from_chars(text, at, value);
  return value;
}

bool read_result_object(simdjson::dom::parser& parser, std::string_view object, Reading& out) {
  simdjson::dom::element doc;
  simdjson::dom::object obj;
  if (parser.parse(object.data(), object.size(), false).get(doc) || doc.get_object().get(obj)) {
    return false;
  }
  out.sensors.clear();
  out.geohash.reset();
  out.url.reset();
  out.msg.reset();
  out.aid.reset();
  bool has_id = false, has_status = false, has_time = false;
  for (const auto field : obj) {
    const std::string_view key = field.key;
    std::string_view text;
    if (key == "error") return false;
    if (key == "t_raw") {
      uint64_t t = 0;
      has_time = !field.value.get_uint64().get(t);
      out.timestamp = static_cast<double>(t);
      continue;
    }
    size_t n = 0;
    char part = 0;
    if (sensor_key(key, n, part) && n <= kMaxSensors) {
      if (out.sensors.size() < n) out.sensors.resize(n);
      SensorReading& s = out.sensors[n - 1];
      if (part == 'v') {
        double v = 0;
        if (!field.value.get_double().get(v)) s.value = v;
      } else if (!field.value.get_string().get(text)) {
        (part == 'i' ? s.id : part == 's' ? s.status : s.unit).assign(text);
      }
      continue;
    }
    if (field.value.get_string().get(text)) continue;
    if (key == "id") {
      out.device.assign(text);
      has_id = true;
    } else if (key == "s") {
      out.status.assign(text);
      has_status = true;
    } else if (key == "geohash") {
      out.geohash = std::string(text);
    } else if (key == "url") {
      out.url = std::string(text);
    } else if (key == "msg") {
      out.msg = std::string(text);
    }
  }
  return has_id && has_status && has_time;
}

std::unique_ptr<ReadingWriter> ReadingWriter::create(const CompressorConfig& config,
                                                     std::string& error) {
  const uint64_t handle = config.create_compressor(error);
  if (handle == 0) return nullptr;
  return std::unique_ptr<ReadingWriter>(new ReadingWriter(handle, config));
}

ReadingWriter::ReadingWriter(uint64_t compressor, const CompressorConfig& config)
    : compressor_(compressor),
      precision_(config.precision),
      texts_(compressor),
      codes_(config, texts_) {}

ReadingWriter::~ReadingWriter() { qv_compressor_free_v1(compressor_); }

bool ReadingWriter::append(std::string_view object, std::string& out) {
  if (!read_result_object(parser_, object, reading_)) return false;
  reading_.status = codes_.status(reading_.status).text;
  for (SensorReading& s : reading_.sensors) {
    s.status = codes_.status(s.status).text;
    s.unit = codes_.unit(s.unit).text;
    s.value = sent_value(s.value, precision_);
  }
  append_reading_json(out, reading_);
  out.push_back('\n');
  return true;
}

}  // namespace vextil
