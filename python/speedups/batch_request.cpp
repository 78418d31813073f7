#include "batch_request.h"

#include <structmember.h>

#include <array>
#include <cmath>
#include <cstring>

namespace vextil_speedups {
namespace {

// Attribute names of Fact and Reading, interned once.
struct Names {
  PyObject* device_id;
  PyObject* status;
  PyObject* timestamp;
  PyObject* readings;
  PyObject* geohash;
  PyObject* url;
  PyObject* msg;
  PyObject* sensor_id;
  PyObject* value;
  PyObject* unit;
};
Names names;

// Where the fields of the exact Fact and Reading types live: both have __slots__, so each
// field is a member at a fixed offset of the object, read without an attribute look-up. -1 (a
// type laid out otherwise) falls back to the look-up.
struct Offsets {
  Py_ssize_t device_id = -1, status = -1, timestamp = -1, readings = -1, geohash = -1, url = -1,
             msg = -1, sensor_id = -1, reading_status = -1, value = -1, unit = -1;
};
Offsets offsets;

Py_ssize_t member_offset(PyTypeObject* type, PyObject* name) {
  PyObject* d = type == nullptr ? nullptr : PyDict_GetItemWithError(type->tp_dict, name);
  if (d == nullptr || Py_TYPE(d) != &PyMemberDescr_Type) {
    PyErr_Clear();
    return -1;
  }
  const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
  return m->type == T_OBJECT_EX ? m->offset : -1;
}

// A new reference to a field: from its slot, else by look-up. nullptr, with no exception
// left, when the field is unset or the look-up fails.
PyObject* field(PyObject* obj, Py_ssize_t offset, PyObject* name) {
  if (offset >= 0) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    return v == nullptr ? nullptr : Py_NewRef(v);
  }
  PyObject* v = PyObject_GetAttr(obj, name);
  if (v == nullptr) PyErr_Clear();
  return v;
}

// A strong reference, released at scope end.
class Ref {
 public:
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }

 private:
  PyObject* o_;
};

// Fields, and per byte the fields that may not hold it (the twin's table in records.py).
enum Field : uint8_t {
  kHeader = 1,         // device_id, status: also no "{TS}"
  kSensorId = 2,       // also not starting with "#" or "&"
  kReadingStatus = 4,
  kUnit = 8,
  kGeohash = 16,
  kAnyText = 31,
};

constexpr std::array<uint8_t, 256> make_forbidden() {
  std::array<uint8_t, 256> t{};
  for (const unsigned char c : {'|', ';', '@'}) t[c] = kAnyText;
  t['\x01'] = kHeader | kSensorId | kGeohash;  // texts a template's signature holds
  t['.'] |= kHeader | kReadingStatus;
  t['>'] |= kSensorId;
  return t;
}
constexpr std::array<uint8_t, 256> kForbidden = make_forbidden();

constexpr double kValueLimit = 9223372036854775808.0;  // 2**63
constexpr double kTimestampLimitMs = 281474976710656.0;  // 2**48
constexpr size_t kU32Max = 0xFFFFFFFFu;
// Line bound terms, as Fact.line_bound: the longest value text, and per "/"-piece of a unit
// the most its text can grow besides the unit code.
constexpr size_t kValueTextMax = 12;
constexpr size_t kUnitPieceExtra = kValueTextMax + 1 + 2;
constexpr size_t kFrameOverLine = 16 + 16;

struct Text {
  const char* data = "";
  size_t size = 0;
};

// The UTF-8 of an exact str. false, with no exception left, for anything else.
bool get_text(PyObject* o, Text& t) {
  if (!PyUnicode_CheckExact(o)) return false;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (static_cast<size_t>(n) > kU32Max) return false;
  t = {p, static_cast<size_t>(n)};
  return true;
}

bool carries(Text t, uint8_t field) {
  for (size_t i = 0; i < t.size; ++i) {
    if (kForbidden[static_cast<unsigned char>(t.data[i])] & field) return false;
  }
  if (field == kHeader && t.size >= 4) {
    return std::string_view(t.data, t.size).find("{TS}") == std::string_view::npos;
  }
  return true;
}

// An exact float, or an exact int as float() converts it.
bool get_number(PyObject* o, double& d) {
  if (PyFloat_CheckExact(o)) {
    d = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return false;
}

void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}

