// Codec throughput: CRC-16 of the frame trailer, base62 numbers, frame building.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "codec/base62.h"
#include "codec/crc.h"
#include "codec/packet_frame.h"

namespace {

// Times one codec call per loop pass, with byte inputs and the text to decode prepared before the
// loop. The generator has a fixed seed, so runs compare the same data, and the 16-byte input
// equals the first 16 bytes of the 1024-byte one. DoNotOptimize takes each result, since the
// compiler could otherwise drop a call whose value goes unused.
std::string random_bytes(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Crc16Frame(benchmark::State& state) {
  const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::codec::frame_crc16(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16Frame)->Arg(16)->Arg(64)->Arg(1024);

void BM_Crc8Body(benchmark::State& state) {
  const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::codec::body_crc8(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc8Body)->Arg(16)->Arg(1024);

void BM_Base62Encode(benchmark::State& state) {
  int64_t v = 1234567890123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::codec::encode_base62(v));
    // Each pass encodes a different number; from this start, int64_t would overflow only after
    // about 10^15 steps.
    v += 7919;
  }
}
BENCHMARK(BM_Base62Encode);

void BM_Base62Decode(benchmark::State& state) {
  const auto text = qv::codec::encode_base62(1234567890123);
  for (auto _ : state) benchmark::DoNotOptimize(qv::codec::decode_base62(text.view()));
}
BENCHMARK(BM_Base62Decode);

void BM_BuildFrame(benchmark::State& state) {
  const std::string body = random_bytes(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Emptying the string keeps its capacity, so later passes reuse the buffer.
    out.clear();
    benchmark::DoNotOptimize(qv::codec::build_packet_frame_into(170, 42, 24, "AYvP5Wn0", body, out));
  }
}
BENCHMARK(BM_BuildFrame)->Arg(0)->Arg(12)->Arg(64);

}  // namespace
