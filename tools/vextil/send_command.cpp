// vextil send: JSON Lines readings in, frames out, through the batch sending call.
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "compressor_config.h"
#include "frame_stream.h"
#include "line_reader.h"
#include "progress.h"
#include "reading.h"
#include "sender.h"
#include "text_format.h"
#include "udp_send.h"

namespace vextil {
namespace {

constexpr const char* kHelp = R"(usage: vextil send [options] [READINGS]

Reads readings as JSON Lines from READINGS (standard input when it is absent or "-") and writes
one frame per reading: FULL for the first reading of a shape, then DIFF (the changed values) or
HEART (nothing changed). Frames are length-prefixed binary (a 4-byte big-endian length, then
the frame) unless --base64 asks for one Base64 frame per line.

options:
  -o, --output FILE   write the frames to FILE (default: standard output)
  --base64            one Base64 frame per line instead of length-prefixed binary
  --config FILE       compressor configuration (JSON); see --print-config for the defaults
  --print-config      print the configuration in effect as JSON and exit
  --context ID        registry context id (default 1)
  --registry DIR      keep the templates in registry files under DIR, so that a later run
                      goes on with DIFF and HEART frames (default: memory only, so every run
                      starts with FULL frames)
  --full-first        force a FULL frame on the first reading of each agent in this run, so
                      that a receiver that lost frames (or restarted without its registry)
                      is brought up to date
  --full-every N      force a FULL frame on every N-th reading of each agent (default 0: never)
  --chunk N           readings per batch call (default 4096)
  --udp HOST:PORT     send each frame as one UDP datagram to HOST:PORT ("[::1]:9000" for
                      IPv6) instead of writing the frames; see vextil receive --udp. For a
                      live feed add --chunk 1, so that each reading leaves as it arrives
  --rate N            with --udp: at most N frames per second (default: no pacing)
  --key-file FILE     with --udp: follow each frame with a 16-byte HMAC-SHA-256 tag keyed
                      with the bytes of FILE (mode 600; the receiver needs the same file)
  -q, --quiet         no summary on standard error

one reading per line:
  {"device":"ws-0001","status":"online","timestamp":1709251200,
   "sensors":[{"id":"t","status":"ok","value":7.3,"unit":"degC"}],
   "geohash":"u33dc0c","url":"https://example.com/x","msg":"door opened","aid":17}
  timestamp: seconds or milliseconds since 1970 (values below 1e11 are seconds when
  seconds_to_ms is on); geohash, url, msg: optional; aid: the agent id to send under
  (default: a hash of the device id). Texts must not hold the separators | ; @ (nor "." in
  the device id and statuses, ">" in sensor ids). Blank lines are skipped.

configuration file (every key optional; a missing key keeps its default):
  {"precision": 4, "seconds_to_ms": true,
   "units": {"degC": "C"}, "statuses": {"online": "1"}}
  Keep precision 4: the receiving side always divides values by 10000.

exit status: 0 success, 1 bad input (the message names the line), 2 bad options.
)";

bool blank(std::string_view line) {
  for (const char c : line) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int send_command(int argc, char** argv) {
  Args args;
  std::string error;
  if (!args.parse(argc, argv,
                  {{"output", 'o', true},
                   {"base64", 0, false},
                   {"config", 0, true},
                   {"print-config", 0, false},
                   {"context", 0, true},
                   {"registry", 0, true},
                   {"full-every", 0, true},
                   {"full-first", 0, false},
                   {"chunk", 0, true},
                   {"udp", 0, true},
                   {"rate", 0, true},
                   {"key-file", 0, true},
                   {"drop-datagrams", 0, true},  // a test seam, see udp_send.h
                   {"quiet", 'q', false}},
                  error)) {
    report("send", error + " (see vextil send --help)");
    return kExitUsage;
  }
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const auto context = args.number("context", 1, 0, UINT64_MAX, error);
  const auto chunk = args.number("chunk", 4096, 1, 1u << 20, error);
  const auto full_every = args.number("full-every", 0, 0, UINT32_MAX, error);
  if (!context || !chunk || !full_every) {
    report("send", error);
    return kExitUsage;
  }
  CompressorConfig config = CompressorConfig::defaults();
  if (args.has("config")) {
    auto loaded = CompressorConfig::load(args.value("config"), error);
    if (!loaded) {
      report("send", error);
      return kExitFailure;
    }
    config = std::move(*loaded);
  }
  if (args.has("print-config")) {
    std::fputs(config.to_json().c_str(), stdout);
    return kExitOk;
  }
  if (const std::string w = config.precision_warning(); !w.empty()) report("send", "warning: " + w);

  std::unique_ptr<UdpFrameOut> udp;
  if (args.has("udp")) {
    if (args.has("output") || args.has("base64")) {
      report("send", "--udp sends the frames itself: leave out -o and --base64");
      return kExitUsage;
    }
    bool usage = false;
    udp = UdpFrameOut::open(args, error, &usage);
    if (!udp) {
      report("send", error);
      return usage ? kExitUsage : kExitFailure;
    }
  } else if (const char* stray = UdpFrameOut::stray_option(args)) {
    report("send", "--" + std::string(stray) + " goes with --udp");
    return kExitUsage;
  }
  const bool base64 = args.has("base64");
  const std::string out_path = args.value("output");
  if (!udp && !base64 && (out_path.empty() || out_path == "-") && ::isatty(STDOUT_FILENO) == 1) {
    report("send",
           "refusing to write binary frames to a terminal: use -o FILE, a pipe, or --base64");
    return kExitUsage;
  }
  std::string in_name;
  std::FILE* in = open_input(args.positional(), in_name, error);
  if (in == nullptr) {
    report("send", error);
    return kExitFailure;
  }
  std::FILE* out = open_output(out_path, error);
  if (out == nullptr) {
    report("send", error);
    return kExitFailure;
  }
  auto sender = Sender::create(config,
                               {*context, args.value("registry"),
                                static_cast<uint32_t>(*full_every), args.has("full-first")},
                               error);
  if (!sender) {
    report("send", error);
    return kExitFailure;
  }

  FrameWriter writer(out, base64 ? FrameFormat::kBase64 : FrameFormat::kBinary);
  ReadingParser parser;
  LineReader lines(in);
  Progress progress("send", "readings", stream_size(in));
  std::vector<Reading> readings(*chunk);
  std::vector<uint64_t> line_of(*chunk);
  std::vector<std::string_view> frames;
  size_t pending = 0;
  uint64_t total = 0, bytes = 0, kinds[4] = {0, 0, 0, 0};

  const auto where = [&](uint64_t line) {
    return in_name + ", line " + std::to_string(line) + ": ";
  };
  const auto send_pending = [&]() -> bool {
    if (pending == 0) return true;
    size_t failed = 0;
    const bool ok = sender->send(std::span(readings.data(), pending), frames, error, &failed);
    const size_t good = ok ? pending : failed < frames.size() ? failed : 0;
    for (size_t i = 0; i < good; ++i) {
      if (udp) {
        udp->send(frames[i]);
      } else {
        writer.write(frames[i]);
      }
      ++kinds[static_cast<int>(frame_kind(frames[i]))];
      bytes += frames[i].size();
    }
    total += good;
    if (!ok) {
      report("send", (failed < pending ? where(line_of[failed]) : std::string()) + error);
    }
    pending = 0;
    progress.update(total, lines.bytes_read());
    return ok;
  };

  bool ok = true;
  std::string_view line;
  while (ok && lines.next(line)) {
    if (blank(line)) continue;
    if (pending == *chunk) ok = send_pending();
    if (!ok) break;
    Reading& r = readings[pending];
    if (!parser.parse(line, r, error) || !sender->check(r, error)) {
      ok = false;
      const std::string message = where(lines.number()) + error;
      send_pending();  // the readings before the bad line still go out
      report("send", message);
      break;
    }
    line_of[pending++] = lines.number();
  }
  if (ok) ok = send_pending();
  if (ok && lines.failed()) {
    report("send", "reading " + in_name + " failed");
    ok = false;
  }
  progress.finish();
  if (!writer.flush()) {
    report("send", "writing the frames failed");
    ok = false;
  }
  if (!args.has("quiet") && (ok || total > 0)) {
    std::fprintf(stderr, "vextil send: %s readings, frames: FULL %s, DIFF %s, HEART %s; %s\n",
                 format_count(total).c_str(), format_count(kinds[0]).c_str(),
                 format_count(kinds[1]).c_str(), format_count(kinds[2]).c_str(),
                 format_bytes(bytes).c_str());
  }
  if (udp) {
    if (!args.has("quiet")) std::fputs(udp->summary().c_str(), stderr);
    ok = ok && udp->all_sent();
  }
  if (in != stdin) std::fclose(in);
  if (out != stdout) std::fclose(out);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace vextil