void put_f64(std::string& out, double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  put_u64(out, bits);
}

void put_text(std::string& out, Text t) {
  put_u32(out, static_cast<uint32_t>(t.size));
  out.append(t.data, t.size);
}

size_t base64url_length(size_t n) { return (4 * n + 2) / 3; }

// The text sent for a status or unit word: word itself without a dict, else its entry (a
// borrowed reference); nullptr when the dict does not hold it.
PyObject* sent_text(PyObject* word, PyObject* sent) {
  if (sent == nullptr) return word;
  if (!PyUnicode_CheckExact(word)) return nullptr;
  PyObject* v = PyDict_GetItemWithError(sent, word);
  if (v == nullptr) PyErr_Clear();
  return v;
}

// One attribute's text, checked for its field, appended as a record string; through the dict
// sent when there is one. *size receives the text's length.
bool put_field(std::string& out, PyObject* obj, Py_ssize_t offset, PyObject* name,
               uint8_t kind, size_t* size, PyObject* sent = nullptr) {
  Ref v(field(obj, offset, name));
  if (v.get() == nullptr) return false;
  PyObject* const text = sent_text(v.get(), sent);
  Text t;
  if (text == nullptr || !get_text(text, t) || !carries(t, kind)) return false;
  put_text(out, t);
  *size = t.size;
  return true;
}

// The four fields of one reading, each a strong reference.
struct ReadingFields {
  PyObject* field[4] = {};  // sensor_id, status, value, unit (nullptr: the default "")
  ReadingFields() = default;
  ReadingFields(const ReadingFields&) = delete;
  ReadingFields& operator=(const ReadingFields&) = delete;
  ~ReadingFields() {
    for (PyObject* o : field) Py_XDECREF(o);
  }
};

// The fields of a Reading, or of a tuple (sensor_id, status, value[, unit]).
bool get_reading_fields(PyObject* r, const RecordTypes& types, ReadingFields& f) {
  if (Py_TYPE(r) == types.reading) {
    PyObject* const attrs[4] = {names.sensor_id, names.status, names.value, names.unit};
    const Py_ssize_t at[4] = {offsets.sensor_id, offsets.reading_status, offsets.value,
                              offsets.unit};
    for (int i = 0; i < 4; ++i) {
      if ((f.field[i] = field(r, at[i], attrs[i])) == nullptr) return false;
    }
    return true;
  }
  if (!PyTuple_CheckExact(r) || PyTuple_GET_SIZE(r) < 3 || PyTuple_GET_SIZE(r) > 4) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(r); ++i) {
    f.field[i] = Py_NewRef(PyTuple_GET_ITEM(r, i));
  }
  return true;
}

// One reading, appended; adds its share of the line bound to *line.
bool put_reading(std::string& out, PyObject* r, const RecordTypes& types,
                 const WireSettings& wire, size_t* line) {
  ReadingFields f;
  if (!get_reading_fields(r, types, f)) return false;
  const bool mapped = wire.sent_statuses != nullptr;
  // The texts a tuple's reading is sent with are the binding's to work out.
  if (mapped && (Py_TYPE(r) != types.reading || f.field[3] == nullptr)) return false;
  PyObject* const sensor_id = f.field[0];
  PyObject* const status = sent_text(f.field[1], wire.sent_statuses);
  PyObject* const value = f.field[2];
  PyObject* const unit = mapped ? sent_text(f.field[3], wire.sent_units) : f.field[3];
  if (mapped && (status == nullptr || unit == nullptr)) return false;

  Text id, st, un;
  if (!get_text(sensor_id, id) || !carries(id, kSensorId)) return false;
  if (id.size > 0 && (id.data[0] == '#' || id.data[0] == '&')) return false;
  if (!get_text(status, st) || !carries(st, kReadingStatus)) return false;
  double v = 0;
  if (!get_number(value, v) || !std::isfinite(v)) return false;
  const double scaled = v * wire.scale;
  if (!(scaled > -kValueLimit && scaled < kValueLimit)) return false;
  if (unit != nullptr) {
    if (!get_text(unit, un) || !carries(un, kUnit)) return false;
  }
  put_text(out, id);
  put_text(out, st);
  put_f64(out, v);
  put_text(out, un);

  const std::string_view u(un.data, un.size);
  size_t unit_max = 1;  // "Z"
  if (!u.empty() && u != "unknown") {
    size_t pieces = 1;
    for (const char c : u) pieces += c == '/';
    unit_max = u.size() + pieces * (kUnitPieceExtra + wire.unit_code_max);
  }
  *line += id.size + std::max(st.size, wire.status_code_max) + unit_max + kValueTextMax + 4;
  return true;
}

