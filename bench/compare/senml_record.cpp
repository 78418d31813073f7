/*
 * Writes a reading as a SenML pack and reads such a pack back. For encoding, a Writer places one
 * CBOR item after another in the caller's buffer and remembers any failure, so encode_senml tests
 * for success once, at the end. For decoding, libcbor's streaming decoder calls back into a
 * Parser, a state machine that goes from the array to a record, then between label and value until
 * the record's pairs are used up. Each finished record is checked as a whole and only then copied
 * into the reading. Order matters: the device record comes first, and a sensor's status comes
 * after its value and before the next sensor.
 */
#include "senml_record.h"

#include <cbor.h>

#include <cmath>
#include <cstring>

namespace compare {
namespace {

// The labels from 0 to kText have no gap, which lets on_uint accept a label by testing only its
// upper end.
constexpr int kBaseName = -2, kBaseTime = -3, kName = 0, kUnit = 1, kValue = 2, kText = 3;
constexpr std::string_view kStatusSuffix = "/status";

class Writer {
 public:
  Writer(unsigned char* out, size_t cap) : p_(out), left_(cap) {}

  void map(size_t n) { put(cbor_encode_map_start(n, p_, left_)); }
  void array(size_t n) { put(cbor_encode_array_start(n, p_, left_)); }
  // CBOR stores a negative number x as -1 - x, so label -2 is written as 1 and label -3 as 2.
  void label(int l) {
    put(l >= 0 ? cbor_encode_uint(static_cast<uint64_t>(l), p_, left_)
               : cbor_encode_negint(static_cast<uint64_t>(-1 - l), p_, left_));
  }
  // Writes one head for the joined length and then both parts, so "dev1" and "/" become a single
  // text item of 5 bytes without a temporary string.
  void text(std::string_view a, std::string_view b = {}) {
    put(cbor_encode_string_start(a.size() + b.size(), p_, left_));
    bytes(a);
    bytes(b);
  }
  void number(double v) {
    // Below 2^53 a double holds every whole number exactly, so the casts lose nothing; -5 goes out
    // as the argument 4. NaN fails the first test and infinity the second, so both are written as
    // float64.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
      put(v >= 0 ? cbor_encode_uint(static_cast<uint64_t>(v), p_, left_)
                 : cbor_encode_negint(static_cast<uint64_t>(-v) - 1, p_, left_));
    } else {
      put(cbor_encode_double(v, p_, left_));
    }
  }
  bool ok() const { return ok_; }
  unsigned char* end() const { return p_; }

 private:
  // libcbor's encoders return 0 when an item does not fit. ok_ then stays false for good, even if
  // a later, smaller item fits again.
  void put(size_t n) {
    ok_ = ok_ && n > 0;
    p_ += n;
    left_ -= n;
  }
  void bytes(std::string_view s) {
    // An empty view may have a null data(), which must not be handed to memcpy.
    if (s.empty()) return;
    if (s.size() > left_) {
      ok_ = false;
      return;
    }
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    left_ -= s.size();
  }

  unsigned char* p_;
  size_t left_;
  bool ok_ = true;
};

void text_record(Writer& w, std::string_view name, std::string_view value) {
  // The number of pairs is written ahead of them, so it has to match the label and value pairs
  // that follow. The same holds for the maps in encode_senml.
  w.map(2);
  w.label(kName);
  w.text(name);
  w.label(kText);
  w.text(value);
}

// The streaming decoder calls one of these per data item; Parser follows the pack's layout.
class Parser {
 public:
  explicit Parser(vextil::Reading& r) : r_(r) {}

