// Counts heap allocations of the benchmark process, so a benchmark can report allocations per
// iteration next to its time. Include in exactly one translation unit of a benchmark program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace qv::bench {
inline std::atomic<long> g_allocations{0};
}  // namespace qv::bench

// The replacement pair below is matched (malloc/free); gcc cannot see that across the operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  qv::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (simdjson makes its parsers with it), so that no allocation of the
// process escapes the count, and none made elsewhere is freed here (AddressSanitizer defines
// its own forms of whatever is not replaced).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  qv::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Reports allocations per iteration of the running benchmark as the counter "allocs/iter".
#define QV_BENCH_COUNT_ALLOCS(state, body)                                              \
  do {                                                                                \
    const long qv_before = qv::bench::g_allocations.load(std::memory_order_relaxed);  \
    body;                                                                             \
    const long qv_after = qv::bench::g_allocations.load(std::memory_order_relaxed);   \
    (state).counters["allocs/iter"] = benchmark::Counter(                             \
        static_cast<double>(qv_after - qv_before) / static_cast<double>((state).iterations())); \
  } while (0)