// An optional text attribute: None is absent (FF FF FF FF).
bool put_optional(std::string& out, PyObject* fact, Py_ssize_t offset, PyObject* name,
                  uint8_t kind, size_t* size, bool* present) {
  Ref v(field(fact, offset, name));
  if (v.get() == nullptr) return false;
  *present = v.get() != Py_None;
  if (!*present) {
    out.append("\xff\xff\xff\xff", 4);
    return true;
  }
  Text t;
  if (!get_text(v.get(), t) || (kind != 0 && !carries(t, kind))) return false;
  put_text(out, t);
  *size = t.size;
  return true;
}

// A Fact object as a length-prefixed record; *line receives the bound of its line.
bool put_fact(std::string& out, PyObject* fact, const RecordTypes& types,
              const WireSettings& wire, size_t* line) {
  const size_t length_at = out.size();
  put_u32(out, 0);  // the record's length, patched below
  size_t device = 0, status = 0;
  if (!put_field(out, fact, offsets.device_id, names.device_id, kHeader, &device)) return false;
  if (!put_field(out, fact, offsets.status, names.status, kHeader, &status,
                 wire.sent_statuses)) {
    return false;
  }
  *line = device + std::max(status, wire.status_code_max) + 11;

  {
    Ref ts(field(fact, offsets.timestamp, names.timestamp));
    double t = 0;
    if (ts.get() == nullptr) return false;
    if (!get_number(ts.get(), t) || !std::isfinite(t) || !(t >= 0)) return false;
    const double ms = wire.seconds_to_ms && t < 1e11 ? t * 1000 : t;
    if (!(ms < kTimestampLimitMs)) return false;
    put_f64(out, t);
  }

  Ref readings(field(fact, offsets.readings, names.readings));
  if (readings.get() == nullptr) return false;
  if (!PyList_CheckExact(readings.get()) && !PyTuple_CheckExact(readings.get())) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(readings.get());
  if (static_cast<size_t>(n) > kU32Max) return false;
  if (wire.sent_statuses != nullptr && static_cast<size_t>(n) > wire.max_readings) return false;
  put_u32(out, static_cast<uint32_t>(n));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(readings.get()); ++i) {
    if (i >= n) return false;  // the list grew meanwhile
    Ref r(Py_NewRef(PySequence_Fast_GET_ITEM(readings.get(), i)));
    if (!put_reading(out, r.get(), types, wire, line)) return false;
  }
  if (PySequence_Fast_GET_SIZE(readings.get()) != n) return false;

  size_t size = 0;
  bool present = false;
  if (!put_optional(out, fact, offsets.geohash, names.geohash, kGeohash, &size, &present)) {
    return false;
  }
  if (present) *line += 2 + size;
  if (!put_optional(out, fact, offsets.url, names.url, 0, &size, &present)) return false;
  if (present) *line += 2 + base64url_length(size);
  if (!put_optional(out, fact, offsets.msg, names.msg, 0, &size, &present)) return false;
  if (present) *line += 1 + base64url_length(size);

  const size_t record = out.size() - length_at - 4;
  if (record > kU32Max) return false;
  for (int k = 0; k < 4; ++k) {
    out[length_at + k] = static_cast<char>(record >> (24 - 8 * k));
  }
  return true;
}

// An exact int in 0 .. max.
bool get_uint(PyObject* o, uint64_t max, uint64_t& v) {
  if (!PyLong_CheckExact(o)) return false;
  v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return v <= max;
}

// The force flag as the twin reads it (1 if force else 0), for the values whose truth runs no
// Python code.
bool get_force(PyObject* o, bool& force) {
  if (o == Py_True || o == Py_False || o == Py_None) {
    force = o == Py_True;
    return true;
  }
  if (PyLong_CheckExact(o)) {
    force = PyObject_IsTrue(o) == 1;
    return true;
  }
  return false;
}