  // Meant for one message per Parser, as the counters and flags are not reset. When it returns
  // false, the reading may already be partly overwritten.
  bool parse(std::string_view msg) {
    static const cbor_callbacks callbacks = make_callbacks();
    const auto* p = reinterpret_cast<cbor_data>(msg.data());
    size_t left = msg.size();
    while (left > 0 && !failed_) {
      const cbor_decoder_result res = cbor_stream_decode(p, left, &callbacks, this);
      // An item cut off by the end of msg does not finish, so a truncated pack is refused here.
      if (res.status != CBOR_DECODER_FINISHED || res.read == 0) return false;
      p += res.read;
      left -= res.read;
    }
    // kDone means that the announced number of records has arrived. Unequal counts mean that the
    // last sensor came without its status.
    if (failed_ || state_ != State::kDone || statuses_ != sensors_) return false;
    // The reading may still hold data of an earlier message. Extra sensors are dropped and
    // optional fields not seen this time are reset only now, so that the strings in use could keep
    // their buffers.
    r_.sensors.resize(sensors_);
    if (!geohash_) r_.geohash.reset();
    if (!url_) r_.url.reset();
    if (!msg_) r_.msg.reset();
    return true;
  }

 private:
  enum class State { kPack, kRecord, kLabel, kPairValue, kDone };

  static cbor_callbacks make_callbacks() {
    // The empty callbacks ignore their items, so each kind that does not belong in a pack has to
    // be set to fail explicitly, as done below.
    cbor_callbacks c = cbor_empty_callbacks;
    c.uint8 = [](void* s, uint8_t v) { self(s).on_uint(v); };
    c.uint16 = [](void* s, uint16_t v) { self(s).on_uint(v); };
    c.uint32 = [](void* s, uint32_t v) { self(s).on_uint(v); };
    c.uint64 = [](void* s, uint64_t v) { self(s).on_uint(v); };
    c.negint8 = [](void* s, uint8_t v) { self(s).on_negint(v); };
    c.negint16 = [](void* s, uint16_t v) { self(s).on_negint(v); };
    c.negint32 = [](void* s, uint32_t v) { self(s).on_negint(v); };
    c.negint64 = [](void* s, uint64_t v) { self(s).on_negint(v); };
    c.float2 = [](void* s, float v) { self(s).on_number(v); };
    c.float4 = [](void* s, float v) { self(s).on_number(v); };
    c.float8 = [](void* s, double v) { self(s).on_number(v); };
    c.string = [](void* s, cbor_data p, size_t n) {
      self(s).on_text({reinterpret_cast<const char*>(p), n});
    };
    c.array_start = [](void* s, size_t n) { self(s).on_array(n); };
    c.map_start = [](void* s, size_t n) { self(s).on_map(n); };
    // Anything else (byte strings, tags, indefinite items, simple values) is not in a pack.
    c.byte_string = [](void* s, cbor_data, size_t) { self(s).failed_ = true; };
    c.byte_string_start = c.string_start = c.indef_array_start = c.indef_map_start = c.undefined =
        c.null = c.indef_break = [](void* s) { self(s).failed_ = true; };
    c.tag = [](void* s, uint64_t) { self(s).failed_ = true; };
    c.boolean = [](void* s, bool) { self(s).failed_ = true; };
    return c;
  }
  static Parser& self(void* s) { return *static_cast<Parser*>(s); }

  void on_array(size_t n) {
    // Zero records are refused, as a pack has at least the device record and records_left_ would
    // wrap when counted down.
    if (state_ != State::kPack || n == 0) {
      failed_ = true;
      return;
    }
    records_left_ = n;
    state_ = State::kRecord;
  }

  void on_map(size_t n) {
    if (state_ != State::kRecord || n == 0) {
      failed_ = true;
      return;
    }
    pairs_left_ = n;
    // Clears the string views to null, the mark for a field not given, so that nothing carries
    // over from the record before.
    rec_ = Record{};
    state_ = State::kLabel;
  }

  // The state decides whether an integer is a label or a value. A label above 3, such as 7, falls
  // through to on_number, which fails it because no value is expected.
  void on_uint(uint64_t v) {
    if (state_ == State::kLabel && v <= kText) {
      label_ = static_cast<int>(v);
      state_ = State::kPairValue;
    } else {
      on_number(static_cast<double>(v));
    }
  }

