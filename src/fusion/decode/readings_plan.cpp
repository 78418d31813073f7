#include "fusion/decode/readings_plan.h"

#include <array>
#include <charconv>
#include <cstring>

#include "codec/base64.h"
#include "codec/json_text.h"
#include "codec/utf8.h"
#include "compress/line_decomposer.h"
#include "fusion/decode/reading_text.h"

namespace qv::fusion {
namespace {

using compress::kSlotMark;
using compress::kTimestampMark;

// Per byte: why a slot value holding it makes the plan decline. In every slot, the bytes that
// split a line (";", "@", "|") and those from 0x80 up (the rebuilt line's UTF-8 validity is then
// more than a matter of each part); in a status-and-unit slot also the bytes JSON escapes; in a
// value slot ":", which would move the last ":" of its piece.
enum : uint8_t { kSplits = 1, kEscaped = 2, kColon = 4 };
constexpr uint8_t kDeclineInText = kSplits | kEscaped;
constexpr uint8_t kDeclineInValue = kSplits | kColon;

constexpr std::array<uint8_t, 256> make_decline_table() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x80; c < 0x100; ++c) t[c] = kSplits;
  for (const char c : {';', '@', '|'}) t[static_cast<unsigned char>(c)] = kSplits;
  for (int c = 0; c < 0x20; ++c) t[c] = kEscaped;
  t['"'] = kEscaped;
  t['\\'] = kEscaped;
  t[':'] = kColon;
  return t;
}
constexpr std::array<uint8_t, 256> kDecline = make_decline_table();

bool declines(std::string_view value, uint8_t mask) {
  for (const char c : value) {
    if ((kDecline[static_cast<unsigned char>(c)] & mask) != 0) return true;
  }
  return false;
}

// The literal text is followed by this many spare bytes, and the output is given as many
// beyond its bound, so that short runs are copied in one or two fixed-size moves (a run of 17
// to 32 bytes moves 32, at most 15 past its end).
constexpr size_t kCopySlack = 16;

char* copy_literal(char* dst, const char* src, size_t n) {
  if (n <= 16) {
    std::memcpy(dst, src, 16);
  } else if (n <= 32) {
    std::memcpy(dst, src, 32);
  } else {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}

// The constant members of a plan, worked out from its signature: views into it, and the texts
// decoded from its "#" and "@" pieces in buffers that the thread keeps.
struct Constants {
  Constants(std::string& url_text, std::string& msg_text, std::string& candidate)
      : url(url_text), msg(msg_text), url_candidate(candidate) {}
  std::string_view id, status, geohash;
  bool status_is_token = false;
  enum class TRaw { kNone, kTimestamp, kConstant } t_raw = TRaw::kNone;
  uint64_t t_raw_value = 0;
  bool has_geohash = false, has_url = false, has_msg = false;
  std::string& url;
  std::string& msg;
  std::string& url_candidate;
};

// A sensor piece: its id and the index of its first slot (status and unit); the value follows.
struct PlannedSensor {
  std::string_view id;
  size_t slot;
};

// Sensor n and every sensor whose number starts with n's digits, in the byte order of their
// keys: "s" n "_" sorts after "s" n d for every digit d, so longer numbers come first.
void key_order_from(size_t n, size_t count, std::vector<size_t>& order) {
  for (size_t d = 0; d < 10; ++d) {
    const size_t child = n * 10 + d;
    if (child > count) break;
    key_order_from(child, count, order);
  }
  order.push_back(n);
}

// The header "head.TOKEN" as line_to_json reads it: pieces at ".", the third one the timestamp.
void read_header(std::string_view head, Constants& c) {
  const size_t dot1 = head.find('.');
  if (dot1 == std::string_view::npos) {  // "head" "." token: the token is the status
    c.id = head;
    c.status_is_token = true;
    return;
  }
  c.id = head.substr(0, dot1);
  const std::string_view rest = head.substr(dot1 + 1);
  const size_t dot2 = rest.find('.');
  if (dot2 == std::string_view::npos) {  // "id.status" "." token
    c.status = rest;
    c.t_raw = Constants::TRaw::kTimestamp;
    return;
  }
  c.status = rest.substr(0, dot2);
  const std::string_view after = rest.substr(dot2 + 1);
  uint8_t ts[6];
  if (codec::base64url_decode_exact(after.substr(0, after.find('.')), ts, 6)) {
    for (const uint8_t b : ts) c.t_raw_value = (c.t_raw_value << 8) | b;
    c.t_raw = Constants::TRaw::kConstant;
  }
}

// Whether a piece without slots is a sensor reading for line_to_json: a ">" and a ":" after it.
bool is_constant_sensor(std::string_view piece) {
  const size_t gt = piece.find('>');
  return gt != std::string_view::npos && piece.find(':', gt + 1) != std::string_view::npos;
}

}  // namespace

