// bench/compare: the library's sending and receiving roads side by side with what a gateway
// and a collector would use instead, on the tool's readings, in one process.
//
// Input: readings in the tool's JSON Lines format, by default the demo's generated sample
// (20,000 readings of 300 devices, seed 1), any file with --input. Everything a path needs is
// made from them once, before any timing: binary Facts for the batch call, Facts for
// compress_fact (whose line goes into the run_json request, written per reading as a host
// must), decompress requests with the Base64 frame inside, fusion-state requests, and the
// rivals' messages: MessagePack maps, the JSON line, SenML-CBOR packs, and both compressed by
// zstd (level 3) with a dictionary trained by ZDICT on the first tenth of the readings, each
// message on its own as it would travel. The text rivals are the simplest road for a pipeline
// that wants JSON text: the sender compresses each reading's JSON line as it has it (text in),
// the collector decompresses it and the text is ready (text out, nothing parsed).
//
// Checks: every path runs once before it is timed and what it produced must decode back to
// the readings that went in (ids, statuses, units, timestamps, values at precision 4), so that
// no path is timed doing less work than it claims. A path that fails is reported, left out of
// the timing, and the program exits with status 1.
//
// Timing: passes interleaved round-robin across all paths (the starting path moves by one each
// pass), so that a busy machine slows every path alike; the median and the best pass per path.
// Passes are timed by the CPU time of the thread by default: on a machine that other work
// loads, the wall clock mostly measures the time the process waited for a core. Both clocks
// are read, and the table shows the other one's median too: the CPU clock does not see a path
// wait for the file system (sending with a registry root, which writes and renames files, waits
// far longer than it computes), so that path's cost is its wall-clock figure on a quiet machine.
// --clock wall makes the wall clock the first.
//
// State: the library's paths are stateful (templates per context, per registry directory, per
// fusion state). Every pass, the check's included, gets a fresh context id, a fresh registry
// directory and a fresh fusion state, so each pass does the work of a real run over these
// readings: learning every template from its FULL frame included. Sending the same readings
// again to a context that already holds the templates would measure a different workload
// (no FULL frame at all, and values compared against the previous pass's last ones). That
// repeated run is done once, untimed, after the passes, to count the heap allocations per call
// once warm; the allocations of the last timed pass (learning included) are shown beside them.
// The "running" rows are that other workload on purpose: one context kept across passes, the
// steady state of a link that has been up for a while.
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "alloc_counter.h"
#include "cli.h"
#include "machine.h"
#include "path.h"
#include "report.h"
#include "text_format.h"
#include "workload.h"