  void on_negint(uint64_t v) {
    // v is the raw CBOR argument: 1 means label -2 and 2 means label -3. 0 gives label -1, which
    // passes here but is refused when its value arrives.
    if (state_ == State::kLabel && v < 3) {
      label_ = -1 - static_cast<int>(v);
      state_ = State::kPairValue;
    } else {
      on_number(-1.0 - static_cast<double>(v));
    }
  }

  void on_number(double v) {
    if (state_ != State::kPairValue) {
      failed_ = true;
    } else if (label_ == kBaseTime && !rec_.has_bt) {
      rec_.bt = v;
      rec_.has_bt = true;
    } else if (label_ == kValue && !rec_.has_v) {
      rec_.v = v;
      rec_.has_v = true;
    } else {
      failed_ = true;
    }
    value_done();
  }

  void on_text(std::string_view s) {
    std::string_view* field = label_ == kBaseName ? &rec_.bn
                              : label_ == kName   ? &rec_.n
                              : label_ == kUnit   ? &rec_.u
                              : label_ == kText   ? &rec_.vs
                                                  : nullptr;
    // A non-null data() means that the field was already given, so a repeated label fails. An
    // empty string without a pointer is stored as a view of "", so that it still counts as given.
    if (state_ != State::kPairValue || field == nullptr || field->data() != nullptr) {
      failed_ = true;
    } else {
      *field = s.data() != nullptr ? s : std::string_view("", 0);
    }
    value_done();
  }

  // Also runs after a failure, when the counters may wrap; that has no effect on the result,
  // because failed_ is never cleared and ends the loop in parse().
  void value_done() {
    state_ = State::kLabel;
    if (--pairs_left_ > 0) return;
    record_done();
    state_ = --records_left_ > 0 ? State::kRecord : State::kDone;
  }

  void record_done() {
    const bool has_n = rec_.n.data() != nullptr, has_vs = rec_.vs.data() != nullptr;
    if (first_) {
      first_ = false;
      // The first record has to be the device record, with just these four fields. The slash at
      // the end of the base name is cut off below, so "dev1/" gives the device "dev1".
      if (!rec_.bn.ends_with('/') || !rec_.has_bt || rec_.n != "status" || !has_vs || rec_.has_v ||
          rec_.u.data() != nullptr) {
        failed_ = true;
        return;
      }
      r_.device.assign(rec_.bn.substr(0, rec_.bn.size() - 1));
      r_.timestamp = rec_.bt;
      r_.status.assign(rec_.vs);
      return;
    }
    // The last test refuses a record that has both a number and a text, or neither.
    if (rec_.bn.data() != nullptr || rec_.has_bt || !has_n || rec_.has_v == has_vs) {
      failed_ = true;
    } else if (rec_.has_v) {
      // Adds a slot only when the reading has none left from an earlier message; a reused slot
      // keeps its string buffers.
      if (sensors_ == r_.sensors.size()) r_.sensors.emplace_back();
      vextil::SensorReading& s = r_.sensors[sensors_++];
      s.id.assign(rec_.n);
      s.unit.assign(rec_.u.data() != nullptr ? rec_.u : std::string_view());
      s.value = rec_.v;
    } else if (rec_.u.data() != nullptr) {
      failed_ = true;
    } else if (statuses_ + 1 == sensors_ &&
               rec_.n.size() == r_.sensors[statuses_].id.size() + kStatusSuffix.size() &&
               rec_.n.starts_with(r_.sensors[statuses_].id) && rec_.n.ends_with(kStatusSuffix)) {
      // Reached only when the latest sensor still lacks its status and the name is its id plus the
      // suffix. The length test keeps the two parts from overlapping: for the id "t1" the name
      // must have 9 characters.
      r_.sensors[statuses_++].status.assign(rec_.vs);
    } else if (rec_.n == "geohash" && !geohash_) {
      set(r_.geohash, geohash_);
    } else if (rec_.n == "url" && !url_) {
      set(r_.url, url_);
    } else if (rec_.n == "msg" && !msg_) {
      set(r_.msg, msg_);
    } else {
      failed_ = true;
    }
  }