// Collects a plan's steps and text, then lays them out in the plan's block. One per thread:
// its buffers keep their memory from plan to plan.
class ReadingsPlan::Builder {
 public:
  void clear() {
    text_.clear();
    ops_.clear();
  }
  void text(std::string_view t) { text_ += t; }
  void string(std::string_view value) { codec::append_json_string(text_, value); }
  void string(std::string_view head, std::string_view tail) {  // head + tail
    text_ += '"';
    const size_t at = text_.size();
    text_.resize(at + 6 * (head.size() + tail.size()));
    char* end = codec::write_json_escaped(text_.data() + at, head);
    end = codec::write_json_escaped(end, tail);
    text_.resize(static_cast<size_t>(end - text_.data()));
    text_ += '"';
  }
  void uint(uint64_t value) { codec::append_json_uint(text_, value); }
  void step(Step step, size_t slot = 0) {
    ops_.push_back({static_cast<uint16_t>(text_.size()), static_cast<uint8_t>(slot), step, 0, 0});
  }
  // A kSensor step; the keys before its unit and value follow in the text.
  void sensor(size_t slot, std::string_view unit_key, std::string_view value_key) {
    step(Step::kSensor, slot);
    ops_.back().unit_key = static_cast<uint8_t>(unit_key.size());
    ops_.back().value_key = static_cast<uint8_t>(value_key.size());
    text(unit_key);
    text(value_key);
  }

  std::unique_ptr<const ReadingsPlan> finish(uint32_t aid, uint32_t tid, size_t slot_count,
                                             size_t sensor_count) const {
    static_assert(sizeof(ReadingsPlan) % alignof(Op) == 0);
    const size_t size = sizeof(ReadingsPlan) + ops_.size() * sizeof(Op) + text_.size() + kCopySlack;
    std::unique_ptr<ReadingsPlan> plan(new (::operator new(size)) ReadingsPlan());
    plan->op_count_ = static_cast<uint16_t>(ops_.size());
    plan->aid_ = aid;
    plan->tid_ = tid;
    plan->text_size_ = static_cast<uint16_t>(text_.size());
    plan->slot_count_ = static_cast<uint16_t>(slot_count);
    plan->sensor_count_ = static_cast<uint16_t>(sensor_count);
    plan->block_size_ = static_cast<uint32_t>(size);
    auto* const ops = reinterpret_cast<Op*>(plan.get() + 1);
    std::memcpy(ops, ops_.data(), ops_.size() * sizeof(Op));
    char* const text = reinterpret_cast<char*>(ops + ops_.size());
    std::memcpy(text, text_.data(), text_.size());
    std::memset(text + text_.size(), 0, kCopySlack);
    return plan;
  }

 private:
  std::string text_;
  std::vector<Op> ops_;
};

std::unique_ptr<const ReadingsPlan> ReadingsPlan::make(uint32_t aid, uint32_t tid,
                                                       std::string_view signature,
                                                       size_t slot_count) {
  if (auto plan = make_planned(aid, tid, signature, slot_count)) return plan;
  std::unique_ptr<ReadingsPlan> declining(
      new (::operator new(sizeof(ReadingsPlan))) ReadingsPlan());
  declining->block_size_ = sizeof(ReadingsPlan);
  return declining;
}

