// line_to_json and the compact writer on a decoded 4-sensor line, with the object and the output
// buffer reused from call to call as the receiving call does.
#include <benchmark/benchmark.h>

#include <string>

#include "codec/compact_json_object.h"
#include "fusion/decode/line_to_json.h"

namespace {

constexpr std::string_view kLine =
    "7.ON.AAAAAABk|t>ON.C:Z8k|p>OK.hPa:GvVq|h>OK.%:Bj8|v>WARN.V:-7s|";

void BM_LineToJson4Sensors(benchmark::State& state) {
  qv::codec::CompactJsonObject obj;
  std::string out;
  for (auto _ : state) {
    qv::fusion::line_to_json(kLine, obj);
    out.clear();
    obj.append_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_LineToJson4Sensors);

// The same line with a packet header object added last, as the receiving call writes it.
void BM_LineToJson4SensorsWithMeta(benchmark::State& state) {
  qv::codec::CompactJsonObject obj, meta;
  std::string out;
  for (auto _ : state) {
    qv::fusion::line_to_json(kLine, obj);
    meta.clear();
    meta.add_uint("base_cmd", 170);
    meta.add_uint("cmd", 170);
    meta.add_bool("crc16_ok", true);
    meta.add_bool("secure", false);
    meta.add_uint("source_aid", 7);
    meta.add_uint("tid", 24);
    meta.add_uint("timestamp_raw", 100);
    obj.add_object("__packet_meta__", meta);
    out.clear();
    obj.append_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_LineToJson4SensorsWithMeta);

}  // namespace
