// Decomposition of compact text lines into token, signature and slots (reused buffers).
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "compress/line_decomposer.h"

namespace {

// Times repeated decomposition of one generated line into the thread's scratch object, whose
// buffers are filled once before counting starts. Sensor 1, for example, adds "s1>0.kW:1037|".
std::string sensor_line(int sensors) {
  std::string line = "7;dev42.1.AYvP5Wn0|";
  for (int i = 0; i < sensors; ++i) {
    line.append("s").append(std::to_string(i)).append(">0.kW:");
    line.append(std::to_string(1000 + i * 37)).append("|");
  }
  return line;
}

void BM_Decompose(benchmark::State& state) {
  const std::string line = sensor_line(static_cast<int>(state.range(0)));
  qv::compress::DecomposedLine& d = qv::compress::thread_scratch_line();
  qv::compress::decompose_compact_text(line, d);  // warm the reused buffers
  // The macro's argument splits at commas outside parentheses, and braces do not shield them, so
  // the loop must contain no bare comma.
  QV_BENCH_COUNT_ALLOCS(state, {
    for (auto _ : state) {
      benchmark::DoNotOptimize(qv::compress::decompose_compact_text(line, d));
      benchmark::DoNotOptimize(d.signature.data());
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_Decompose)->Arg(4)->Arg(32);

}  // namespace
