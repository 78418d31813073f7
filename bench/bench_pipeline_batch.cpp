// The batch sending road, whole: compress, decompose, encode, frame. 1000 facts of 50 devices
// whose readings change slowly, so most items are DIFF or HEART; with and without a registry root.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "quorvantelix_vextil.h"

namespace {

struct Writer {
  std::string b;
  void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(bits);
  }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b.append(s);
  }
};

uint64_t make_compressor() {
  Writer w;
  w.u32(4);
  w.u8(1);
  w.u32(2);
  w.str("celsius");
  w.str("C");
  w.str("percent");
  w.str("%");
  w.u32(2);
  w.str("online");
  w.str("1");
  w.str("ok");
  w.str("0");
  return qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(w.b.data()), w.b.size());
}

// A 4-sensor fact of device d at step k: readings drift slowly, mostly unchanged at precision 4.
std::string fact(int d, int k) {
  Writer w;
  w.str("station-" + std::to_string(d));
  w.str("online");
  w.f64(1700000000.0 + k);
  w.u32(4);
  const double drift = std::floor(k / 4.0) * 0.1;
  w.str("t"); w.str("ok"); w.f64(18.5 + d * 0.1 + drift); w.str("celsius");
  w.str("h"); w.str("ok"); w.f64(55.0 + (d % 7)); w.str("percent");
  w.str("p"); w.str("ok"); w.f64(1013.2 + (k % 10 == 0 ? 0.1 : 0)); w.str("hPa");
  w.str("w"); w.str("ok"); w.f64(3.5); w.str("m/s");
  for (int i = 0; i < 3; ++i) w.u32(0xFFFFFFFF);
  return w.b;
}

std::string batch_input(uint64_t handle, uint64_t ctx, const std::string& root, int round) {
  Writer w;
  w.u64(handle);
  w.u64(ctx);
  w.u32(1000);
  w.str(root);
  for (int i = 0; i < 1000; ++i) {
    const int d = i % 50;
    const std::string f = fact(d, round * 20 + i / 50);
    w.u32(static_cast<uint32_t>(1000 + d));
    w.u8(0);
    w.str(f);
  }
  return w.b;
}

void run_batches(benchmark::State& state, const std::string& root, uint64_t ctx) {
  const uint64_t handle = make_compressor();
  std::vector<std::string> inputs;
  for (int r = 0; r < 8; ++r) inputs.push_back(batch_input(handle, ctx, root, r));
  std::vector<uint8_t> out(1 << 20);
  size_t i = 0;
  QV_BENCH_COUNT_ALLOCS(state, {
    for (auto _ : state) {
      const std::string& in = inputs[i++ % inputs.size()];
      const int32_t n = qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                             out.data(), out.size());
      if (n <= 0) state.SkipWithError("batch failed");
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  qv_compressor_free_v1(handle);
}

void BM_Batch1000NoRoot(benchmark::State& state) { run_batches(state, "", 71); }
BENCHMARK(BM_Batch1000NoRoot)->Unit(benchmark::kMicrosecond);

void BM_Batch1000WithRoot(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv_bench_" + std::to_string(::getpid()));
  run_batches(state, dir.string(), 72);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Batch1000WithRoot)->Unit(benchmark::kMicrosecond);

}  // namespace