std::unique_ptr<const ReadingsPlan> ReadingsPlan::make_planned(uint32_t aid, uint32_t tid,
                                                               std::string_view signature,
                                                               size_t slot_count) {
  if (signature.size() > kMaxSignature || slot_count > kMaxSlots) return nullptr;
  const size_t ts = signature.find(kTimestampMark);
  const size_t ts_end = ts + kTimestampMark.size();
  if (ts == std::string_view::npos || ts == 0 || signature[ts - 1] != '.' ||
      ts_end >= signature.size() || signature[ts_end] != '|') {
    return nullptr;
  }
  size_t marks = 0;
  for (const char c : signature) marks += c == kSlotMark ? 1 : 0;
  if (marks != slot_count || signature.find(';') != std::string_view::npos ||
      !codec::is_valid_utf8(signature)) {
    return nullptr;
  }
  const std::string_view head = signature.substr(0, ts - 1);
  if (head.find_first_of(std::string_view("|@\x01", 3)) != std::string_view::npos) return nullptr;

  struct Buffers {
    std::string url, msg, url_candidate;
    std::vector<PlannedSensor> sensors;
    std::vector<size_t> order;
    Builder builder;
  };
  thread_local Buffers buffers;
  Constants c(buffers.url, buffers.msg, buffers.url_candidate);
  read_header(head, c);

  // The pieces before the first "@"; the message text after it, up to the next "@" or "|".
  std::string_view main = signature.substr(ts_end + 1);
  if (const size_t at = main.find('@'); at != std::string_view::npos) {
    std::string_view message = main.substr(at + 1);
    message = message.substr(0, message.find_first_of("@|"));
    if (message.find(kSlotMark) != std::string_view::npos) return nullptr;
    c.has_msg = decode_text_piece(message, c.msg);
    main = main.substr(0, at);
  }

  std::vector<PlannedSensor>& sensors = buffers.sensors;
  sensors.clear();
  size_t slot = 0;
  while (!main.empty()) {
    const size_t bar = main.find('|');
    const std::string_view piece = main.substr(0, bar);
    main.remove_prefix(bar == std::string_view::npos ? main.size() : bar + 1);
    if (piece.empty()) continue;
    const bool has_slot = piece.find(kSlotMark) != std::string_view::npos;
    if (piece.front() == '#' || piece.front() == '&') {
      if (has_slot) return nullptr;
      if (piece.front() == '&') {
        c.geohash = piece.substr(1);
        c.has_geohash = true;
      } else if (decode_text_piece(piece.substr(1), c.url_candidate)) {
        std::swap(c.url, c.url_candidate);
        c.has_url = true;
      }
      continue;
    }
    if (!has_slot) {
      if (is_constant_sensor(piece)) return nullptr;
      continue;  // skipped by line_to_json
    }
    // id ">" 0x01 ":" 0x01, the id without ">" and 0x01.
    const size_t gt = piece.find('>');
    if (gt == std::string_view::npos || piece.substr(gt) != std::string_view(">\x01:\x01", 4) ||
        piece.substr(0, gt).find(kSlotMark) != std::string_view::npos) {
      return nullptr;
    }
    sensors.push_back({piece.substr(0, gt), slot});
    slot += 2;
  }
  // The object after "secure": the slots after the message (only checked), the rest of
  // "__packet_meta__", then the readings in key order (geohash, id, msg, s, the sensors, t_raw,
  // url).
  Builder& b = buffers.builder;
  b.clear();
  for (; slot < slot_count; ++slot) b.step(Step::kCheck, slot);
  b.text(",\"source_aid\":");
  b.uint(aid);
  b.text(",\"tid\":");
  b.uint(tid);
  b.text(",\"timestamp_raw\":");
  b.step(Step::kTimestamp);
  b.text("}");
  if (c.has_geohash) {
    b.text(",\"geohash\":");
    b.string(c.geohash);
  }
  b.text(",\"id\":");
  b.string(c.id);
  if (c.has_msg) {
    b.text(",\"msg\":");
    b.string(c.msg);
  }
  b.text(",\"s\":");
  if (c.status_is_token) {
    b.text("\"");
    b.step(Step::kToken);
    b.text("\"");
  } else {
    b.string(c.status);
  }
  const auto add_sensor = [&](size_t n) {
    const PlannedSensor& s = sensors[n - 1];
    // The keys ',"s' n '_id":', '","s' n '_u":"' and so on, cut from one buffer.
    char key[40] = "\",\"s";
    char* const number_end = std::to_chars(key + 4, key + 24, n).ptr;
    const auto with = [&](std::string_view suffix, bool quote) {
      std::memcpy(number_end, suffix.data(), suffix.size());
      const char* begin = quote ? key : key + 1;
      return std::string_view(begin, static_cast<size_t>(number_end + suffix.size() - begin));
    };
    b.text(with("_id\":", false));
    b.string(s.id);
    b.text(with("_s\":\"", false));
    std::string_view unit_key = with("_u\":\"", true);
    char unit_copy[40];
    std::memcpy(unit_copy, unit_key.data(), unit_key.size());
    unit_key = std::string_view(unit_copy, unit_key.size());
    b.sensor(s.slot, unit_key, with("_v\":", true));
  };
  if (sensors.size() < 10) {
    for (size_t n = 1; n <= sensors.size(); ++n) add_sensor(n);
  } else {
    std::vector<size_t>& order = buffers.order;
    order.clear();
    for (size_t n = 1; n < 10; ++n) key_order_from(n, sensors.size(), order);
    for (const size_t n : order) add_sensor(n);
  }
  if (c.t_raw == Constants::TRaw::kTimestamp) {
    b.text(",\"t_raw\":");
    b.step(Step::kTimestamp);
  } else if (c.t_raw == Constants::TRaw::kConstant) {
    b.text(",\"t_raw\":");
    b.uint(c.t_raw_value);
  }
  if (c.has_url) {
    b.text(",\"url\":");
    b.string(url_has_scheme(c.url) ? "" : "https://", c.url);
  }
  b.text("}");
  return b.finish(aid, tid, slot_count, sensors.size());
}