bool put_item(std::string& out, PyObject* item, uint64_t handle, const RecordTypes& types,
              const WireSettings& wire, CompressFactFn compress_fact, size_t* bound) {
  const bool tuple = PyTuple_CheckExact(item) || Py_TYPE(item) == types.batch_item;
  if (!tuple || PyTuple_GET_SIZE(item) < 2 || PyTuple_GET_SIZE(item) > 3) return false;
  uint64_t aid = 0;
  bool force = false;
  if (!get_uint(PyTuple_GET_ITEM(item, 0), kU32Max, aid)) return false;
  if (PyTuple_GET_SIZE(item) == 3 && !get_force(PyTuple_GET_ITEM(item, 2), force)) return false;
  put_u32(out, static_cast<uint32_t>(aid));
  out.push_back(force ? 1 : 0);

  PyObject* fact = PyTuple_GET_ITEM(item, 1);
  if (Py_TYPE(fact) == types.fact) {
    size_t line = 0;
    if (!put_fact(out, fact, types, wire, &line)) return false;
    *bound += 4 + line + kFrameOverLine;
    return true;
  }
  if (!PyBytes_CheckExact(fact)) return false;
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(fact));
  if (size > kU32Max) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(fact));
  put_text(out, {PyBytes_AS_STRING(fact), size});
  // The library tells the line's length of a record it accepts, and nothing is added for one
  // it refuses (that item gives no frame).
  const int32_t n = compress_fact(handle, size == 0 ? nullptr : data, size, nullptr, 0);
  *bound += 4 + (n < 0 ? static_cast<size_t>(-static_cast<int64_t>(n)) + kFrameOverLine : 0);
  return true;
}

}  // namespace

bool init_batch_request(const RecordTypes& types) {
  struct Entry {
    PyObject** slot;
    const char* text;
  };
  const Entry entries[] = {
      {&names.device_id, "device_id"}, {&names.status, "status"},
      {&names.timestamp, "timestamp"}, {&names.readings, "readings"},
      {&names.geohash, "geohash"},     {&names.url, "url"},
      {&names.msg, "msg"},             {&names.sensor_id, "sensor_id"},
      {&names.value, "value"},         {&names.unit, "unit"},
  };
  for (const Entry& e : entries) {
    if (*e.slot == nullptr && (*e.slot = PyUnicode_InternFromString(e.text)) == nullptr) {
      return false;
    }
  }
  offsets = Offsets{
      member_offset(types.fact, names.device_id), member_offset(types.fact, names.status),
      member_offset(types.fact, names.timestamp), member_offset(types.fact, names.readings),
      member_offset(types.fact, names.geohash),   member_offset(types.fact, names.url),
      member_offset(types.fact, names.msg),       member_offset(types.reading, names.sensor_id),
      member_offset(types.reading, names.status), member_offset(types.reading, names.value),
      member_offset(types.reading, names.unit),
  };
  return true;
}

Built build_batch_request(uint64_t handle, uint64_t ctx_id, std::string_view root,
                          PyObject* items, const RecordTypes& types,
                          const WireSettings& wire, CompressFactFn compress_fact,
                          BatchRequest& out) {
  if (!PyList_CheckExact(items) || root.size() > kU32Max) return Built::kGiveWay;
  const Py_ssize_t n = PyList_GET_SIZE(items);
  if (static_cast<size_t>(n) > kU32Max) return Built::kGiveWay;
  try {
    out.bytes.clear();
    out.bytes.reserve(24 + root.size() + static_cast<size_t>(n) * 160);
    put_u64(out.bytes, handle);
    put_u64(out.bytes, ctx_id);
    put_u32(out.bytes, static_cast<uint32_t>(n));
    put_text(out.bytes, {root.data(), root.size()});
    out.bound = 4;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Holding the item keeps it alive should anything change the list meanwhile.
      if (i >= PyList_GET_SIZE(items)) return Built::kGiveWay;
      Ref item(Py_NewRef(PyList_GET_ITEM(items, i)));
      if (!put_item(out.bytes, item.get(), handle, types, wire, compress_fact, &out.bound)) {
        return Built::kGiveWay;
      }
    }
    if (PyList_GET_SIZE(items) != n) return Built::kGiveWay;
    out.count = static_cast<size_t>(n);
    return Built::kOk;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return Built::kError;
  }
}

}  // namespace vextil_speedups
