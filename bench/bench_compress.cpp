// Fact compression: compress_fact into a reused line buffer for facts of 4 and 16 readings with
// the units and status words of everyday telemetry, and the exported qv_compress_fact_v1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "compress/compressor.h"
#include "compress/fact_text.h"
#include "quorvantelix_vextil.h"

namespace {

// With --benchmark_repetitions, the fastest repetition is the figure least disturbed by other
// load on the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

class Record {
 public:
  Record& u8(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  Record& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Record& f64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    for (int s = 56; s >= 0; s -= 8) b_.push_back(static_cast<char>(bits >> s));
    return *this;
  }
  Record& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b_.append(s);
    return *this;
  }
  Record& absent() { return u32(0xFFFFFFFFu); }
  const std::string& bytes() const { return b_; }

 private:
  std::string b_;
};

std::string config_blob() {
  Record r;
  r.u32(2).u8(1).u32(4);
  r.str("degC").str("C").str("percent").str("P").str("hPa").str("H").str("kWh").str("E");
  r.u32(3);
  r.str("online").str("1").str("ok").str("0").str("warn").str("2");
  return r.bytes();
}

// A fact of n readings cycling through common units; values change in the second decimal.
std::string fact_blob(int n) {
  static constexpr std::string_view kUnits[] = {"degC", "percent", "hPa",  "m/s",
                                                "1000W", "kWh",    "lux",  "V"};
  static constexpr double kValues[] = {23.45, 61.2, 1013.25, 3.4, 1520, 12.75, 340, 229.9};
  Record r;
  r.str("dev-0042").str("online").f64(1700000000.5).u32(static_cast<uint32_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string id = "s";
    id += std::to_string(i);
    r.str(id).str(i % 5 == 4 ? "warn" : "ok").f64(kValues[i % 8] + 0.01 * i).str(kUnits[i % 8]);
  }
  r.absent().absent().absent();
  return r.bytes();
}

// compress_fact as a batch runs it: one line buffer and one sensor text cache for all facts.
void BM_CompressFact(benchmark::State& state) {
  const auto compressor = qv::compress::parse_compressor_config(config_blob());
  const std::string fact = fact_blob(static_cast<int>(state.range(0)));
  std::string line;
  qv::compress::SensorTextCache cache;
  for (auto _ : state) {
    const bool ok = qv::compress::compress_fact(*compressor, fact, line, &cache);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fact.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_CompressFact)->Arg(4)->Arg(16)->ComputeStatistics("min", fastest);

// Without the cache: every status and unit text built afresh.
void BM_CompressFactUncached(benchmark::State& state) {
  const auto compressor = qv::compress::parse_compressor_config(config_blob());
  const std::string fact = fact_blob(static_cast<int>(state.range(0)));
  std::string line;
  for (auto _ : state) {
    const bool ok = qv::compress::compress_fact(*compressor, fact, line);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fact.size()));
}
BENCHMARK(BM_CompressFactUncached)->Arg(4)->Arg(16)->ComputeStatistics("min", fastest);

void BM_CompressFactExport(benchmark::State& state) {
  const std::string config = config_blob();
  const uint64_t h =
      qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
  const std::string fact = fact_blob(static_cast<int>(state.range(0)));
  uint8_t out[2048];
  for (auto _ : state) {
    const int32_t n = qv_compress_fact_v1(h, reinterpret_cast<const uint8_t*>(fact.data()),
                                          fact.size(), out, sizeof out);
    benchmark::DoNotOptimize(n);
  }
  qv_compressor_free_v1(h);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fact.size()));
}
BENCHMARK(BM_CompressFactExport)->Arg(4)->Arg(16)->ComputeStatistics("min", fastest);

}  // namespace
