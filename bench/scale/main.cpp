// bench_scale: template memory at many agents, through the JSON calls a collector makes.
//
//   bench_scale [--agents N,N,...] [--templates T,T,...] [--min-calls N] [--seed N]
//
// For every agent count N (default 1000,10000,100000,1000000) and templates per agent T
// (default 1,3), a child process of its own (so that no run sees another's heap) does, on one
// sending context and one receiving context:
//   send learn   the FULL frames that teach the sender all N*T Templates (every call a new
//                Template; an agent's T Templates one after the other, agents shuffled);
//   send DIFF    sending lines whose values changed (two of four), every (agent, Template) once
//                per pass in a shuffled order, passes until --min-calls calls (default 300000),
//                after one pass that is not timed;
//   recv learn   the receiving call on the FULL frame of every Template (frames forced FULL by
//                the sender), in the same shuffled order;
//   recv DIFF    the receiving call on DIFF frames, as send DIFF (the untimed pass makes the
//                receiver's readings plans).
// Each Template's line has 4 readings; the device id in the line is the aid, so every agent has
// signatures of its own, as a collector's devices do.
//
// It prints one row per (N, T): bytes of resident memory per agent that each context added
// (growth of the resident set from /proc/self/statm, each read after malloc_trim, divided by
// N; the receiver's after its untimed DIFF pass, so with the readings plans it keeps), heap allocations per learned Template, and ns per call (calls timed in batches of 1024,
// requests built outside the timed part). Only the measured call is timed: on the receiving
// side, the sender's calls that make the frames are not. The machine's noise moves ns figures by
// 10-20 % between runs; bytes are steady.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"
#include "codec/base64.h"
#include "quorvantelix_vextil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 1024;

struct Options {
  std::vector<uint64_t> agents = {1000, 10000, 100000, 1000000};
  std::vector<uint64_t> templates = {1, 3};
  uint64_t min_calls = 300000;
  uint64_t seed = 1;
};

bool parse_list(const char* text, std::vector<uint64_t>& out) {
  out.clear();
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || v == 0) return false;
    out.push_back(v);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return !out.empty();
}

uint64_t resident_bytes() {
  ::malloc_trim(0);
  unsigned long long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The line of Template k of an agent; variant 0 and 1 differ in two of the four values.
void append_line(std::string& out, uint32_t aid, uint32_t k, int variant) {
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf,
                              "%u.ON.AAAAAABk|t%u>ON.C:Z%ck|p>OK.hPa:GvV%c|h>OK.%%:Bj8|"
                              "v>WARN.V:-7s|",
                              aid, k, variant == 0 ? '8' : '9', variant == 0 ? 'q' : 'r');
  out.append(buf, static_cast<size_t>(n));
}

std::string run_request(uint64_t ctx, uint32_t aid, uint32_t k, int variant, bool force_full) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"src_aid\":" + std::to_string(aid);
  if (force_full) r += ",\"strategy\":\"full\"";
  r += ",\"raw_input\":\"";
  append_line(r, aid, k, variant);
  return r + "\"}";
}

std::string decompress_request(uint64_t ctx, std::string_view frame) {
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
         qv::codec::base64_encode(frame) + "\"}";
}

using JsonCall = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

int32_t call(JsonCall fn, const std::string& req, std::vector<uint8_t>& out) {
  return fn(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(), out.size());
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_scale: %s\n", what);
  std::exit(1);
}

struct Work {
  uint32_t aid;
  uint32_t k;
};

struct Timed {
  double ns = 0;
  uint64_t calls = 0;
  double per_call() const { return calls == 0 ? 0 : ns / static_cast<double>(calls); }
};

// The sender's frame for (aid, k), or fails the run when it is not of the expected command.
std::string send_frame(uint64_t ctx, const Work& w, int variant, bool force_full, uint8_t want,
                       std::vector<uint8_t>& out) {
  const int32_t n = call(qv_fusion_run_json_v1, run_request(ctx, w.aid, w.k, variant, force_full), out);
  if (n <= 0 || out[0] != want) fail("the sender did not give the expected frame");
  return std::string(out.begin(), out.begin() + n);
}

struct Row {
  uint64_t agents, templates;
  double send_bytes, recv_bytes, send_allocs, recv_allocs;
  Timed send_learn, send_diff, recv_learn, recv_diff;
};

