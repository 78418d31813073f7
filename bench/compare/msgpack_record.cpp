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

bool reference_strings(msgpack::type::object_type, std::size_t, void*) {
  return true;
}

bool text(const msgpack::object& o, std::string& out) {
  if (o.type != msgpack::type::STR) return false;
  out.assign(o.via.str.ptr, o.via.str.size);
  return true;
}

bool optional_text(const msgpack::object& o, std::optional<std::string>& out) {
  if (o.type != msgpack::type::STR) return false;
  if (!out) out.emplace();
  out->assign(o.via.str.ptr, o.via.str.size);
  return true;
}

bool number(const msgpack::object& o, double& out) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER: out = static_cast<double>(o.via.u64); return true;
    case msgpack::type::NEGATIVE_INTEGER: out = static_cast<double>(o.via.i64); return true;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: out = o.via.f64; return true;
    default: return false;
  }
}

std::string_view key_of(const msgpack::object_kv& kv) {
  if (kv.key.type != msgpack::type::STR) return {};
  return {kv.key.via.str.ptr, kv.key.via.str.size};
}

bool unpack_sensor(const msgpack::object& o, vextil::SensorReading& s) {
  if (o.type != msgpack::type::MAP || o.via.map.size != 4) return false;
  for (const msgpack::object_kv& kv : std::span(o.via.map.ptr, o.via.map.size)) {
    const std::string_view key = key_of(kv);
    const bool ok = key == "id"       ? text(kv.val, s.id)
                    : key == "status" ? text(kv.val, s.status)
                    : key == "value"  ? number(kv.val, s.value)
                    : key == "unit"   ? text(kv.val, s.unit)
                                      : false;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void pack_reading(const vextil::Reading& r, PackBuffer& out) {
  Packer pk(out);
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

bool unpack_reading(std::string_view msg, msgpack::zone& zone, vextil::Reading& r) {
  zone.clear();
  msgpack::object o;
  try {
    std::size_t off = 0;
    o = msgpack::unpack(zone, msg.data(), msg.size(), off, reference_strings);
    if (off != msg.size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (o.type != msgpack::type::MAP) return false;
  bool geohash = false, url = false, msg_seen = false;
  int required = 0;  // device, status, timestamp and sensors must all be there
  for (const msgpack::object_kv& kv : std::span(o.via.map.ptr, o.via.map.size)) {
    const std::string_view key = key_of(kv);
    bool ok = false;
    if (key == "device") {
      ok = text(kv.val, r.device) && ++required;
    } else if (key == "status") {
      ok = text(kv.val, r.status) && ++required;
    } else if (key == "timestamp") {
      ok = number(kv.val, r.timestamp) && ++required;
    } else if (key == "sensors") {
      if (kv.val.type == msgpack::type::ARRAY && ++required) {
        r.sensors.resize(kv.val.via.array.size);
        ok = true;
        for (uint32_t i = 0; ok && i < kv.val.via.array.size; ++i) {
          ok = unpack_sensor(kv.val.via.array.ptr[i], r.sensors[i]);
        }
      }
    } else if (key == "geohash") {
      ok = geohash = optional_text(kv.val, r.geohash);
    } else if (key == "url") {
      ok = url = optional_text(kv.val, r.url);
    } else if (key == "msg") {
      ok = msg_seen = optional_text(kv.val, r.msg);
    }
    if (!ok) return false;
  }
  if (required != 4 || o.via.map.size != 4u + geohash + url + msg_seen) return false;
  // Absent fields are cleared only now, so that a present one reuses its string.
  if (!geohash) r.geohash.reset();
  if (!url) r.url.reset();
  if (!msg_seen) r.msg.reset();
  return true;
}

}  // namespace compare
