/*
 * Gets the readings of a benchmark, from a JSON Lines file or from the sample generator, and
 * prepares what the library makes of them. Both sources go through the same parser. Workload::load
 * then creates the compressor, derives an agent id, a fact and a compressed line from each
 * reading, and finally sends the readings through the batch call to collect their frames. The
 * results are stored by reading index, so entry i belongs to reading i throughout. A failing step
 * ends the load with a text in error, and the destructor frees the compressor.
 */
#include "workload.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "line_reader.h"
#include "quorvantelix_vextil.h"
#include "records.h"
#include "sample_generator.h"
#include "sender.h"
#include "text_format.h"

namespace compare {
namespace {

constexpr uint64_t kGeneratedReadings = 20000;

bool read_file(const Source& source, std::vector<vextil::Reading>& out, std::string& error) {
  std::FILE* in = std::fopen(source.input.c_str(), "rb");
  if (in == nullptr) {
    error = "cannot open " + source.input;
    return false;
  }
  vextil::LineReader lines(in);
  vextil::ReadingParser parser;
  std::string_view line;
  bool ok = true;
  // A limit of 0 means the whole file. The limit counts stored readings, so blank lines do not use
  // it up, and it is tested first so that no further line is fetched once it is reached.
  while ((source.readings == 0 || out.size() < source.readings) && lines.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    out.emplace_back();
    if (!parser.parse(line, out.back(), error)) {
      error = source.input + ", line " + std::to_string(lines.number()) + ": " + error;
      ok = false;
      break;
    }
  }
  // The loop also ends when reading fails, so that case has to be told apart from the end of the
  // file. After a parse error, ok keeps that message from being replaced.
  if (ok && lines.failed()) {
    error = "reading " + source.input + " failed";
    ok = false;
  }
  std::fclose(in);
  return ok;
}

// The generated sample goes through its JSON Lines text, as a file of it would.
bool generate(const Source& source, std::vector<vextil::Reading>& out, std::string& error) {
  const uint64_t n = source.readings == 0 ? kGeneratedReadings : source.readings;
  vextil::SampleGenerator generator({n, source.devices, source.seed});
  vextil::ReadingParser parser;
  vextil::Reading r;
  std::string line;
  out.reserve(n);
  while (generator.next(r)) {
    line.clear();
    vextil::append_reading_json(line, r);
    out.emplace_back();
    if (!parser.parse(line, out.back(), error)) {
      error = "generated reading " + std::to_string(out.size()) + ": " + error;
      return false;
    }
  }
  return true;
}

// Calls the library twice. The first call has no output buffer and returns the needed size as a
// negative number: -120 means 120 bytes. The second call fills a string of that size. Any other
// first answer gives an empty string, which load() treats as a failure.
std::string call_compress(uint64_t compressor, const std::string& fact) {
  const auto* in = reinterpret_cast<const uint8_t*>(fact.data());
  const int32_t need = qv_compress_fact_v1(compressor, in, fact.size(), nullptr, 0);
  if (need >= 0) return {};
  // Widened before the sign change, since the smallest int32_t has no positive counterpart.
  std::string line(static_cast<size_t>(-static_cast<int64_t>(need)), '\0');
  qv_compress_fact_v1(compressor, in, fact.size(), reinterpret_cast<uint8_t*>(line.data()),
                      line.size());
  return line;
}

}  // namespace

// Gives a different number on each call within the process, from any thread, so one run does not
// continue on the context of another.
uint64_t fresh_context() {
  static std::atomic<uint64_t> next{7000000};
  return next++;
}

// Uses the same limit as encode_senml to tell seconds from milliseconds: 1700000000.5 and
// 1700000000500 both give 1700000000500.
int64_t timestamp_ms(double t) { return std::llround(t < 1e11 ? t * 1000 : t); }

// Highest byte first, whatever the machine's own order: 0x01020304 is stored as 01 02 03 04.
void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

// Reads through unsigned bytes, so values above 127 are not sign-extended, and p needs no
// alignment. Four bytes must be readable there.
uint32_t get_u32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

Workload::~Workload() {
  if (compressor != 0) qv_compressor_free_v1(compressor);
}

// Counts with the longest codes of the configuration, so it is only meaningful once load() has
// worked them out.
size_t Workload::frame_bound(size_t i) const {
  return vextil::frame_size_bound(readings[i], longest_unit_code, longest_status_code);
}

// Call it once per Workload, as it adds to the vectors and counters without clearing them. batch
// must be above 0, or the loop over the batches would not advance.
bool Workload::load(const Source& source, size_t batch, std::string& error) {
  batch_size = batch;
  if (!(source.input.empty() ? generate(source, readings, error)
                             : read_file(source, readings, error))) {
    return false;
  }
  if (readings.empty()) {
    error = "no readings";
    return false;
  }
  description = vextil::format_count(readings.size()) + " readings";
  if (source.input.empty()) {
    description += " of " + vextil::format_count(source.devices) + " devices (generated, seed " +
                   std::to_string(source.seed) + ")";
  } else {
    description += " from " + source.input;
  }

  compressor = config.create_compressor(error);
  if (compressor == 0) return false;
  for (const auto& [name, code] : config.units) {
    longest_unit_code = std::max(longest_unit_code, code.size());
  }
  for (const auto& [word, code] : config.statuses) {
    longest_status_code = std::max(longest_status_code, code.size());
  }

  size_t sensors = 0;
  for (const vextil::Reading& r : readings) {
    aids.push_back(vextil::agent_id(r));
    facts.emplace_back();
    vextil::append_fact(facts.back(), r);
    lines.push_back(call_compress(compressor, facts.back()));
    if (lines.back().empty()) {
      error = "the library could not compress reading " + std::to_string(lines.size());
      return false;
    }
    sensors += r.sensors.size();
  }
  sensors_per_reading = static_cast<double>(sensors) / static_cast<double>(readings.size());

  // The frames of one run of the batch call on a context of their own.
  vextil::BatchInput input(compressor, fresh_context(), "");
  std::string output;
  std::vector<std::string_view> out_frames;
  for (size_t at = 0; at < readings.size(); at += batch_size) {
    // The last batch may be smaller: 10 readings in batches of 4 give 4, 4 and 2.
    const size_t n = std::min(batch_size, readings.size() - at);
    input.clear();
    // Leaves 4 bytes for the output as a whole and 4 beside each frame. Two readings with bounds
    // of 100 and 120 get 4 + 104 + 124 = 232 bytes.
    size_t cap = 4;
    for (size_t i = at; i < at + n; ++i) {
      input.add(aids[i], false, readings[i]);
      cap += 4 + frame_bound(i);
    }
    output.resize(cap);
    const std::string& in = input.bytes();
    const int32_t got =
        qv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                             reinterpret_cast<uint8_t*>(output.data()), output.size());
    // The number of frames has to equal n, or the frames would no longer line up with the
    // readings.
    if (got <= 0 ||
        !vextil::read_batch_output(std::string_view(output).substr(0, static_cast<size_t>(got)),
                                   out_frames) ||
        out_frames.size() != n) {
      error = "the batch call failed on readings " + std::to_string(at + 1) + " to " +
              std::to_string(at + n);
      return false;
    }
    for (size_t k = 0; k < n; ++k) {
      if (out_frames[k].empty()) {
        error = "the batch call sent no frame for reading " + std::to_string(at + k + 1);
        return false;
      }
      // Stored now, because the next batch writes over output.
      frames.emplace_back(out_frames[k]);
      // Frames of the kind kOther are stored but not counted, so the three counters can add up to
      // less than the number of frames.
      switch (vextil::frame_kind(out_frames[k])) {
        case vextil::FrameKind::kFull:
          ++full;
          break;
        case vextil::FrameKind::kDiff:
          ++diff;
          break;
        case vextil::FrameKind::kHeart:
          ++heart;
          break;
        case vextil::FrameKind::kOther:
          break;
      }
    }
  }
  return true;
}

}  // namespace compare