Row run(uint64_t agents, uint64_t templates, const Options& opt) {
  const uint64_t send_ctx = 7001, recv_ctx = 7002;
  std::vector<uint8_t> out(4096);
  std::mt19937_64 rng(opt.seed);

  // Aids spread over the 32-bit range, visited in a shuffled order.
  std::vector<uint32_t> aids(agents);
  for (uint64_t i = 0; i < agents; ++i) aids[i] = static_cast<uint32_t>(i * 2654435761u % 4000000000u + 1);
  std::shuffle(aids.begin(), aids.end(), rng);
  std::vector<Work> learn_order;
  learn_order.reserve(agents * templates);
  for (uint32_t aid : aids) {
    for (uint32_t k = 0; k < templates; ++k) learn_order.push_back({aid, k});
  }
  std::vector<Work> diff_order = learn_order;
  std::shuffle(diff_order.begin(), diff_order.end(), rng);
  const uint64_t total = learn_order.size();
  const uint64_t passes = std::max<uint64_t>(1, (opt.min_calls + total - 1) / total);

  // Warm the calls' thread buffers on contexts of their own.
  {
    const std::string f = send_frame(7000, {1, 0}, 0, false, 63, out);
    if (call(qv_fusion_decompress_json_v1, decompress_request(6999, f), out) <= 0) fail("warm-up");
  }
  std::vector<std::string> reqs(kBatch);
  Row row{agents, templates, 0, 0, 0, 0, {}, {}, {}, {}};

  // Times the calls of one batch of requests.
  auto timed_calls = [&](JsonCall fn, size_t n, Timed& t, uint8_t want_first) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (call(fn, reqs[i], out) <= 0 || out[0] != want_first) fail("a measured call failed");
    }
    t.ns += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    t.calls += n;
  };

  // Sending side: learn, then DIFF passes. Variant 0 is learned; pass p sends variant (p+1)%2.
  uint64_t rss0 = resident_bytes();
  long send_allocs = 0;
  for (size_t b = 0; b < total; b += kBatch) {
    const size_t n = std::min<size_t>(kBatch, total - b);
    for (size_t i = 0; i < n; ++i) {
      reqs[i] = run_request(send_ctx, learn_order[b + i].aid, learn_order[b + i].k, 0, false);
    }
    const long before = qv::bench::g_allocations.load();
    timed_calls(qv_fusion_run_json_v1, n, row.send_learn, 63);
    send_allocs += qv::bench::g_allocations.load() - before;
  }
  row.send_bytes = static_cast<double>(resident_bytes() - rss0) / static_cast<double>(agents);
  row.send_allocs = static_cast<double>(send_allocs) / static_cast<double>(total);
  // Pass 0 is not timed: it brings every Template to its steady state.
  int variant = 0;
  Timed untimed;
  for (uint64_t p = 0; p <= passes; ++p) {
    variant ^= 1;
    for (size_t b = 0; b < total; b += kBatch) {
      const size_t n = std::min<size_t>(kBatch, total - b);
      for (size_t i = 0; i < n; ++i) {
        reqs[i] = run_request(send_ctx, diff_order[b + i].aid, diff_order[b + i].k, variant, false);
      }
      timed_calls(qv_fusion_run_json_v1, n, p == 0 ? untimed : row.send_diff, 170);
    }
  }

  // Receiving side: the sender forces the FULL frames of the current variant, the receiver
  // learns them; then DIFF passes made by the sender.
  rss0 = resident_bytes();
  long recv_allocs = 0;
  for (size_t b = 0; b < total; b += kBatch) {
    const size_t n = std::min<size_t>(kBatch, total - b);
    for (size_t i = 0; i < n; ++i) {
      reqs[i] = decompress_request(recv_ctx, send_frame(send_ctx, learn_order[b + i], variant, true, 63, out));
    }
    const long before = qv::bench::g_allocations.load();
    timed_calls(qv_fusion_decompress_json_v1, n, row.recv_learn, '{');
    recv_allocs += qv::bench::g_allocations.load() - before;
  }
  row.recv_allocs = static_cast<double>(recv_allocs) / static_cast<double>(total);
  for (uint64_t p = 0; p <= passes; ++p) {
    variant ^= 1;
    for (size_t b = 0; b < total; b += kBatch) {
      const size_t n = std::min<size_t>(kBatch, total - b);
      for (size_t i = 0; i < n; ++i) {
        reqs[i] = decompress_request(
            recv_ctx, send_frame(send_ctx, diff_order[b + i], variant, false, 170, out));
      }
      timed_calls(qv_fusion_decompress_json_v1, n, p == 0 ? untimed : row.recv_diff, '{');
    }
    // After the untimed pass, the receiver keeps a readings plan beside each Template.
    if (p == 0) {
      row.recv_bytes = static_cast<double>(resident_bytes() - rss0) / static_cast<double>(agents);
    }
  }
  // The last answer must be readings, not an error object.
  if (std::string_view(reinterpret_cast<const char*>(out.data()), 400).find("\"error\"") != std::string_view::npos) {
    fail("the receiver answered an error");
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = v != nullptr;
    if (a == "--agents" && ok) {
      ok = parse_list(v, opt.agents);
    } else if (a == "--templates" && ok) {
      ok = parse_list(v, opt.templates);
    } else if (a == "--min-calls" && ok) {
      opt.min_calls = std::strtoull(v, nullptr, 10);
    } else if (a == "--seed" && ok) {
      opt.seed = std::strtoull(v, nullptr, 10);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "usage: bench_scale [--agents N,...] [--templates T,...] [--min-calls N] [--seed N]\n");
      return 2;
    }
    ++i;
  }
  std::printf("| agents | templates | send B/agent | recv B/agent | send allocs/learn | recv allocs/learn "
              "| send learn ns | send DIFF ns | recv learn ns | recv DIFF ns |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  for (uint64_t t : opt.templates) {
    for (uint64_t n : opt.agents) {
      int fds[2];
      if (::pipe(fds) != 0) return 1;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        const Row r = run(n, t, opt);
        ::write(fds[1], &r, sizeof r);
        ::_exit(0);
      }
      ::close(fds[1]);
      Row r{};
      const bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
      ::close(fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!got) {
        std::printf("| %llu | %llu | failed |\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(t));
        continue;
      }
      std::printf("| %llu | %llu | %.0f | %.0f | %.1f | %.1f | %.0f | %.0f | %.0f | %.0f |\n",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(t), r.send_bytes,
                  r.recv_bytes, r.send_allocs, r.recv_allocs, r.send_learn.per_call(),
                  r.send_diff.per_call(), r.recv_learn.per_call(), r.recv_diff.per_call());
      std::fflush(stdout);
    }
  }
  return 0;
}
