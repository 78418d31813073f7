// The library's sending paths: the batch call (without and with a registry root) and
// compress_fact + run_json per reading. Each pass sends on a fresh context id, and with a root
// into a fresh directory, so every pass learns the workload's templates anew; beside them, the
// batch call of a running gateway, whose context is kept across passes.
#include <charconv>
#include <cstring>
#include <filesystem>

#include "library_check.h"
#include "path.h"
#include "quorvantelix_vextil.h"
#include "records.h"
#include "text_format.h"
#include "workload.h"

namespace compare {
namespace {

namespace fs = std::filesystem;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}

// qv_pipeline_batch_v1 on batches of prebuilt Facts; the output is read into frame views as a
// host must before it sends them.
class BatchPath final : public Path {
 public:
  // running: one context for every pass (a gateway that keeps sending; no root).
  BatchPath(const Workload& w, fs::path root_base, bool running = false)
      : Path(running              ? "batch-running"
             : root_base.empty() ? "batch"
                                 : "batch-root",
             "this library, batch call (" + vextil::format_count(w.batch_size) + " per call" +
                 (running             ? ", a running gateway: context kept across passes)"
                  : root_base.empty() ? ")"
                                      : ", registry root in a temporary directory)"),
             Direction::kSend, true),
        w_(w),
        running_(running),
        root_base_(std::move(root_base)) {
    for (size_t at = 0; at < w.readings.size(); at += w.batch_size) {
      const size_t n = std::min(w.batch_size, w.readings.size() - at);
      vextil::BatchInput input(w.compressor, 0, "");
      size_t cap = 4;
      for (size_t i = at; i < at + n; ++i) {
        input.add(w.aids[i], false, w.readings[i]);
        cap += 4 + w.frame_bound(i);
      }
      Batch b;
      b.items = input.bytes().substr(kHeadSize);
      b.count = static_cast<uint32_t>(n);
      b.output.resize(cap);
      b.frames.reserve(n);
      batches_.push_back(std::move(b));
    }
  }

