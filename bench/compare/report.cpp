/*
 * Turns the timing results into a markdown table with one group for sending and one for receiving.
 * For each direction it looks up three reference rivals by id, then prints the paths in the order
 * of results, with each rival's median divided by the path's own. A path without timings still
 * gets a row, showing its state instead of the figures.
 */
#include "report.h"

#include <algorithm>

namespace compare {
namespace {

// Requires a timing, so a rival that was left out, failed or was only checked yields null and
// speed() prints a dash instead of a ratio.
const Result* find(const std::vector<Result>& results, const char* id) {
  for (const Result& r : results) {
    if (r.path->id() == id && !r.ns.empty()) return &r;
  }
  return nullptr;
}

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A rival at 900 ns against a path at 300 gives 3.00x. r must have timings, since its median is
// the divisor.
std::string speed(const Result* rival, const Result& r) {
  if (rival == nullptr) return "-";
  return fixed(rival->median() / r.median(), 2) + "x";
}

// A negative count means no timed pass stored one. Counts below 10 keep one decimal: 2.5 stays
// 2.5, 12.4 prints as 12.
std::string allocations(const Result& r) {
  if (!r.path->library() || r.allocs_learning < 0) return "";
  return fixed(r.allocs_learning, r.allocs_learning < 10 ? 1 : 0) + " / " +
         fixed(r.allocs_warm, r.allocs_warm < 10 ? 1 : 0);
}

}  // namespace

// Sorts a copy, so the passes keep their order. An even count averages the middle two: 4, 1, 3, 2
// gives 2.5.
double Result::median_of(const std::vector<double>& ns) {
  std::vector<double> v = ns;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Result::best() const { return ns.empty() ? 0 : *std::min_element(ns.begin(), ns.end()); }

void print_table(std::FILE* out, const std::vector<Result>& results, uint64_t readings,
                 const char* other_clock) {
  std::fprintf(out,
               "| path | median ns/reading | best | median by the %s clock | wire B/reading | "
               "speed vs size rival | speed vs text rival | speed vs MessagePack | allocations per "
               "call (learning / warm) |\n"
               "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n",
               other_clock);
  for (const Direction direction : {Direction::kSend, Direction::kReceive}) {
    const bool send = direction == Direction::kSend;
    const Result* size_rival = find(results, send ? "msgpack-zstd" : "zstd-unpack");
    const Result* text_rival = find(results, send ? "text-zstd" : "zstd-text");
    const Result* plain_rival = find(results, send ? "msgpack" : "unpack");
    // Leaves out the group's heading as well when no selected path has this direction.
    if (std::none_of(results.begin(), results.end(),
                     [&](const Result& r) { return r.path->direction() == direction; })) {
      continue;
    }
    std::fprintf(out, "| **%s** (size rival: %s; text rival: %s) | | | | | | | | |\n", send ? "sending" : "receiving",
                 send ? "MessagePack + zstd-dict" : "zstd-dict + MessagePack unpack",
                 send ? "JSON line + zstd-dict" : "zstd-dict, JSON line out");
    for (const Result& r : results) {
      if (r.path->direction() != direction) continue;
      const double wire = static_cast<double>(r.path->wire_bytes()) / static_cast<double>(readings);
      if (r.ns.empty()) {
        const std::string state = r.problem.empty() ? "checked" : "FAILED: " + r.problem;
        // The blank cells keep this row at the header's nine columns; the wire size does not
        // depend on timing.
        std::fprintf(out, "| %s `%s` | %s | | | %s | | | | |\n", r.path->title().c_str(),
                     r.path->id().c_str(), state.c_str(), fixed(wire, 1).c_str());
        continue;
      }
      std::fprintf(out, "| %s `%s` | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.path->title().c_str(),
                   r.path->id().c_str(), fixed(r.median(), 0).c_str(), fixed(r.best(), 0).c_str(),
                   fixed(Result::median_of(r.other_ns), 0).c_str(), fixed(wire, 1).c_str(),
                   speed(size_rival, r).c_str(), speed(text_rival, r).c_str(),
                   speed(plain_rival, r).c_str(),
                   allocations(r).c_str());
    }
  }
}

}  // namespace compare
