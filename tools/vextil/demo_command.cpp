// vextil demo: the generated sample through the sending road (batch calls) and the receiving
// road (JSON calls) in one process, checked reading by reading, with a summary.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <unordered_map>

#include "cli.h"
#include "commands.h"
#include "compressor_config.h"
#include "line_reader.h"
#include "progress.h"
#include "quorvantelix_vextil.h"
#include "reading.h"
#include "receiver.h"
#include "records.h"
#include "registry_dir.h"
#include "round_trip_check.h"
#include "sample_file.h"
#include "sender.h"
#include "text_format.h"

#ifndef VEXTIL_SAMPLE_DIR
// Must be a string literal, since the help text below joins it with its neighbours at compile
// time. Without a definition from the build, the sample goes to the working directory.
#define VEXTIL_SAMPLE_DIR "."
#endif

namespace vextil {
namespace {

constexpr const char* kHelp = R"(usage: vextil demo [options]

Sends a sample of readings through the library's sending road (compression, template fusion
and framing in batch calls) and the frames through its receiving road (one JSON call per
frame), checks that every reading comes back as it was sent, and prints a summary: readings,
frames by kind, bytes on the wire against the same readings as compact JSON, the round-trip
check and the throughput of both roads (receiving: the JSON calls alone, their requests built
beforehand).

The sample is generated on first use (see vextil generate) and kept in
  )" VEXTIL_SAMPLE_DIR R"(

options:
  --sample FILE     use these readings (JSON Lines) instead of the generated sample
  --readings N      readings in the generated sample (default 100000)
  --devices N       devices in the generated sample (default 300)
  --seed N          seed of the generated sample (default 1)
  --config FILE     compressor configuration (JSON), as for vextil send
  --registry DIR    keep the sender's and the receiver's templates in registry files under
                    DIR/sender and DIR/receiver (default: memory only), each marked for its
                    side as vextil send and receive mark theirs. Slower: each batch call
                    rewrites the file of every agent it changed, and the receiver rewrites
                    one after every FULL and DIFF frame
  --chunk N         readings per batch call (default 4096)

exit status: 0 every reading came back as sent, 1 otherwise, 2 bad options.
)";

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system time during a run does not distort the
// figures.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "318,678 readings/s"
std::string per_second(double count, double seconds, const char* unit) {
  // A time of zero gives a rate of 0 instead of a division by zero. The cast cuts the fraction
  // off: 1000 readings in 0.3 s count as 3333.
  return format_count(static_cast<uint64_t>(seconds > 0 ? count / seconds : 0)) + " " + unit + "/s";
}

// One decimal place, so 1 of 3 gives "33.3%"; an empty whole gives "0.0%".
std::string percent(uint64_t part, uint64_t whole) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f%%",
                whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return buf;
}

// Where the demo's readings come from: the file given, or the generated sample (made now when
// it is not there yet). Empty with a message on failure.
std::string sample_path(const Args& args, std::string& note, std::string& error) {
  // A given file wins, and the options of the generated sample are then not parsed at all.
  if (args.has("sample")) return args.value("sample");
  SampleOptions options;
  if (!parse_sample_options(args, options, error)) return {};
  const std::filesystem::path dir = VEXTIL_SAMPLE_DIR;
  // Seed, device count and reading count are part of the name, so other options lead to another
  // file and an existing one can be reused without looking inside. The defaults give
  // sample-g1-s1-d300-n100000.jsonl.
  const std::string path =
      (dir / ("sample-g1-s" + std::to_string(options.seed) + "-d" +
              std::to_string(options.devices) + "-n" + std::to_string(options.readings) + ".jsonl"))
          .string();
  if (std::filesystem::exists(path)) return path;
  std::error_code ec;
  // The overload with an error code does not throw. The code is not looked at; the result of
  // write_sample_file below decides whether the demo goes on.
  std::filesystem::create_directories(dir, ec);
  std::fprintf(stderr, "vextil demo: generating the sample (first run): %s\n", path.c_str());
  const auto start = Clock::now();
  if (!write_sample_file(path, options, error)) return {};
  note = " (generated now in " + format_seconds(seconds_since(start)) + ")";
  return path;
}

// readings and lines run in parallel: lines[i] is the line that readings[i] came from. The two
// numbers drift apart when the file has blank lines, so messages must use lines[i] and not i + 1.
struct Sample {
  std::vector<Reading> readings;
  std::vector<uint64_t> lines;
  uint64_t bytes = 0;
};

