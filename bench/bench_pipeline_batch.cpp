// The batch sending road, whole (compress, decompose, encode, frame), on the committed sample
// of generated readings (data/sample_small.jsonl: 600 readings of 12 devices, their own units,
// statuses, geohashes and urls), in six calls of 100 per iteration on one context, so that
// after the first iteration the items are the DIFF and HEART frames of a running sender. Beside
// it: the same call with a registry root, and the straightforward road the fast one must equal.
// The allocation counter shows the calls allocate nothing once warm.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "fusion/encode/pipeline_batch.h"
#include "fusion/sample_facts.h"
#include "quorvantelix_vextil.h"

namespace {

using qv::testing::RecordBuilder;

constexpr size_t kPerCall = 100;

std::vector<std::string> batch_inputs(uint64_t handle, uint64_t ctx, const std::string& root) {
  const auto facts = qv::testing::sample_facts();
  std::vector<std::string> inputs;
  for (size_t from = 0; from < facts.size(); from += kPerCall) {
    RecordBuilder b;
    b.u32(static_cast<uint32_t>(handle >> 32)).u32(static_cast<uint32_t>(handle));
    b.u32(static_cast<uint32_t>(ctx >> 32)).u32(static_cast<uint32_t>(ctx));
    const size_t to = std::min(facts.size(), from + kPerCall);
    b.u32(static_cast<uint32_t>(to - from)).str(root);
    for (size_t i = from; i < to; ++i) b.u32(facts[i].aid).u8(0).str(facts[i].fact);
    inputs.push_back(b.bytes());
  }
  return inputs;
}

template <typename Call>
void run_batches(benchmark::State& state, const std::string& root, uint64_t ctx, Call call) {
  const std::string cfg = qv::testing::sample_config_blob();
  const uint64_t handle =
      qv_compressor_create_v1(reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
  const std::vector<std::string> inputs = batch_inputs(handle, ctx, root);
  const size_t per_pass = qv::testing::sample_facts().size();
  size_t items = 0;
  for (const std::string& in : inputs) {  // the first pass learns the Templates
    if (!call(in)) state.SkipWithError("batch failed");
  }
  QV_BENCH_COUNT_ALLOCS(state, {
    for (auto _ : state) {
      for (const std::string& in : inputs) {
        if (!call(in)) state.SkipWithError("batch failed");
      }
      items += per_pass;
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(items));
  qv_compressor_free_v1(handle);
}

// The exported call, its output read into a caller's buffer.
bool exported(const std::string& in) {
  static std::vector<uint8_t> out(1 << 20);
  return qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data(),
                              out.size()) > 0;
}

void BM_BatchSample(benchmark::State& state) { run_batches(state, "", 71, exported); }
BENCHMARK(BM_BatchSample)->Unit(benchmark::kMicrosecond);

void BM_BatchSampleReference(benchmark::State& state) {
  std::string out;
  run_batches(state, "", 73, [&](const std::string& in) {
    return qv::fusion::pipeline_batch_reference(in, out);
  });
}
BENCHMARK(BM_BatchSampleReference)->Unit(benchmark::kMicrosecond);

void BM_BatchSampleWithRoot(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv_bench_" + std::to_string(::getpid()));
  run_batches(state, dir.string(), 72, exported);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BatchSampleWithRoot)->Unit(benchmark::kMicrosecond);

}  // namespace
