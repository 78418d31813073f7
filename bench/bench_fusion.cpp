// Template fusion on one core: encode and decode of an 8-slot line (4 sensors) as HEART and as a
// one-slot DIFF, and apply / receive through the exported fusion-state calls. Every benchmark
// reports heap allocations per iteration ("allocs"), counted by replacing operator new here.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "compress/line_decomposer.h"
#include "fusion/decode/template_decoder.h"
#include "fusion/encode/template_encoder.h"
#include "quorvantelix_vextil.h"

namespace {
// Measures encoding and decoding against state that has already learned kLineA. The replaced
// operator new adds to this counter, and measured() takes the difference across its loop, so setup
// done before it is not counted. HEART cases repeat the primed line, while DIFF cases alternate
// two lines or payloads, starting with the one that differs from the primed state. The exported
// cases do the same through a state handle and requests serialized in advance.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacement pair below is malloc/free based throughout; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  // Relaxed order is enough because only the total is read and no other data is published through
  // it. The default array form of new calls this operator, so arrays count too.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken here for exhausted memory, so a zero
  // request asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using qv::fusion::decode_fusion_body;
using qv::fusion::encode_fusion_body;

constexpr uint32_t kAid = 42;
const std::string kLineA = "dev42.1.AYvP5Wn0|t1>0.C:BQ|e1>0.1,kW:D1m|h1>0.%:3c|p1>0.hPa:GvVq|";
// kLineA with slot 7 changed: its DIFF body (16 bytes) no longer fits a string's inline buffer.
const std::string kLineB = "dev42.1.AYvP5Wn0|t1>0.C:BQ|e1>0.1,kW:D1m|h1>0.%:3c|p1>0.hPa:GvX2|";

// Splits a line once, so the loops pay only for encoding. The views in slots do not own their
// characters; the text passed in must outlive the object, as the two constants do.
struct Decomposed {
  qv::compress::DecomposedLine line;
  std::vector<std::string_view> slots;
  explicit Decomposed(const std::string& text) {
    qv::compress::decompose_compact_text(text, line);
    slots.assign(line.slots.begin(), line.slots.end());
  }
  std::span<const std::string_view> span() const { return slots; }
};

// Runs the loop body and reports allocations per iteration.
template <typename Fn>
void measured(benchmark::State& state, size_t bytes_per_iteration, Fn&& fn) {
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) fn();
  const uint64_t allocs = g_allocations.load(std::memory_order_relaxed) - before;
  // kAvgIterations divides the total by the iteration count: 3000 allocations in 1000 passes show
  // as 3. The count is taken before this map entry is created, so the entry's own allocation stays
  // out.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  // Throughput is in bytes of text line, not of encoded body. One size serves the alternating
  // cases because kLineA and kLineB are equally long.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
}

void BM_EncodeHeart(benchmark::State& state) {
  qv::registry::TemplateRegistry reg;
  const Decomposed a(kLineA);
  // Primes the empty registry, so the loop does not time the first encoding of this signature.
  encode_fusion_body(reg, kAid, false, a.line.signature, a.span());
  measured(state, kLineA.size(), [&] {
    auto body = encode_fusion_body(reg, kAid, false, a.line.signature, a.span());
    benchmark::DoNotOptimize(body);
  });
}
BENCHMARK(BM_EncodeHeart);

void BM_EncodeDiff(benchmark::State& state) {
  qv::registry::TemplateRegistry reg;
  const Decomposed a(kLineA), b(kLineB);
  encode_fusion_body(reg, kAid, false, a.line.signature, a.span());
  bool flip = false;
  measured(state, kLineA.size(), [&] {
    // Toggled before use, so the first pass encodes kLineB against the primed kLineA. Starting
    // with kLineA would repeat the line and give a HEART.
    flip = !flip;
    const Decomposed& d = flip ? b : a;
    auto body = encode_fusion_body(reg, kAid, false, d.line.signature, d.span());
    benchmark::DoNotOptimize(body);
  });
}
BENCHMARK(BM_EncodeDiff);

// The receiver of kLineA as tid 24, and the DIFF payloads that turn it into kLineB and back.
struct Receiver {
  qv::registry::TemplateRegistry reg;
  // 0x80 has only bit 7 set, matching slot 7 counted from zero, and 0x04 matches the four
  // characters that follow. The hex escape ends at G; a value starting with a hex digit would be
  // read into it.
  const std::string to_b = "\x80\x04GvX2";
  const std::string to_a = "\x80\x04GvVq";
  Receiver() { qv::fusion::learn_full_line(reg, kAid, 24, kLineA); }
};