// Appends every reading of a JSON Lines file to s and stops at the first line that does not parse.
// After a failure s holds a reading without a line number, so the caller must not use it.
bool load_sample(const std::string& path, Sample& s, std::string& error) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    error = "cannot open " + path;
    return false;
  }
  LineReader lines(in);
  ReadingParser parser;
  Progress progress("demo: reading the sample", "readings", stream_size(in));
  std::string_view line;
  bool ok = true;
  while (lines.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // The reading is parsed in place at the end of the vector, which saves a copy.
    s.readings.emplace_back();
    if (!parser.parse(line, s.readings.back(), error)) {
      error = path + ", line " + std::to_string(lines.number()) + ": " + error;
      ok = false;
      // Leaves the loop instead of returning, so that the file is closed on this path too.
      break;
    }
    s.lines.push_back(lines.number());
    if (s.readings.size() % 4096 == 0) progress.update(s.readings.size(), lines.bytes_read());
  }
  s.bytes = lines.bytes_read();
  std::fclose(in);
  return ok;
}

}  // namespace

// Runs in fixed stages: options, sample, sending, receiving, comparison, report. The stages share
// offset lists in which entry i belongs to reading i, so each reading must yield exactly one frame
// and one object, in order. Everything is held in memory until the end, because the comparison
// runs after both clocks have stopped and its cost must not count as throughput.
int demo_command(int argc, char** argv) {
  Args args;
  std::string error;
  if (!args.parse(argc, argv,
                  {{"sample", 0, true},
                   {"readings", 0, true},
                   {"devices", 0, true},
                   {"seed", 0, true},
                   {"config", 0, true},
                   {"registry", 0, true},
                   {"chunk", 0, true}},
                  error) ||
      !args.positional().empty()) {
    // error is empty when the options parsed well and only a stray file argument was found, hence
    // the text of its own.
    report("demo", (error.empty() ? "takes no file argument (use --sample FILE)" : error) +
                       std::string(" (see vextil demo --help)"));
    return kExitUsage;
  }
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // The lower bound of 1 matters: the sending loop advances by this number and would never end
  // with 0.
  const auto chunk = args.number("chunk", 4096, 1, 1u << 20, error);
  if (!chunk) {
    report("demo", error);
    return kExitUsage;
  }
  CompressorConfig config = CompressorConfig::defaults();
  if (args.has("config")) {
    auto loaded = CompressorConfig::load(args.value("config"), error);
    if (!loaded) {
      report("demo", error);
      return kExitFailure;
    }
    config = std::move(*loaded);
  }
  // Only a warning. The demo goes on, because its comparison is given the same configuration that
  // the sender uses.
  if (const std::string w = config.precision_warning(); !w.empty()) report("demo", "warning: " + w);

  std::string note;
  const std::string path = sample_path(args, note, error);
  Sample sample;
  // An empty path means that sample_path has already filled error; the test comes first so that no
  // file without a name is opened.
  if (path.empty() || !load_sample(path, sample, error)) {
    report("demo", error);
    return kExitFailure;
  }
  const std::vector<Reading>& readings = sample.readings;

  // The sending road.
  const std::string root = args.value("registry");
  // Declared before the sender and the receiver and therefore destroyed after them, so both
  // directories stay held for as long as either road may use them.
  std::unique_ptr<RegistryDir> sender_dir, receiver_dir;  // marked and locked as the tool's own
  if (!root.empty()) {
    sender_dir = RegistryDir::open(root + "/sender", RegistrySide::kSender, nullptr, error);
    if (sender_dir) {
      receiver_dir =
          RegistryDir::open(root + "/receiver", RegistrySide::kReceiver, nullptr, error);
    }
    // This one test covers both directories: when the sender's fails to open, the receiver's is
    // never tried and stays null.
    if (!receiver_dir) {
      report("demo", error);
      return kExitFailure;
    }
  }
  auto sender = Sender::create(config, {1, root.empty() ? "" : root + "/sender"}, error);
  if (!sender) {
    report("demo", error);
    return kExitFailure;
  }
  // Every reading is checked before the clock starts and before the first frame is made, so a bad
  // reading ends the demo early, with its line number.
  for (size_t i = 0; i < readings.size(); ++i) {
    if (!sender->check(readings[i], error)) {
      report("demo", path + ", line " + std::to_string(sample.lines[i]) + ": " + error);
      return kExitFailure;
    }
  }
  // Frame i runs from frame_end[i - 1], or 0 for the first, to frame_end[i]. Offsets are kept
  // instead of views because wire moves in memory as it grows.
  std::string wire;  // every frame, back to back
  std::vector<size_t> frame_end;
  frame_end.reserve(readings.size());
  std::vector<std::string_view> frames;
  Progress send_progress("demo: sending", "readings", 0);
  auto start = Clock::now();
  // The last batch takes what is left: 10000 readings in batches of 4096 go out as 4096, 4096 and
  // 1808.
  for (size_t at = 0; at < readings.size(); at += *chunk) {
    const size_t n = std::min<size_t>(*chunk, readings.size() - at);
    size_t failed = 0;
    if (!sender->send(std::span(readings.data() + at, n), frames, error, &failed)) {
      // failed counts within the batch. A value outside the batch cannot name a reading, so the
      // batch's first one is reported instead.
      const size_t which = at + (failed < n ? failed : 0);
      report("demo", path + ", line " + std::to_string(sample.lines[which]) + ": " + error);
      return kExitFailure;
    }
    // The same vector goes into the next send call, so the bytes are copied out before that. The
    // copying falls within the measured time.
    for (const std::string_view f : frames) {
      wire += f;
      frame_end.push_back(wire.size());
    }
    send_progress.update(at + n, 0);
  }
  const double send_seconds = seconds_since(start);
  send_progress.finish();

  // The receiving road, timed as the library's own work: the requests are built before the
  // clock starts (a collector holds each frame's Base64 text already), and the objects go back
  // to back into memory written once beforehand, so that the loop meets no fresh page.
  Receiver receiver(2, root.empty() ? "" : root + "/receiver");
  std::string requests;
  std::vector<size_t> request_end;
  request_end.reserve(readings.size());
  // The step sets begin to the end of the current frame and only then advances i; the receiving
  // loop walks the requests in the same way.
  for (size_t i = 0, begin = 0; i < frame_end.size(); begin = frame_end[i++]) {
    requests += receiver.request(std::string_view(wire).substr(begin, frame_end[i] - begin));
    request_end.push_back(requests.size());
  }
  std::string objects(2 * sample.bytes + 65536, ' ');  // grows in the loop only if ever short
  size_t objects_size = 0;
  // Like frame_end, these are offsets, since objects may be moved by a resize.
  std::vector<size_t> object_end;
  object_end.reserve(readings.size());
  Progress receive_progress("demo: receiving", "frames", 0);
  start = Clock::now();
  for (size_t i = 0, begin = 0; i < request_end.size(); begin = request_end[i++]) {
    const auto* in = reinterpret_cast<const uint8_t*>(requests.data() + begin);
    // A negative n is minus the room the object needs; the buffer then grows to twice its size
    // plus that amount, and the call is repeated with a fresh pointer. The resize keeps the
    // objects already written. The unsigned subtraction cannot wrap: the buffer starts with at
    // least 65536 bytes, and a successful call is offered all but the last 64, so those remain for
    // the next round.
    int32_t n = 0;
    // 64 spare bytes stay after the last object for the in-place parse of the check.
    while ((n = qv_fusion_decompress_json_v1(
                in, request_end[i] - begin,
                reinterpret_cast<uint8_t*>(objects.data()) + objects_size,
                objects.size() - objects_size - 64)) < 0) {
      // Receiving a frame again right after it gives the same object and leaves the same state.
      objects.resize(2 * objects.size() + static_cast<size_t>(-static_cast<int64_t>(n)), ' ');
    }
    objects_size += static_cast<size_t>(n);
    // Recorded for every frame, even when n is 0, so that object i stays matched to reading i.
    object_end.push_back(objects_size);
    if (i % 4096 == 0) receive_progress.update(i, 0);
  }
  const double receive_seconds = seconds_since(start);
  receive_progress.finish();

  // The check, and the figures.
  RoundTripCheck check(config, sender->compressor());
  // Indexed by FrameKind; the report below reads FULL from 0, DIFF from 1 and HEART from 2.
  uint64_t kinds[4] = {0, 0, 0, 0}, differ = 0, json_bytes = 0, text_bytes = 0;
  std::string first_difference, json, fact;
  std::set<uint64_t> templates;
  std::unordered_map<uint32_t, uint32_t> top_tid;
  std::set<std::string_view> devices;
  for (size_t i = 0, begin = 0, obegin = 0; i < readings.size();
       begin = frame_end[i], obegin = object_end[i], ++i) {
    const Reading& r = readings[i];
    // The set holds views of the device names in sample, which no longer changes at this point.
    devices.insert(r.device);
    const std::string_view frame = std::string_view(wire).substr(begin, frame_end[i] - begin);
    const FrameKind kind = frame_kind(frame);
    ++kinds[static_cast<int>(kind)];
    const uint32_t aid = agent_id(r);
    // Byte 6 holds the template id when a frame has one address: the command, the address count
    // and the four address bytes come before it.
    const auto tid = static_cast<uint8_t>(frame[6]);
    // Template ids repeat between agents, so the agent id is part of the key: agent 1 with
    // template 24 gives 256 + 24 = 280. The widening comes before the shift because the key needs
    // 40 bits.
    if (kind == FrameKind::kFull) templates.insert((uint64_t{aid} << 8) | tid);
    // A new agent starts at 0 through operator[], so the first id always replaces it.
    top_tid[aid] = std::max<uint32_t>(top_tid[aid], tid);

    std::string difference;
    const std::string_view object =
        std::string_view(objects).substr(obegin, object_end[i] - obegin);
    if (!check.matches(r, object, difference)) {
      // Counts every difference but keeps the text of the first alone.
      if (differ++ == 0) {
        first_difference =
            "line " + std::to_string(sample.lines[i]) + " (" + r.device + "): " + difference;
      }
    }
    // json and fact are cleared and not created anew, so their memory is reused from one reading
    // to the next.
    json.clear();
    append_reading_json(json, r);
    // The extra byte is the newline that each reading would take in a JSON Lines file.
    json_bytes += json.size() + 1;
    fact.clear();
    append_fact(fact, r);
    // With no output buffer the call only returns minus the size it needs; the sum adds up sizes
    // and no text is produced.
    text_bytes += static_cast<uint64_t>(
        -qv_compress_fact_v1(sender->compressor(), reinterpret_cast<const uint8_t*>(fact.data()),
                             fact.size(), nullptr, 0));
  }
  uint32_t busiest = 0;
  for (const auto& [aid, tid] : top_tid) busiest = std::max(busiest, tid);

  // Also the base for the shares of frame kinds and for the receiving rate, since there is one
  // frame per reading.
  const uint64_t total = readings.size();
  const uint64_t wire_bytes = wire.size();
  std::printf("vextil demo  (%s)\n", library_version().c_str());
  std::printf("sample       %s%s\n", path.c_str(), note.c_str());
  std::printf("readings     %s from %s devices, %s of JSON Lines\n", format_count(total).c_str(),
              format_count(devices.size()).c_str(), format_bytes(sample.bytes).c_str());
  std::printf("frames       FULL %s (%s), DIFF %s (%s), HEART %s (%s)\n",
              format_count(kinds[0]).c_str(), percent(kinds[0], total).c_str(),
              format_count(kinds[1]).c_str(), percent(kinds[1], total).c_str(),
              format_count(kinds[2]).c_str(), percent(kinds[2], total).c_str());
  std::printf(
      "templates    %s learned from FULL frames; the busiest agent is at template id %u "
      "(ids run from 24 to 255)\n",
      format_count(templates.size()).c_str(), busiest);
  char ratio[64];
  // Compact JSON bytes over frame bytes: 1000 against 80 prints 12.5. Without any frames the ratio
  // is 0.0.
  std::snprintf(
      ratio, sizeof ratio, "%.1f",
      wire_bytes > 0 ? static_cast<double>(json_bytes) / static_cast<double>(wire_bytes) : 0.0);
  std::printf("wire         %s in frames, %.1f B per reading (frame header and checks included)\n",
              format_bytes(wire_bytes).c_str(),
              total > 0 ? static_cast<double>(wire_bytes) / static_cast<double>(total) : 0.0);
  std::printf("             the same readings as compact JSON: %s, %s times the wire bytes\n",
              format_bytes(json_bytes).c_str(), ratio);
  std::printf("             as compact text lines (compression without fusion): %s\n",
              format_bytes(text_bytes).c_str());
  if (differ == 0) {
    std::printf("round trip   all %s readings came back as sent (values to %u decimal places)\n",
                format_count(total).c_str(), config.precision);
  } else {
    std::printf("round trip   FAILED: %s of %s readings differ; the first: %s\n",
                format_count(differ).c_str(), format_count(total).c_str(),
                first_difference.c_str());
  }
  // The lower limit of 1e-9 seconds keeps the JSON rate from dividing by zero; per_second has its
  // own guard.
  std::printf("throughput   send %s (%s of JSON per second, batches of %s); receive %s\n",
              per_second(static_cast<double>(total), send_seconds, "readings").c_str(),
              format_bytes(static_cast<uint64_t>(static_cast<double>(json_bytes) /
                                                 std::max(send_seconds, 1e-9)))
                  .c_str(),
              format_count(*chunk).c_str(),
              per_second(static_cast<double>(total), receive_seconds, "frames").c_str());
  // The exit status depends on the comparison alone; the sizes and rates are for information.
  return differ == 0 ? kExitOk : kExitFailure;
}

}  // namespace vextil