  void set(std::optional<std::string>& field, bool& seen) {
    if (!field) field.emplace();
    field->assign(rec_.vs);
    seen = true;
  }

  // One record's fields; a string field with a null data() was not given.
  struct Record {
    // These views point into the message being parsed, so record_done() has to copy what it keeps.
    std::string_view bn, n, u, vs;
    double bt = 0, v = 0;
    bool has_bt = false, has_v = false;
  };

  vextil::Reading& r_;
  State state_ = State::kPack;
  size_t records_left_ = 0, pairs_left_ = 0;
  int label_ = 0;
  Record rec_;
  bool first_ = true, failed_ = false;
  // sensors_ counts the slots filled from this message, which can be fewer than r_.sensors.size()
  // until parse() cuts the rest. In an accepted pack statuses_ is never more than one behind.
  size_t sensors_ = 0, statuses_ = 0;
  bool geohash_ = false, url_ = false, msg_ = false;
};

}  // namespace

// Has to grow along with encode_senml: SenmlEncode sizes its buffer from this sum, so an item
// added there needs its bytes counted here.
size_t senml_bound(const vextil::Reading& r) {
  // Every item head takes at most 9 bytes; a string adds its bytes.
  size_t n = 9 + 4 * 9 + r.device.size() + 1 + 2 * 9 + 6 + r.status.size() + 9;
  for (const vextil::SensorReading& s : r.sensors) {
    n += 7 * 9 + s.id.size() + s.unit.size() + 9 + 5 * 9 + s.id.size() + kStatusSuffix.size() +
         s.status.size();
  }
  // Counts five items per record: the map, two labels and two strings. The 7 is the length of
  // "geohash", the longest of the three names.
  for (const auto* o : {&r.geohash, &r.url, &r.msg}) {
    if (*o) n += 5 * 9 + 7 + (*o)->size();
  }
  return n;
}

size_t encode_senml(const vextil::Reading& r, unsigned char* out, size_t cap) {
  Writer w(out, cap);
  // The count goes out first and must equal the number of maps written below, because the Parser
  // counts them down. Two sensors and a url make 1 + 4 + 1 = 6 records.
  w.array(1 + 2 * r.sensors.size() + (r.geohash ? 1 : 0) + (r.url ? 1 : 0) + (r.msg ? 1 : 0));
  w.map(4);
  w.label(kBaseName);
  w.text(r.device, "/");
  w.label(kBaseTime);
  // A timestamp of 1700000000500 is written as 1700000000.5. The decoder does not turn it back, so
  // a decoded reading has its time in seconds.
  w.number(r.timestamp < 1e11 ? r.timestamp : r.timestamp / 1000);
  w.label(kName);
  w.text("status");
  w.label(kText);
  w.text(r.status);
  for (const vextil::SensorReading& s : r.sensors) {
    w.map(s.unit.empty() ? 2 : 3);
    w.label(kName);
    w.text(s.id);
    if (!s.unit.empty()) {
      w.label(kUnit);
      w.text(s.unit);
    }
    w.label(kValue);
    w.number(s.value);
    w.map(2);
    w.label(kName);
    w.text(s.id, kStatusSuffix);
    w.label(kText);
    w.text(s.status);
  }
  if (r.geohash) text_record(w, "geohash", *r.geohash);
  if (r.url) text_record(w, "url", *r.url);
  if (r.msg) text_record(w, "msg", *r.msg);
  return w.ok() ? static_cast<size_t>(w.end() - out) : 0;
}

bool decode_senml(std::string_view msg, vextil::Reading& r) { return Parser(r).parse(msg); }

}  // namespace compare