void BM_DecodeHeart(benchmark::State& state) {
  Receiver rx;
  measured(state, kLineA.size(), [&] {
    // The body is empty, so the slot values have to come from what the receiver learned; tid 24
    // must match the one used there.
    auto line = decode_fusion_body(rx.reg, kAid, 127, 24, "AYvP5Wn0", "");
    benchmark::DoNotOptimize(line);
  });
}
BENCHMARK(BM_DecodeHeart);

void BM_DecodeDiff(benchmark::State& state) {
  Receiver rx;
  bool flip = false;
  measured(state, kLineA.size(), [&] {
    flip = !flip;
    // Both operands are const strings, so the choice yields a reference and adds no string copy to
    // the count.
    auto line = decode_fusion_body(rx.reg, kAid, 170, 24, "AYvP5Wn0", flip ? rx.to_b : rx.to_a);
    benchmark::DoNotOptimize(line);
  });
}
BENCHMARK(BM_DecodeDiff);

// The same DIFF decode writing into one reused buffer.
void BM_DecodeDiffIntoBuffer(benchmark::State& state) {
  Receiver rx;
  // Declared outside the loop, so its capacity carries over from pass to pass.
  std::string out;
  bool flip = false;
  measured(state, kLineA.size(), [&] {
    flip = !flip;
    qv::fusion::decode_fusion_body_into(rx.reg, kAid, 170, 24, "AYvP5Wn0",
                                        flip ? rx.to_b : rx.to_a, out);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_DecodeDiffIntoBuffer);

// Big-endian, high byte first: 42 becomes the bytes 0, 0, 0, 42.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string apply_request(const Decomposed& d) {
  // The zero must be a char: as a string literal it would append nothing. The signature and each
  // slot carry a length prefix, and the slot count precedes the slots.
  std::string r = u32(kAid) + '\0' + u32(static_cast<uint32_t>(d.line.signature.size())) +
                  d.line.signature + u32(static_cast<uint32_t>(d.slots.size()));
  for (std::string_view s : d.slots) r += u32(static_cast<uint32_t>(s.size())) + std::string(s);
  return r;
}
std::string receive_request(std::string_view body) {
  // 0xAA is 170, the DIFF command used above. The 8 is the length of the token after it, so the
  // two must change together.
  return u32(kAid) + '\xAA' + u32(24) + u32(8) + "AYvP5Wn0" +
         u32(static_cast<uint32_t>(body.size())) + std::string(body);
}
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void BM_ApplyExportedDiff(benchmark::State& state) {
  const uint64_t h = qv_fusion_state_create_v1();
  const std::string ra = apply_request(Decomposed(kLineA)), rb = apply_request(Decomposed(kLineB));
  uint8_t out[64];
  // Primes the state with kLineA, so the first timed request, rb, differs from it.
  qv_fusion_state_apply_v1(h, bytes(ra), ra.size(), out, sizeof out);
  bool flip = false;
  measured(state, kLineA.size(), [&] {
    flip = !flip;
    const std::string& r = flip ? rb : ra;
    benchmark::DoNotOptimize(qv_fusion_state_apply_v1(h, bytes(r), r.size(), out, sizeof out));
  });
  qv_fusion_state_free_v1(h);
}
BENCHMARK(BM_ApplyExportedDiff);

void BM_ReceiveExportedDiff(benchmark::State& state) {
  const uint64_t h = qv_fusion_state_create_v1();
  const Decomposed a(kLineA);
  std::string seed = u32(kAid) + u32(1) + u32(24) +
                     u32(static_cast<uint32_t>(a.line.signature.size())) + a.line.signature +
                     u32(static_cast<uint32_t>(a.slots.size()));
  for (std::string_view s : a.slots) seed += u32(static_cast<uint32_t>(s.size())) + std::string(s);
  qv_fusion_state_seed_v1(h, bytes(seed), seed.size());
  // Only the two payload strings are used; the registry inside is separate from the state behind
  // h, which was seeded above.
  Receiver payloads;
  const std::string rb = receive_request(payloads.to_b), ra = receive_request(payloads.to_a);
  uint8_t out[128];
  bool flip = false;
  measured(state, kLineA.size(), [&] {
    flip = !flip;
    const std::string& r = flip ? rb : ra;
    benchmark::DoNotOptimize(
        qv_fusion_state_receive_apply_v1(h, bytes(r), r.size(), out, sizeof out));
  });
  qv_fusion_state_free_v1(h);
}
BENCHMARK(BM_ReceiveExportedDiff);

}  // namespace