  ~BatchPath() override {
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  void prepare() override {
    if (running_ && !batches_.front().input.empty()) return;
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    if (!root_base_.empty()) root_ = root_base_ / ("pass-" + std::to_string(++passes_));
    const uint64_t context = fresh_context();
    for (Batch& b : batches_) {
      b.input.clear();
      put_u64(b.input, w_.compressor);
      put_u64(b.input, context);
      put_u32(b.input, b.count);
      put_u32(b.input, static_cast<uint32_t>(root_.native().size()));
      b.input += root_.native();
      b.input += b.items;
    }
  }

  bool run() override {
    for (Batch& b : batches_) {
      const int32_t n =
          qv_pipeline_batch_v1(bytes(b.input), b.input.size(),
                               reinterpret_cast<uint8_t*>(b.output.data()), b.output.size());
      if (n <= 0 ||
          !vextil::read_batch_output(std::string_view(b.output.data(), static_cast<size_t>(n)),
                                     b.frames) ||
          b.frames.size() != b.count) {
        return false;
      }
    }
    return true;
  }

  bool check(std::string& problem) override {
    for (Batch& b : batches_) b.input.clear();
    prepare();
    if (!run()) {
      problem = "a batch call failed";
      return false;
    }
    // A running gateway is checked on its second pass, by a receiver that took the first.
    std::vector<std::string> first;
    if (running_) {
      for (const Batch& b : batches_) first.insert(first.end(), b.frames.begin(), b.frames.end());
      if (!run()) {
        problem = "a batch call of the second pass failed";
        return false;
      }
    }
    std::vector<std::string_view> frames;
    wire_ = 0;
    for (const Batch& b : batches_) {
      for (const std::string_view f : b.frames) {
        frames.push_back(f);
        wire_ += f.size();
      }
    }
    if (!root_.empty() && fs::is_empty(root_)) {
      problem = "no registry file was written under " + root_.string();
      return false;
    }
    return frames_carry_readings(w_, frames, problem, first);
  }

  uint64_t wire_bytes() const override { return wire_; }
  uint64_t calls() const override { return batches_.size(); }

 private:
  // compressor handle, context id, item count, root length: 24 bytes before the root.
  static constexpr size_t kHeadSize = 24;

  struct Batch {
    std::string items;  // the items of the PipelineBatchInput, made once
    uint32_t count = 0;
    std::string input;   // the whole record of this pass
    std::string output;  // large enough for the first call
    std::vector<std::string_view> frames;
  };

  const Workload& w_;
  const bool running_;
  fs::path root_base_, root_;
  uint32_t passes_ = 0;
  std::vector<Batch> batches_;
  uint64_t wire_ = 0;
};

// Appends s to a JSON string literal: quotes, backslashes and control bytes escaped. Runs of
// bytes that need no escape, which is all of a usual line, are found eight bytes at a time and
// appended whole, as a host that writes many requests would do it.
void append_escaped(std::string& out, std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = kOnes << 7;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    // A lane is marked when its byte is a quote, a backslash or below 0x20 (bytes from 0x80 up
    // are not marked: the line is UTF-8 and goes as it is).
    if (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
      const uint64_t marks = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                              ((w & ~kHigh) - kOnes * 0x20)) &
                             ~w & kHigh;
      if (marks == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
}

// Per reading, as a host without the batch call sends: qv_compress_fact_v1 makes the line,
// the host writes the JSON request {"ctx_id":C,"raw_input":"AID;LINE"} and
// qv_fusion_run_json_v1 answers the frame. The agent prefix makes the FULL bodies those of
// the batch call, so both paths send the same bytes.
class RunJsonPath final : public Path {
 public:
  // running: one context for every pass, as for the batch call.
  RunJsonPath(const Workload& w, bool running)
      : Path(running ? "run-json-running" : "run-json",
             running ? "this library, compress_fact + run_json per reading (a running gateway: "
                       "context kept across passes)"
                     : "this library, compress_fact + run_json per reading",
             Direction::kSend, true),
        w_(w),
        running_(running),
        ends_(w.readings.size()) {
    size_t cap = 0, line_cap = 0;
    for (size_t i = 0; i < w.readings.size(); ++i) {
      cap += w.frame_bound(i);
      line_cap = std::max(line_cap, w.frame_bound(i));
    }
    out_.resize(cap);
    line_.resize(line_cap);
    request_.reserve(2 * line_cap + 128);
  }

  void prepare() override {
    if (running_ && !prefix_.empty()) return;
    prefix_ = "{\"ctx_id\":" + std::to_string(fresh_context()) + ",\"raw_input\":\"";
  }

  bool run() override {
    size_t at = 0;
    for (size_t i = 0; i < w_.readings.size(); ++i) {
      const std::string& fact = w_.facts[i];
      const int32_t n = qv_compress_fact_v1(w_.compressor, bytes(fact), fact.size(),
                                            reinterpret_cast<uint8_t*>(line_.data()), line_.size());
      if (n <= 0) return false;
      request_.assign(prefix_);
      char aid[16];
      const auto end = std::to_chars(aid, aid + sizeof aid, w_.aids[i]).ptr;
      *end = ';';
      request_.append(aid, static_cast<size_t>(end + 1 - aid));
      append_escaped(request_, std::string_view(line_.data(), static_cast<size_t>(n)));
      request_ += "\"}";
      const int32_t m =
          qv_fusion_run_json_v1(bytes(request_), request_.size(),
                                reinterpret_cast<uint8_t*>(out_.data() + at), out_.size() - at);
      if (m <= 0) return false;
      at += static_cast<size_t>(m);
      ends_[i] = at;
    }
    return true;
  }

  bool check(std::string& problem) override {
    prefix_.clear();
    prepare();
    if (!run()) {
      problem = "a call failed";
      return false;
    }
    // A running gateway is checked on its second pass, by a receiver that took the first.
    std::vector<std::string> first;
    if (running_) {
      for (size_t i = 0, begin = 0; i < ends_.size(); begin = ends_[i++]) {
        first.emplace_back(out_.data() + begin, ends_[i] - begin);
      }
      if (!run()) {
        problem = "a call of the second pass failed";
        return false;
      }
    }
    std::vector<std::string_view> frames;
    for (size_t i = 0, begin = 0; i < ends_.size(); begin = ends_[i++]) {
      frames.emplace_back(out_.data() + begin, ends_[i] - begin);
      if (!running_ && frames.back() != w_.frames[i]) {
        problem = "reading " + std::to_string(i + 1) + ": the frame differs from the batch call's";
        return false;
      }
    }
    wire_ = ends_.back();
    return frames_carry_readings(w_, frames, problem, first);
  }

  uint64_t wire_bytes() const override { return wire_; }
  uint64_t calls() const override { return 2 * w_.readings.size(); }

 private:
  const Workload& w_;
  const bool running_;
  std::string prefix_, line_, request_, out_;
  std::vector<size_t> ends_;
  uint64_t wire_ = 0;
};

}  // namespace

void add_library_send_paths(const Workload& w, const std::string& temp_dir, Paths& out) {
  out.push_back(std::make_unique<BatchPath>(w, fs::path()));
  out.push_back(std::make_unique<BatchPath>(w, fs::path(temp_dir)));
  out.push_back(std::make_unique<BatchPath>(w, fs::path(), true));
  out.push_back(std::make_unique<RunJsonPath>(w, false));
  out.push_back(std::make_unique<RunJsonPath>(w, true));
}

}  // namespace compare
