// The library's receiving paths over the frames the batch call sent for the workload: the JSON
// call per frame, and the fusion-state calls of a host that keeps link state itself. Each pass
// receives on a fresh context id (a fresh state), so every pass learns the templates anew from
// the FULL frames; the running collector's row keeps one context across passes.
#include <cstring>

#include "base64.h"
#include "path.h"
#include "quorvantelix_vextil.h"
#include "round_trip_check.h"
#include "workload.h"

namespace compare {
namespace {

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

uint64_t total_size(const std::vector<std::string>& v) {
  uint64_t n = 0;
  for (const std::string& s : v) n += s.size();
  return n;
}

// qv_fusion_decompress_json_v1 per frame, the requests {"ctx_id":C,"packet_b64":"..."} built
// before the pass, as a host holding the Base64 text of each frame sends them.
// Fresh: every pass on a new context, as a collector that starts with these frames.
// Running: every pass on the same context, as a collector that has been receiving from these
// senders for a while. The frames hold each template's FULL before its DIFF and HEART frames,
// so a pass on the context the previous pass left learns every template again in place and
// gives the same answers; it only skips creating them.
class DecompressJsonPath final : public Path {
 public:
  DecompressJsonPath(const Workload& w, bool running)
      : Path(running ? "decompress-json-running" : "decompress-json",
             running ? "this library, decompress_json per frame (requests prebuilt, a running "
                       "collector: context kept across passes)"
                     : "this library, decompress_json per frame (requests prebuilt)",
             Direction::kReceive, true),
        w_(w),
        running_(running),
        ends_(w.frames.size()),
        out_(64 * 1024) {}

  void prepare() override {
    if (running_ && !requests_.empty()) return;
    const std::string prefix =
        "{\"ctx_id\":" + std::to_string(fresh_context()) + ",\"packet_b64\":\"";
    requests_.clear();
    for (size_t i = 0; i < w_.frames.size(); ++i) {
      requests_ += prefix;
      vextil::append_base64(requests_, w_.frames[i]);
      requests_ += "\"}";
      ends_[i] = requests_.size();
    }
  }

  bool run() override {
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (receive(i) <= 0) return false;
    }
    return true;
  }

  bool check(std::string& problem) override {
    requests_.clear();
    prepare();
    // A running collector is checked on its second pass over the frames.
    if (running_ && !run()) {
      problem = "a call of the first pass failed";
      return false;
    }
    vextil::RoundTripCheck check(w_.config, w_.compressor);
    std::string difference;
    for (size_t i = 0; i < ends_.size(); ++i) {
      const int32_t n = receive(i);
      if (n <= 0) {
        problem = "frame " + std::to_string(i + 1) + ": the call failed";
        return false;
      }
      if (!check.matches(w_.readings[i], std::string_view(out_.data(), static_cast<size_t>(n)),
                         difference)) {
        problem = "frame " + std::to_string(i + 1) + ": " + difference;
        return false;
      }
    }
    return true;
  }

  uint64_t wire_bytes() const override { return total_size(w_.frames); }
  uint64_t calls() const override { return w_.frames.size(); }

 private:
  // The object stays in out_ with at least 64 bytes after it (the check parses in place).
  int32_t receive(size_t i) {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return qv_fusion_decompress_json_v1(bytes(requests_.data() + begin), ends_[i] - begin,
                                        reinterpret_cast<uint8_t*>(out_.data()), out_.size() - 64);
  }

