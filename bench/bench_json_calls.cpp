// The JSON sending and receiving calls through the exported interface, one call per iteration:
// run per line and decompress per frame without a registry root (HEART and DIFF), and both with
// a registry root on a DIFF every call (one file save per call). Each benchmark reports heap
// allocations per call ("allocs/iter"). line_to_json alone is measured in bench_line_to_json.
//
// The calls go through the built shared library when it is found in the build tree (counter
// shared_library=1), as a host pays them: a shared library reaches its thread-local buffers by
// a slower path than a program linked with the static library (the fallback, shared_library=0).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "codec/base64.h"
#include "quorvantelix_vextil.h"

namespace {

// Two 4-sensor lines of agent 7 that differ in two values, so alternating them gives a DIFF
// every call; repeating one gives HEART.
constexpr std::string_view kLineA =
    "7;7.ON.AAAAAABk|t>ON.C:Z8k|p>OK.hPa:GvVq|h>OK.%:Bj8|v>WARN.V:-7s|";
constexpr std::string_view kLineB =
    "7;7.ON.AAAAAABk|t>ON.C:Z9k|p>OK.hPa:GvVr|h>OK.%:Bj8|v>WARN.V:-7s|";

// Context ids of this program; each benchmark takes fresh ones so that runs do not meet.
uint64_t next_ctx() {
  static uint64_t ctx = 900'000;
  return ++ctx;
}

std::string run_request(uint64_t ctx, std::string_view line, std::string_view root) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + std::string(line) + "\"";
  if (!root.empty()) r += ",\"registry_root\":\"" + std::string(root) + "\"";
  return r + "}";
}

std::string decompress_request(uint64_t ctx, std::string_view frame, std::string_view root) {
  std::string r = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" +
                  qv::codec::base64_encode(frame) + "\"";
  if (!root.empty()) r += ",\"registry_root\":\"" + std::string(root) + "\"";
  return r + "}";
}

using JsonCall = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

struct Calls {
  JsonCall run = qv_fusion_run_json_v1;
  JsonCall decompress = qv_fusion_decompress_json_v1;
  bool shared = false;
};

// The calls of build/src/libquorvantelix_vextil.so beside this program's build/bench/, or the
// linked ones.
const Calls& calls() {
  static const Calls c = [] {
    Calls found;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return found;
    const auto lib = exe.parent_path().parent_path() / "src" / "libquorvantelix_vextil.so";
    void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return found;
    auto* run = reinterpret_cast<JsonCall>(::dlsym(h, "qv_fusion_run_json_v1"));
    auto* decompress = reinterpret_cast<JsonCall>(::dlsym(h, "qv_fusion_decompress_json_v1"));
    if (run == nullptr || decompress == nullptr) return found;
    return Calls{run, decompress, true};
  }();
  return c;
}

int32_t call(JsonCall fn, const std::string& req, std::vector<uint8_t>& out) {
  return fn(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(), out.size());
}

std::string run_frame(const std::string& req) {
  std::vector<uint8_t> out(4096);
  const int32_t n = call(calls().run, req, out);
  if (n <= 0 || out[0] == '{') return {};
  return std::string(out.begin(), out.begin() + n);
}

// A registry root in a temporary directory, removed with the benchmark.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/qv_bench_json_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends the two lines alternately; `same_line` repeats kLineA instead (HEART after the first).
void run_calls(benchmark::State& state, std::string_view root, bool same_line) {
  const uint64_t ctx = next_ctx();
  const std::string ra = run_request(ctx, kLineA, root);
  const std::string rb = run_request(ctx, same_line ? kLineA : kLineB, root);
  std::vector<uint8_t> out(4096);
  if (call(calls().run, ra, out) <= 0) state.SkipWithError("first call failed");
  bool flip = false;
  QV_BENCH_COUNT_ALLOCS(state, {
    for (auto _ : state) {
      flip = !flip;
      benchmark::DoNotOptimize(call(calls().run, flip ? rb : ra, out));
    }
  });
  state.counters["shared_library"] = calls().shared;
  state.SetItemsProcessed(state.iterations());
}

void BM_RunDiffNoRoot(benchmark::State& state) { run_calls(state, "", false); }
BENCHMARK(BM_RunDiffNoRoot);

void BM_RunHeartNoRoot(benchmark::State& state) { run_calls(state, "", true); }
BENCHMARK(BM_RunHeartNoRoot);

void BM_RunDiffWithRoot(benchmark::State& state) {
  const TempRoot root;
  run_calls(state, root.path(), false);
}
BENCHMARK(BM_RunDiffWithRoot);

// The frames a sender produces for the two lines: the FULL of kLineA, then the DIFFs A->B and
// B->A and the HEART of A. The receiver learns the FULL once, then takes the DIFFs alternately
// (or the HEART repeatedly).
struct Frames {
  std::string full, to_b, to_a, heart;
  Frames() {
    const uint64_t ctx = next_ctx();
    full = run_frame(run_request(ctx, kLineA, ""));
    to_b = run_frame(run_request(ctx, kLineB, ""));
    to_a = run_frame(run_request(ctx, kLineA, ""));
    heart = run_frame(run_request(ctx, kLineA, ""));
  }
  bool ok() const {
    return !full.empty() && full[0] == 63 && !to_b.empty() && static_cast<uint8_t>(to_b[0]) == 170 &&
           !to_a.empty() && static_cast<uint8_t>(to_a[0]) == 170 && !heart.empty() &&
           heart[0] == 127;
  }
};

void decompress_calls(benchmark::State& state, std::string_view root, bool heart) {
  const Frames frames;
  if (!frames.ok()) {
    state.SkipWithError("the sender did not give FULL, DIFF, DIFF, HEART");
    return;
  }
  const uint64_t ctx = next_ctx();
  const std::string full = decompress_request(ctx, frames.full, root);
  const std::string ra = decompress_request(ctx, heart ? frames.heart : frames.to_a, root);
  const std::string rb = decompress_request(ctx, heart ? frames.heart : frames.to_b, root);
  std::vector<uint8_t> out(4096);
  if (call(calls().decompress, full, out) <= 0) state.SkipWithError("FULL failed");
  bool flip = false;
  int32_t n = 0;
  QV_BENCH_COUNT_ALLOCS(state, {
    for (auto _ : state) {
      flip = !flip;
      n = call(calls().decompress, flip ? rb : ra, out);
      benchmark::DoNotOptimize(n);
    }
  });
  if (n <= 0 || std::string_view(reinterpret_cast<char*>(out.data()), n).find("\"error\"") !=
                    std::string_view::npos) {
    state.SkipWithError("the frames did not decode");
  }
  state.counters["json_bytes"] = n;
  state.counters["shared_library"] = calls().shared;
  state.SetItemsProcessed(state.iterations());
}

void BM_DecompressDiffNoRoot(benchmark::State& state) { decompress_calls(state, "", false); }
BENCHMARK(BM_DecompressDiffNoRoot);

void BM_DecompressHeartNoRoot(benchmark::State& state) { decompress_calls(state, "", true); }
BENCHMARK(BM_DecompressHeartNoRoot);

void BM_DecompressDiffWithRoot(benchmark::State& state) {
  const TempRoot root;
  decompress_calls(state, root.path(), false);
}
BENCHMARK(BM_DecompressDiffWithRoot);

}  // namespace
