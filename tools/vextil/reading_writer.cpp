#include "reading_writer.h"

#include <charconv>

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

}  // namespace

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
    : compressor_(compressor), texts_(compressor), codes_(config, texts_) {}

ReadingWriter::~ReadingWriter() { qv_compressor_free_v1(compressor_); }

bool ReadingWriter::append(std::string_view object, std::string& out) {
  if (!read_result_object(parser_, object, reading_)) return false;
  reading_.status = codes_.status(reading_.status).text;
  for (SensorReading& s : reading_.sensors) {
    s.status = codes_.status(s.status).text;
    s.unit = codes_.unit(s.unit).text;
  }
  append_reading_json(out, reading_);
  out.push_back('\n');
  return true;
}

}  // namespace vextil
