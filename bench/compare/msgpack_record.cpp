/*
 * Writes a reading as a MessagePack map and reads such a map back. Packing sends keys and values
 * through msgpack's packer into a fixed buffer. Reading runs msgpack's parser with a visitor: a
 * key selects the current field, the value after it is stored there, and a depth counter tells the
 * reading's map from a sensor's. A callback that returns false stops the parse, so an unexpected
 * shape rejects the message, possibly after parts of the record were overwritten.
 */
#include "msgpack_record.h"

#include <cmath>
#include <span>

namespace compare {
namespace {

using Packer = msgpack::packer<PackBuffer>;

void pack_text(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Whole numbers take msgpack's shortest integer form: 21.0 is one byte, while 21.5 costs nine as
// float64. Below 2^53 a double holds every integer exactly, so the cast loses nothing. Infinity
// fails that bound and NaN fails the equality, so both go out as float64.
void pack_number(Packer& pk, double v) {
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    if (v >= 0) {
      pk.pack_uint64(static_cast<uint64_t>(v));
    } else {
      pk.pack_int64(static_cast<int64_t>(v));
    }
  } else {
    pk.pack_double(v);
  }
}

// Follows the map's layout as msgpack-c's parser walks it, writing straight into the record:
// no object tree, strings read where they lie in the message.
class RecordVisitor : public msgpack::null_visitor {
 public:
  explicit RecordVisitor(vextil::Reading& r) : r_(r) {}

  bool visit_str(const char* p, uint32_t n) {
    const std::string_view s(p, n);
    if (in_key_) return key(s);
    // Stays null for a field that holds no text, so a string under timestamp, sensors or value
    // fails the parse.
    std::string* field = nullptr;
    if (depth_ == 1) {
      field = field_ == kDevice    ? &r_.device
              : field_ == kStatus  ? &r_.status
              : field_ == kGeohash ? &optional(r_.geohash)
              : field_ == kUrl     ? &optional(r_.url)
              : field_ == kMsg     ? &optional(r_.msg)
                                   : nullptr;
    } else if (depth_ == 3) {
      vextil::SensorReading& sensor = r_.sensors[index_];
      field = field_ == kId             ? &sensor.id
              : field_ == kSensorStatus ? &sensor.status
              : field_ == kUnit         ? &sensor.unit
                                        : nullptr;
    }
    if (field == nullptr) return false;
    field->assign(s);
    return true;
  }
  bool visit_positive_integer(uint64_t v) { return number(static_cast<double>(v)); }
  bool visit_negative_integer(int64_t v) { return number(static_cast<double>(v)); }
  bool visit_float32(float v) { return number(v); }
  bool visit_float64(double v) { return number(v); }
  // null_visitor accepts every type by default; these overrides make nil, booleans, binary and
  // extension values fail. An absent optional is a missing key, not nil.
  bool visit_nil() { return false; }
  bool visit_boolean(bool) { return false; }
  bool visit_bin(const char*, uint32_t) { return false; }
  bool visit_ext(const char*, uint32_t) { return false; }

  bool start_array(uint32_t n) {
    if (depth_ != 1 || field_ != kSensors) return false;
    depth_ = 2;
    // Elements that survive the resize still hold the previous reading's strings, whose capacity
    // is reused; end_map's demand for all four fields keeps stale values out.
    r_.sensors.resize(n);
    // start_array_item increments before each element, so this wraps to 0 for the first.
    index_ = SIZE_MAX;
    return true;
  }
  bool start_array_item() {
    ++index_;
    return true;
  }
  bool end_array() {
    depth_ = 1;
    return true;
  }
  bool start_map(uint32_t n) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ != 2 || n != 4) return false;
    depth_ = 3;
    sensor_seen_ = 0;
    return true;
  }
  bool start_map_key() {
    in_key_ = true;
    return true;
  }
  bool end_map_key() {
    in_key_ = false;
    return true;
  }
  bool end_map() {
    if (depth_ == 3) {
      depth_ = 2;
      return sensor_seen_ == 0xF;
    }
    depth_ = 0;
    return true;
  }

  // The record holds what the map gave: absent optional fields are cleared now, so that a
  // present one reuses its string.
  bool finish() {
    if ((seen_ & kRequired) != kRequired) return false;
    if (!(seen_ & bit(kGeohash))) r_.geohash.reset();
    if (!(seen_ & bit(kUrl))) r_.url.reset();
    if (!(seen_ & bit(kMsg))) r_.msg.reset();
    return true;
  }