  const Workload& w_;
  const bool running_;
  std::string requests_;
  std::vector<size_t> ends_;
  std::vector<char> out_;
};

// The DecomposedLine of a line (token, signature, values), or "" when it has none.
std::string decomposed(std::string_view line) {
  const int32_t need = qv_auto_decompose_input(bytes(line.data()), line.size(), nullptr, 0);
  if (need >= 0) return {};
  std::string out(static_cast<size_t>(-static_cast<int64_t>(need)), '\0');
  qv_auto_decompose_input(bytes(line.data()), line.size(), reinterpret_cast<uint8_t*>(out.data()),
                          out.size());
  return out;
}

void append_base64url_token(std::string& out, const unsigned char* six) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int half = 0; half < 2; ++half, six += 3) {
    const uint32_t v = (uint32_t{six[0]} << 16) | (uint32_t{six[1]} << 8) | six[2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
}

// A host that keeps link state in a fusion-state handle. Per HEART or DIFF frame one
// qv_fusion_state_receive_apply_v1 call with the FusionReceiveRequest built before the pass
// (aid, command, tid, token, body taken from the frame); the result is the rebuilt line. Per
// FULL frame the host learns the template as the state calls allow: qv_auto_decompose_input
// splits the body's line and qv_fusion_state_apply_v1 stores it with force_full, under the tid
// the sender gave it (both sides number an agent's templates alike; the check verifies it).
// No CRC check, no JSON: this row shows the cost of the template decoder itself.
class StateReceivePath final : public Path {
 public:
  explicit StateReceivePath(const Workload& w)
      : Path("state-receive",
             "this library, fusion-state receive (rebuilt line only, no CRC, no JSON)",
             Direction::kReceive, true),
        w_(w),
        out_(64 * 1024),
        decomposed_(64 * 1024),
        apply_(64 * 1024) {
    for (const std::string& f : w.frames) {
      const auto* p = reinterpret_cast<const unsigned char*>(f.data());
      const size_t r = p[1];
      const size_t head = 9 + 4 * r;  // command, r, addresses, tid, timestamp
      Item item;
      item.full = qv_cmd_normalize_data(p[0]) == 63;
      item.aid = r == 0 ? 0 : get_u32(p + 2 + 4 * (r - 1));
      item.tid = p[2 + 4 * r];
      const std::string_view body(f.data() + head, f.size() - head - 3);
      item.begin = inputs_.size();
      if (item.full) {
        inputs_ += body;
      } else {
        put_u32(inputs_, item.aid);
        inputs_.push_back(static_cast<char>(p[0]));
        put_u32(inputs_, item.tid);
        put_u32(inputs_, 8);
        append_base64url_token(inputs_, p + 3 + 4 * r);
        put_u32(inputs_, static_cast<uint32_t>(body.size()));
        inputs_ += body;
      }
      item.end = inputs_.size();
      items_.push_back(item);
    }
  }

  ~StateReceivePath() override {
    if (state_ != 0) qv_fusion_state_free_v1(state_);
  }

  void prepare() override {
    if (state_ != 0) qv_fusion_state_free_v1(state_);
    state_ = qv_fusion_state_create_v1();
  }

  bool run() override {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (receive(items_[i]) <= 0) return false;
    }
    return true;
  }

  bool check(std::string& problem) override {
    prepare();
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      const int32_t n = receive(item);
      const std::string where = "frame " + std::to_string(i + 1) + ": ";
      if (n <= 0) {
        problem = where + "the call failed";
        return false;
      }
      std::string_view line(out_.data(), static_cast<size_t>(n));
      if (item.full) {
        if (n < 10 || static_cast<unsigned char>(out_[0]) != 63 ||
            get_u32(out_.data() + 1) != item.tid) {
          problem = where + "the state learned the template under another tid";
          return false;
        }
        line = std::string_view(inputs_).substr(item.begin, item.end - item.begin);
        line.remove_prefix(line.find(';') + 1);
      }
      // A rebuilt line may differ in form (a message piece comes back with a closing "|"),
      // never in its token, signature or values.
      if (decomposed(line) != decomposed(w_.lines[i]) || decomposed(line).empty()) {
        problem = where + "rebuilt \"" + std::string(line) + "\", sent \"" + w_.lines[i] + "\"";
        return false;
      }
    }
    return true;
  }

  uint64_t wire_bytes() const override { return total_size(w_.frames); }
  uint64_t calls() const override { return w_.frames.size() + w_.full; }

 private:
  struct Item {
    bool full = false;
    uint32_t aid = 0, tid = 0;
    size_t begin = 0, end = 0;  // in inputs_: the FULL body, or the FusionReceiveRequest
  };

  int32_t receive(const Item& item) {
    const char* in = inputs_.data() + item.begin;
    const size_t len = item.end - item.begin;
    auto* out = reinterpret_cast<uint8_t*>(out_.data());
    if (!item.full)
      return qv_fusion_state_receive_apply_v1(state_, bytes(in), len, out, out_.size());
    // DecomposedLine: u32 T, u32 S, u32 V, T token bytes, S signature bytes, V values (each a
    // u32 length and its bytes, the layout FusionApplyRequest uses too).
    const int32_t n = qv_auto_decompose_input(
        bytes(in), len, reinterpret_cast<uint8_t*>(decomposed_.data()), decomposed_.size());
    if (n <= 0) return n;
    const char* d = decomposed_.data();
    const uint32_t t = get_u32(d), s = get_u32(d + 4);
    const size_t values = 12 + size_t{t} + s;
    char* a = apply_.data();
    const uint32_t aid = item.aid;
    const char head[5] = {static_cast<char>(aid >> 24), static_cast<char>(aid >> 16),
                          static_cast<char>(aid >> 8), static_cast<char>(aid), 1};
    std::memcpy(a, head, 5);
    std::memcpy(a + 5, d + 4, 4);       // S
    std::memcpy(a + 9, d + 12 + t, s);  // the signature
    std::memcpy(a + 9 + s, d + 8, 4);   // V
    std::memcpy(a + 13 + s, d + values, static_cast<size_t>(n) - values);
    return qv_fusion_state_apply_v1(state_, bytes(a), 13 + s + static_cast<size_t>(n) - values, out,
                                    out_.size());
  }

  const Workload& w_;
  std::string inputs_;
  std::vector<Item> items_;
  std::vector<char> out_, decomposed_, apply_;
  uint64_t state_ = 0;
};

}  // namespace

void add_library_receive_paths(const Workload& w, Paths& out) {
  out.push_back(std::make_unique<DecompressJsonPath>(w, false));
  out.push_back(std::make_unique<DecompressJsonPath>(w, true));
  out.push_back(std::make_unique<StateReceivePath>(w));
}

}  // namespace compare