namespace compare {
namespace {

constexpr const char* kHelp = R"(usage: compare [options]

Times this library's sending and receiving paths against MessagePack, MessagePack + zstd with a
trained dictionary, the JSON line + zstd and SenML-CBOR, on the same readings, after checking
that every path gives the readings back. Prints markdown tables.

options:
  --input FILE        readings in the tool's JSON Lines format (default: the generated sample)
  --readings N        readings to use (default: 20000 generated, or all of the file)
  --devices N         devices of the generated sample (default 300)
  --seed N            seed of the generated sample (default 1)
  --passes N          timed passes per path (default 11)
  --batch N           readings per batch call (default 1000)
  --dictionary BYTES  capacity of the trained zstd dictionaries (default 112640, as zstd --train)
  --paths LIST        only these paths, by the ids shown in brackets (comma-separated)
  --clock cpu|wall    time passes by this thread's CPU time (default) or on the wall clock
  --warm-heap MB      before the work starts, take MB of heap, touch it and give it back to the
                      allocator, which keeps it: the paths then get memory that is not new to
                      the process, as in a process that has been running for a while (default
                      0; on a virtual machine a first touch of memory costs far more)
  --check-only        check every path, time none

exit status: 0 every path passed its check and every timed pass ran, 1 otherwise, 2 bad options.
)";

// Takes mb MiB of heap from the allocator in one block, touches every page and frees it, with
// the allocator told to keep freed memory instead of returning it to the system: later
// allocations reuse those pages without a page fault.
void warm_the_heap(uint64_t mb) {
  if (mb == 0) return;
  // Blocks below the mmap threshold come from the heap, which never shrinks past the trim
  // threshold.
  constexpr size_t kBlock = size_t{16} << 20;
  mallopt(M_MMAP_THRESHOLD, 2 * kBlock);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  std::vector<char*> blocks;
  for (uint64_t done = 0; done < (mb << 20); done += kBlock) {
    auto* p = static_cast<char*>(std::malloc(kBlock));
    if (p == nullptr) break;
    for (size_t i = 0; i < kBlock; i += 4096) p[i] = 1;
    blocks.push_back(p);
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

// Nanoseconds on the wall clock, or of CPU time used by this thread (steadier on a machine
// that others load, but blind to time spent waiting, for the disk for instance).
double now_ns(bool cpu) {
  timespec t{};
  clock_gettime(cpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Instant {
  double wall = now_ns(false), cpu = now_ns(true);
};

long allocations() { return qv::bench::g_allocations.load(std::memory_order_relaxed); }

std::set<std::string> split(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string id; std::getline(in, id, ',');) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

std::string percent(uint64_t part, uint64_t whole) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

// Removes the registry directories of the run when it ends.
struct TempDir {
  std::filesystem::path path;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

int run(int argc, char** argv) {
  vextil::Args args;
  std::string error;
  if (!args.parse(argc - 1, argv + 1,
                  {{"input", 0, true},
                   {"readings", 0, true},
                   {"devices", 0, true},
                   {"seed", 0, true},
                   {"passes", 0, true},
                   {"batch", 0, true},
                   {"dictionary", 0, true},
                   {"paths", 0, true},
                   {"clock", 0, true},
                   {"warm-heap", 0, true},
                   {"check-only", 0, false}},
                  error) ||
      !args.positional().empty()) {
    std::fprintf(stderr, "compare: %s (see --help)\n",
                 error.empty() ? "takes no file argument (use --input FILE)" : error.c_str());
    return 2;
  }
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  Source source;
  source.input = args.value("input");
  const auto readings = args.number("readings", 0, 1, 1ull << 32, error);
  const auto devices = args.number("devices", 300, 1, 100000, error);
  const auto seed = args.number("seed", 1, 0, UINT64_MAX, error);
  const auto passes = args.number("passes", 11, 1, 100000, error);
  const auto batch = args.number("batch", 1000, 1, 1u << 20, error);
  const auto dictionary = args.number("dictionary", 112640, 256, 1u << 24, error);
  const auto warm_heap = args.number("warm-heap", 0, 0, 16384, error);
  if (!readings || !devices || !seed || !passes || !batch || !dictionary || !warm_heap) {
    std::fprintf(stderr, "compare: %s\n", error.c_str());
    return 2;
  }
  const std::string clock_name = args.value("clock", "cpu");
  if (clock_name != "wall" && clock_name != "cpu") {
    std::fprintf(stderr, "compare: --clock is wall or cpu\n");
    return 2;
  }
  const bool cpu_clock = clock_name == "cpu";
  source.readings = args.has("readings") ? *readings : 0;
  source.devices = static_cast<uint32_t>(*devices);
  source.seed = *seed;
  const std::string load_at_start = load_average();
  warm_the_heap(*warm_heap);

  Workload w;
  if (!w.load(source, *batch, error)) {
    std::fprintf(stderr, "compare: %s\n", error.c_str());
    return 1;
  }
  TempDir temp{std::filesystem::temp_directory_path() /
               ("qv-compare-" + std::to_string(::getpid()))};
  std::filesystem::create_directories(temp.path);
  auto rivals = make_rival_data(w, *dictionary, error);
  if (!rivals) {
    std::fprintf(stderr, "compare: %s\n", error.c_str());
    return 1;
  }
  Paths all;
  add_library_send_paths(w, temp.path.string(), all);
  add_rival_paths(rivals, Direction::kSend, all);
  add_library_receive_paths(w, all);
  add_rival_paths(rivals, Direction::kReceive, all);

  const std::set<std::string> only = split(args.value("paths"));
  std::set<std::string> unknown = only;
  std::vector<Result> results;
  for (auto& p : all) {
    if (!only.empty() && unknown.erase(p->id()) == 0) continue;
    Result r;
    r.path = p.get();
    results.push_back(std::move(r));
  }
  if (!unknown.empty()) {
    std::fprintf(stderr, "compare: unknown path %s; the paths are:", unknown.begin()->c_str());
    for (const auto& p : all) std::fprintf(stderr, " %s", p->id().c_str());
    std::fputc('\n', stderr);
    return 2;
  }

  bool ok = true;
  std::vector<Result*> timed;
  for (Result& r : results) {
    if (r.path->check(r.problem)) {
      timed.push_back(&r);
      std::fprintf(stderr, "compare: checked %s\n", r.path->id().c_str());
    } else {
      ok = false;
      std::fprintf(stderr, "compare: %s FAILED its check, not timed: %s\n", r.path->id().c_str(),
                   r.problem.c_str());
    }
  }

  const uint64_t n = w.readings.size();
  const uint64_t pass_count = args.has("check-only") ? 0 : *passes;
  for (uint64_t pass = 0; pass < pass_count; ++pass) {
    std::fprintf(stderr, "\rcompare: pass %llu of %llu", static_cast<unsigned long long>(pass + 1),
                 static_cast<unsigned long long>(pass_count));
    for (size_t k = 0; k < timed.size(); ++k) {
      Result& r = *timed[(k + pass) % timed.size()];
      if (!r.problem.empty()) continue;
      r.path->prepare();
      const long a0 = allocations();
      const Instant t0;
      const bool ran = r.path->run();
      const Instant t1;
      const long a1 = allocations();
      if (!ran) {
        r.problem = "a call failed in timed pass " + std::to_string(pass + 1);
        r.ns.clear();
        r.other_ns.clear();
        ok = false;
        continue;
      }
      const double cpu = (t1.cpu - t0.cpu) / static_cast<double>(n);
      const double wall = (t1.wall - t0.wall) / static_cast<double>(n);
      r.ns.push_back(cpu_clock ? cpu : wall);
      r.other_ns.push_back(cpu_clock ? wall : cpu);
      r.allocs_learning = static_cast<double>(a1 - a0) / static_cast<double>(r.path->calls());
    }
  }
  if (pass_count > 0) std::fputc('\n', stderr);
  for (Result* r : timed) {
    if (!r->path->library() || r->ns.empty()) continue;
    const long a0 = allocations();
    if (!r->path->run()) {
      r->problem = "a call failed in the warm run";
      r->ns.clear();
      ok = false;
      continue;
    }
    r->allocs_warm =
        static_cast<double>(allocations() - a0) / static_cast<double>(r->path->calls());
  }

  std::printf("- library: %s\n", vextil::library_version().c_str());
  std::printf("- readings: %s, %.2f sensors per reading, precision 4\n", w.description.c_str(),
              w.sensors_per_reading);
  std::printf("- frames: FULL %s (%s), DIFF %s (%s), HEART %s (%s)\n",
              vextil::format_count(w.full).c_str(), percent(w.full, n).c_str(),
              vextil::format_count(w.diff).c_str(), percent(w.diff, n).c_str(),
              vextil::format_count(w.heart).c_str(), percent(w.heart, n).c_str());
  std::printf("- machine: %s, %u cores; load average %s at start, %s at end\n", cpu_model().c_str(),
              usable_cores(), load_at_start.c_str(), load_average().c_str());
  std::printf(
      "- passes: %llu per path, interleaved round-robin in one process, timed by %s; "
      "each pass on a fresh context id, registry directory and fusion state (templates "
      "learned anew), except on the running rows, which keep one context\n",
      static_cast<unsigned long long>(pass_count),
      cpu_clock ? "the thread's CPU time" : "the wall clock");
  if (*warm_heap != 0) {
    std::printf("- heap: %llu MiB taken, touched and given back before the work (--warm-heap)\n",
                static_cast<unsigned long long>(*warm_heap));
  }
  std::printf(
      "- zstd dictionaries: %zu B (MessagePack), %zu B (JSON), trained on the first "
      "%s readings\n\n",
      rival_dictionary_size(*rivals, false), rival_dictionary_size(*rivals, true),
      vextil::format_count(w.training_count()).c_str());
  print_table(stdout, results, n, cpu_clock ? "wall" : "CPU");
  std::printf(
      "\nns/reading: the time of a pass divided by its readings; the median and best by the "
      "first clock, then the median by the other one. Wire: frame bytes (header "
      "and checks included) for this library, message bytes for the rivals. Speed vs X: X's "
      "median divided by the path's (above 1: faster than X). Allocations: operator new calls "
      "per library call (run-json makes two calls per reading, state-receive two per FULL "
      "frame) in the last timed pass, templates learned from scratch, and in one more run on "
      "the state that pass left, templates known.\n");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace compare

int main(int argc, char** argv) { return compare::run(argc, argv); }