 private:
  // The sensor fields must stay in a row from kId, because key() derives their bits from field_ -
  // kId.
  enum Field {
    kNone,
    kDevice,
    kStatus,
    kTimestamp,
    kSensors,
    kGeohash,
    kUrl,
    kMsg,
    kId,
    kSensorStatus,
    kValue,
    kUnit
  };
  static constexpr uint32_t bit(Field f) { return 1u << f; }
  static constexpr uint32_t kRequired =
      (1u << kDevice) | (1u << kStatus) | (1u << kTimestamp) | (1u << kSensors);

  bool key(std::string_view k) {
    if (depth_ == 1) {
      field_ = k == "device"      ? kDevice
               : k == "status"    ? kStatus
               : k == "timestamp" ? kTimestamp
               : k == "sensors"   ? kSensors
               : k == "geohash"   ? kGeohash
               : k == "url"       ? kUrl
               : k == "msg"       ? kMsg
                                  : kNone;
      if (field_ == kNone || (seen_ & bit(field_))) return false;
      seen_ |= bit(field_);
      return true;
    }
    field_ = k == "id"       ? kId
             : k == "status" ? kSensorStatus
             : k == "value"  ? kValue
             : k == "unit"   ? kUnit
                             : kNone;
    // Sensor keys have their own mask, restarted for each sensor: id is 1, status 2, value 4, unit
    // 8, together the 0xF that end_map expects. Zero marks an unknown key.
    const uint32_t b = field_ == kNone ? 0 : 1u << (field_ - kId);
    if (b == 0 || (sensor_seen_ & b)) return false;
    sensor_seen_ |= b;
    return true;
  }

  bool number(double v) {
    if (in_key_) return false;
    if (depth_ == 1 && field_ == kTimestamp) {
      r_.timestamp = v;
      return true;
    }
    if (depth_ == 3 && field_ == kValue) {
      r_.sensors[index_].value = v;
      return true;
    }
    return false;
  }

  static std::string& optional(std::optional<std::string>& o) {
    if (!o) o.emplace();
    return *o;
  }

  vextil::Reading& r_;
  int depth_ = 0;  // 1 in the reading's map, 2 in "sensors", 3 in a sensor's map
  bool in_key_ = false;
  Field field_ = kNone;
  uint32_t seen_ = 0, sensor_seen_ = 0;
  size_t index_ = 0;
};

}  // namespace

// The caller must look at out.overflow: after a piece that did not fit, a shorter one may still be
// written, leaving a broken map.
void pack_reading(const vextil::Reading& r, PackBuffer& out) {
  Packer pk(out);
  // Must equal the number of pairs written below: geohash and msg without url give 6.
  pk.pack_map(4 + (r.geohash ? 1 : 0) + (r.url ? 1 : 0) + (r.msg ? 1 : 0));
  pack_text(pk, "device");
  pack_text(pk, r.device);
  pack_text(pk, "status");
  pack_text(pk, r.status);
  pack_text(pk, "timestamp");
  pack_number(pk, r.timestamp);
  pack_text(pk, "sensors");
  pk.pack_array(static_cast<uint32_t>(r.sensors.size()));
  for (const vextil::SensorReading& s : r.sensors) {
    pk.pack_map(4);
    pack_text(pk, "id");
    pack_text(pk, s.id);
    pack_text(pk, "status");
    pack_text(pk, s.status);
    pack_text(pk, "value");
    pack_number(pk, s.value);
    pack_text(pk, "unit");
    pack_text(pk, s.unit);
  }
  if (r.geohash) {
    pack_text(pk, "geohash");
    pack_text(pk, *r.geohash);
  }
  if (r.url) {
    pack_text(pk, "url");
    pack_text(pk, *r.url);
  }
  if (r.msg) {
    pack_text(pk, "msg");
    pack_text(pk, *r.msg);
  }
}

bool unpack_reading(std::string_view msg, vextil::Reading& r) {
  RecordVisitor visitor(r);
  std::size_t off = 0;
  // parse also succeeds when bytes follow the first object, so the offset must reach the end of
  // msg.
  return msgpack::v2::parse(msg.data(), msg.size(), off, visitor) && off == msg.size() &&
         visitor.finish();
}

}  // namespace compare