bool ReadingsPlan::write_object(const Frame& frame, const registry::ValueList& values,
                                std::string& out) const {
  if (op_count_ == 0 || frame.source_aid != aid_ || frame.tid != tid_ ||
      values.size() != slot_count_) {
    return false;
  }
  char digits[codec::kJsonUintBound];
  const size_t digit_count =
      static_cast<size_t>(codec::write_json_uint(digits, frame.timestamp) - digits);
  constexpr std::string_view kHead = "{\"__packet_meta__\":{\"base_cmd\":";
  size_t bound = kHead.size() + 64 + text_size_ + 2 * digit_count + frame.token.size() +
                 kScaledValueBound * sensor_count_ + kCopySlack;
  for (const std::string& v : values) bound += v.size();
  out.resize(bound);

  // The head of "__packet_meta__" up to "secure", which differs from frame to frame.
  char* dst = out.data();
  std::memcpy(dst, kHead.data(), kHead.size());
  dst = codec::write_json_uint(dst + kHead.size(), frame.base_command);
  std::memcpy(dst, ",\"cmd\":", 7);
  dst = codec::write_json_uint(dst + 7, frame.command);
  constexpr std::string_view kPlain = ",\"crc16_ok\":true,\"secure\":false";
  constexpr std::string_view kSecure = ",\"crc16_ok\":true,\"secure\":true";
  const std::string_view flags = frame.secure ? kSecure : kPlain;
  std::memcpy(dst, flags.data(), flags.size());
  dst += flags.size();

  const Op* const ops = this->ops();
  const char* const text = this->text();
  size_t from = 0;
  for (size_t k = 0; k < op_count_; ++k) {
    const Op op = ops[k];
    dst = copy_literal(dst, text + from, op.text_end - from);
    from = op.text_end;
    switch (op.step) {
      case Step::kCheck:
        if (declines(values[op.slot], kSplits)) return false;
        break;
      case Step::kTimestamp:
        // All of digits: within the bound, and what follows overwrites the rest.
        std::memcpy(dst, digits, codec::kJsonUintBound);
        dst += digit_count;
        break;
      case Step::kToken:
        std::memcpy(dst, frame.token.data(), frame.token.size());
        dst += frame.token.size();
        break;
      case Step::kSensor: {
        // The status-and-unit slot split at its first ".", every byte checked on the way.
        const std::string& v = values[op.slot];
        const char* p = v.data();
        const char* const end = p + v.size();
        for (; p != end && *p != '.'; ++p) {
          if ((kDecline[static_cast<unsigned char>(*p)] & kDeclineInText) != 0) return false;
          *dst++ = *p;
        }
        dst = copy_literal(dst, text + from, op.unit_key);
        if (p != end) {
          for (++p; p != end; ++p) {
            if ((kDecline[static_cast<unsigned char>(*p)] & kDeclineInText) != 0) return false;
            *dst++ = *p;
          }
        }
        dst = copy_literal(dst, text + from + op.unit_key, op.value_key);
        from += op.unit_key + op.value_key;
        // A byte the plan declines in a value is never a Base62 digit, so a value holding one
        // reads as 0: only then are its bytes checked.
        const std::string& value = values[op.slot + 1];
        const int64_t scaled = read_scaled_value(value);
        if (scaled == 0 && declines(value, kDeclineInValue)) return false;
        dst = write_scaled_value(dst, scaled);
        break;
      }
    }
  }
  dst = copy_literal(dst, text + from, text_size_ - from);
  out.resize(static_cast<size_t>(dst - out.data()));
  return true;
}

}  // namespace qv::fusion
