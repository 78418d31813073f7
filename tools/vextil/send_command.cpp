// vextil send: JSON Lines readings in, frames out, through the batch sending call.
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "cli.h"
#include "commands.h"
#include "compressor_config.h"
#include "frame_stream.h"
#include "line_reader.h"
#include "progress.h"
#include "reading.h"
#include "registry_dir.h"
#include "send_run.h"
#include "sender.h"
#include "stop_signal.h"
#include "text_format.h"
#include "udp_send.h"

namespace vextil {
namespace {

// The defaults named in this text (context 1, chunk 4096, save-every 10) are repeated as numbers
// in send_command(), so a change to one has to be made in both places.
constexpr const char* kHelp = R"(usage: vextil send [options] [READINGS...]

Reads readings as JSON Lines from the READINGS files one after the other (standard input when
none is given, or for "-") and writes one frame per reading: FULL for the first reading of a
shape, then DIFF (the changed values) or HEART (nothing changed). Frames are length-prefixed
binary (a 4-byte big-endian length, then the frame) unless --base64 asks for one Base64 frame
per line.

A reading that cannot be sent does not stop the others: standard error names its file and
line, the reason, its device and agent id, and the summary counts it. A reading whose DIFF the
library refuses (a changed value over 255 bytes) goes as a FULL frame instead. An agent that
has used all its template ids (24 to 255: every distinct status, sensor set, geohash, url and
msg of a device is a template) is named once, with what to do (see vextil registry --help).

options:
  -o, --output FILE   write the frames to FILE (default: standard output)
  --base64            one Base64 frame per line instead of length-prefixed binary
  --config FILE       compressor configuration (JSON); see --print-config for the defaults
  --print-config      print the configuration in effect as JSON and exit
  --context ID        registry context id (default 1)
  --registry DIR      keep the templates in registry files under DIR, so that a later run
                      goes on with DIFF and HEART frames (default: memory only, so every run
                      starts with FULL frames). DIR is created when missing and marked as a
                      sender's: a receiver's directory is refused, and so is a directory
                      another vextil process is using
  --save-every SECONDS  with --registry: write an agent's file at most this long after it
                      changed (default 10), behind the batch calls, and every changed one when
                      the run ends; 0 writes the agents each batch call changed as it ends.
                      Files that lag are safe: a collector that gets DIFF frames the restarted
                      gateway encoded against older templates withholds them and asks again
  --no-full-first     send the first frame of a template in this run as DIFF or HEART when
                      the registry allows it (by default it goes as a FULL frame, so that a
                      collector that lost frames, restarted or holds stale values is brought up
                      to date; a collector withholds the template's readings until its next
                      FULL frame either way). --full-first, the default, is still accepted
  --full-every N      force a FULL frame on every N-th reading of each agent (default 0: never)
  --stop-on-error     stop at the first reading that cannot be sent (the frames the library
                      made for the readings of its batch are still written)
  --chunk N           readings per batch call (default 4096)
  --udp HOST:PORT     send each frame as one UDP datagram to HOST:PORT ("[::1]:9000" for
                      IPv6) instead of writing the frames; see vextil receive --udp. Readings
                      that come through a pipe leave as they arrive
  --rate N            with --udp: at most N frames per second (default: no pacing)
  --key-file FILE     with --udp: follow each frame with a 16-byte HMAC-SHA-256 tag keyed
                      with the bytes of FILE (mode 600; the receiver needs the same file)
  --bind ADDRESS      with --udp: send from this address of the host (the collector knows a
                      gateway by its address)
  --refresh SECONDS   with --udp: send a FULL frame of every template at least this often,
                      for links on which the collector's refresh requests cannot come back
                      (default 0: only when the collector asks)
  -q, --quiet         no summary on standard error

one reading per line:
  {"device":"ws-0001","status":"online","timestamp":1709251200,
   "sensors":[{"id":"t","status":"ok","value":7.3,"unit":"degC"}],
   "geohash":"u33dc0c","url":"https://example.com/x","msg":"door opened","aid":17}
  timestamp: seconds or milliseconds since 1970 (values below 1e11 are seconds when
  seconds_to_ms is on); a frame carries milliseconds below 2^48 (the year 10889), so negative
  and larger timestamps are refused, and timestamps that look like microseconds or
  nanoseconds are warned about once; geohash, url, msg: optional; aid: the agent id to send under
  (default: a hash of the device id). Texts must not hold the separators | ; @ (nor "." in
  the device id and statuses, ">" in sensor ids). Blank lines are skipped. A file that starts
  with a byte-order mark, holds a JSON array or pretty-printed JSON is refused before anything
  is sent.

configuration file (every key optional; a missing key keeps its default):
  {"precision": 4, "seconds_to_ms": true,
   "units": {"degC": "C"}, "statuses": {"online": "1"}}
  The library's receiving call always divides values by 10000 (receive's result objects
  are right at precision 4 only); receive --readings with the same file reads any precision.

exit status: 0 every reading was sent; 1 some reading could not be sent (each is reported),
an input or --registry cannot be used, or writing failed; 2 bad options.
)";

// True for an empty line too. The cast is needed because isspace() is undefined for negative char
// values, which bytes of UTF-8 text can be.
bool blank(std::string_view line) {
  for (const char c : line) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One input file, opened before any work starts.
struct Input {
  std::string name;
  std::FILE* file = nullptr;
  std::unique_ptr<LineReader> lines;
  // A view into the reader's buffer, so it must be used before next() is called on lines again.
  std::string_view first;  // its first non-blank line, read ahead; empty when there is none
  ~Input() {
    // The reader works on file, so it goes first. Standard input belongs to the process and is
    // left open.
    lines.reset();
    if (file != nullptr && file != stdin) std::fclose(file);
  }
};

// Opens the inputs and reads each one's first line ahead, refusing input that is not JSON
// Lines. false with a message.
bool open_inputs(const std::vector<std::string>& names, std::vector<std::unique_ptr<Input>>& out,
                 std::string& error) {
  std::vector<std::string> list = names.empty() ? std::vector<std::string>{"-"} : names;
  bool stdin_used = false;
  for (const std::string& name : list) {
    auto in = std::make_unique<Input>();
    if (name == "-") {
      // Two readers on the same stream would take lines from each other.
      if (stdin_used) {
        error = "standard input (\"-\") can be given once";
        return false;
      }
      stdin_used = true;
      in->name = "<stdin>";
      in->file = stdin;
    } else {
      in->file = open_input({name}, in->name, error);
      if (in->file == nullptr) return false;
    }
    in->lines = std::make_unique<LineReader>(in->file);
    out.push_back(std::move(in));
  }
  // Reading starts after the last input has been opened, so a file that cannot be opened is
  // reported before a read from a pipe can block.
  ReadingParser parser;
  Reading r;
  std::string parse_error;
  for (const auto& in : out) {
    std::string_view line;
    while (in->lines->next(line)) {
      if (blank(line)) continue;
      in->first = line;
      break;
    }
    // An input without readings is accepted. A first line that does not parse but shows no layout
    // problem passes as well; take() reports it later as a single bad line.
    if (in->first.empty() || parser.parse(in->first, r, parse_error)) continue;
    if (const std::string problem = json_lines_problem(in->first); !problem.empty()) {
      error = in->name + ": expected JSON Lines (one reading per line), but its first line " +
              problem;
      return false;
    }
  }
  return true;
}

}  // namespace

// Works in three stages. First it checks options, configuration, registry and inputs, and returns
// early when something cannot be used. Then it reads the inputs in order: take() parses a line
// into a reading slot, and flush() turns the filled slots into frames through run.send() and
// writes or sends them. Last it saves changed agents, finishes the outputs and prints the summary.
// The lambdas share the slots, the line list, the counters and the flags stop and ok by reference,
// so these must outlive them.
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
                   {"save-every", 0, true},
                   {"full-every", 0, true},
                   {"full-first", 0, false},
                   {"no-full-first", 0, false},
                   {"refresh", 0, true},
                   {"stop-on-error", 0, false},
                   {"chunk", 0, true},
                   {"udp", 0, true},
                   {"rate", 0, true},
                   {"key-file", 0, true},
                   {"drop-datagrams", 0, true},  // test seams, see udp_send.h
                   {"impair", 0, true},
                   {"bind", 0, true},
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
  const auto refresh_seconds = args.seconds("refresh", 0, error);
  // Two failures share this branch: an unusable number, where error already holds the text, and an
  // option given without the one it depends on. The same pattern serves --save-every below.
  if (!refresh_seconds || (args.has("refresh") && !args.has("udp"))) {
    report("send", refresh_seconds ? "--refresh goes with --udp" : error);
    return kExitUsage;
  }
  // 0 is a choice here (a write per call), so it is read before the check for seconds.
  const bool save_each_call = args.value("save-every") == "0";
  const auto save_every = save_each_call ? std::optional<double>(0)
                                         : args.seconds("save-every", 10, error);
  if (!save_every || (args.has("save-every") && !args.has("registry"))) {
    report("send", save_every ? "--save-every goes with --registry" : error);
    return kExitUsage;
  }
  if (args.has("full-first") && args.has("no-full-first")) {
    report("send", "--full-first and --no-full-first contradict each other");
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
  // Comes after --config has been applied, so the output shows the configuration a run would use,
  // and before a registry, input or output is opened.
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
    // Tells a bad option (exit status 2) from a socket that could not be set up (exit status 1).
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
  // The terminal test concerns binary frames on standard output, so --base64, --udp or a named
  // file skips it.
  if (!udp && !base64 && (out_path.empty() || out_path == "-") && ::isatty(STDOUT_FILENO) == 1) {
    report("send",
           "refusing to write binary frames to a terminal: use -o FILE, a pipe, or --base64");
    return kExitUsage;
  }
  // Everything that can be checked is checked before the output is opened.
  std::unique_ptr<RegistryDir> registry;
  if (args.has("registry")) {
    std::string note;
    registry = RegistryDir::open(args.value("registry"), RegistrySide::kSender, &note, error);
    if (!registry) {
      report("send", error);
      return kExitFailure;
    }
    if (!note.empty()) report("send", "note: " + note);
  }
  std::vector<std::unique_ptr<Input>> inputs;
  if (!open_inputs(args.positional(), inputs, error)) {
    report("send", error);
    return kExitFailure;
  }
  // The option is in seconds and the sender takes milliseconds: 2.5 becomes 2500, and a fraction
  // of a millisecond is cut off.
  auto sender = Sender::create(
      config,
      {*context, args.value("registry"),
       std::chrono::milliseconds(static_cast<int64_t>(*save_every * 1000))},
      error);
  if (!sender) {
    report("send", error);
    return kExitFailure;
  }
  std::FILE* out = open_output(out_path, error);
  if (out == nullptr) {
    report("send", error);
    return kExitFailure;
  }

  FrameWriter writer(out, base64 ? FrameFormat::kBase64 : FrameFormat::kBinary);
  SendRun run(*sender, {static_cast<uint32_t>(*full_every), !args.has("no-full-first"),
                        *refresh_seconds});
  // From here on a stop signal is noticed by asking stop_signal() between steps, so the loops
  // below have to keep checking it.
  install_stop_handlers(/*pipe=*/true);
  const bool stop_on_error = args.has("stop-on-error");
  ReadingParser parser;
  uint64_t total_size = 0, done_size = 0;
  for (const auto& in : inputs) total_size += stream_size(in->file);
  Progress progress("send", "readings", total_size);

  // The readings of the current chunk, and every line of it in order: a reading to send or a
  // line refused before sending.
  struct Line {
    // Points into inputs, which lives until the function returns and so outlasts the lines.
    const Input* input;
    uint64_t number;
    size_t reading;  // index into readings, or kRefused
    std::string error;
    std::optional<std::string> device;
    std::optional<uint32_t> aid;
  };
  constexpr size_t kRefused = SIZE_MAX;
  // Allocated once and reused for each chunk; pending is the number of filled slots. A good line,
  // a refused one and another good one give the reading indexes 0, kRefused and 1, and leave
  // pending at 2.
  std::vector<Reading> readings(*chunk);
  std::vector<Line> lines;
  std::vector<SendOutcome> outcomes;
  size_t pending = 0;
  // kinds is indexed by frame_kind(); the summary reads 0 as FULL, 1 as DIFF and 2 as HEART.
  uint64_t sent = 0, failed = 0, resent = 0, bytes = 0, kinds[4] = {0, 0, 0, 0};
  std::unordered_set<uint32_t> agents_named;
  bool stop = false, ok = true;

  // The first ten readings not sent are named; the summary counts the rest.
  constexpr uint64_t kMaxReported = 10;
  const auto report_line = [&](const Line& l, const std::string& reason) {
    // failed grows for unnamed readings as well, because the summary and the exit status depend on
    // the full count.
    if (++failed <= kMaxReported) {
      std::string who =
          l.device ? "device " + json_quoted(*l.device) : std::string("device unknown");
      if (l.aid) who += ", aid " + std::to_string(*l.aid);
      report("send", l.input->name + ", line " + std::to_string(l.number) + ": " + reason +
                         " (" + who + ")");
    }
    // Setting the flag does not leave flush(): the rest of the batch is still written, and the
    // reading loop ends afterwards.
    if (stop_on_error) stop = true;
  };
  const auto name_agent = [&](uint32_t aid, const std::string& device) {
    // insert() reports false for an agent that is already in the set, which limits the long advice
    // to one message per agent.
    if (!agents_named.insert(aid).second) return;
    std::string what =
        "agent " + std::to_string(aid) + " (device " + json_quoted(device) +
        ") has used all its template ids (24 to 255), so its readings of new shapes are not "
        "sent; ";
    if (registry) {
      what += "stop vextil send, run `vextil registry reset --registry " + registry->path() +
              " --aid " + std::to_string(aid) +
              "` and start it again: the agent's next readings then go as FULL frames from "
              "template id 24";
    } else {
      what += "start vextil send again (without --registry its templates live only in this "
              "run): the agent's next readings then go as FULL frames from template id 24";
    }
    what += ". Each distinct status, sensor set, geohash, url and msg text of a device is a "
            "template of its own.";
    report("send", what);
  };
  const auto flush = [&]() {
    if (udp) {
      // Handled before the batch is encoded, so that its frames can already answer what the
      // collector asked for.
      for (const link::RefreshRequest& q : udp->take_refresh_requests()) run.refresh(q.aid, q.tid);
    }
    // pending may be 0 when the list holds refused lines alone or nothing at all; the rest of
    // flush() still has work to do then.
    if (pending > 0 && !run.send(std::span(readings.data(), pending), outcomes, error)) {
      report("send", error);
      ok = false;
      stop = true;
      // Gives each pending reading an outcome with an empty frame, so the loop below indexes valid
      // entries and reports the readings as not sent.
      outcomes.assign(pending, SendOutcome{{}, "the library's batch call failed", false, false});
    }
    // Goes through the lines in input order, so refused lines and readings that failed to send are
    // reported in the order they were read.
    for (const Line& l : lines) {
      if (l.reading == kRefused) {
        report_line(l, l.error);
        continue;
      }
      const SendOutcome& o = outcomes[l.reading];
      // An empty frame stands for a reading that was not sent, with the cause in reason.
      if (o.frame.empty()) {
        const Reading& r = readings[l.reading];
        // The line was stored without device and agent id, which a parsed reading can supply; l is
        // const, so a copy is filled in for the report.
        Line named = l;
        named.device = r.device;
        named.aid = agent_id(r);
        report_line(named, o.reason);
        if (o.ids_used_up) name_agent(*named.aid, r.device);
        continue;
      }
      // A frame too large for a datagram counts as failed. The continue keeps it out of run.sent()
      // and the totals.
      if (udp && !udp->send(o.frame)) {
        Line named = l;
        named.device = readings[l.reading].device;
        named.aid = agent_id(readings[l.reading]);
        report_line(named, "its frame of " + format_count(o.frame.size()) +
                               " bytes does not fit in a datagram (" +
                               format_count(UdpFrameOut::kMaxDatagram) + " bytes at most)");
        continue;
      }
      if (!udp) writer.write(o.frame);
      // Called once the frame has been handed to an output, and not for readings that dropped out
      // above.
      run.sent(o.frame);
      ++kinds[static_cast<int>(frame_kind(o.frame))];
      bytes += o.frame.size();
      ++sent;
      resent += o.resent_as_full ? 1 : 0;
    }
    if (udp) udp->flush();
    // The slots are free again from here. Their old contents stay until take() parses over them,
    // so pending must be reset together with the list.
    lines.clear();
    pending = 0;
  };
  const auto take = [&](const Input& in, uint64_t number, std::string_view text) {
    // Takes the next free slot without claiming it: pending moves on after the line has passed its
    // checks, so the slot of a refused line is used again by the next one.
    Line l{&in, number, pending, {}, {}, {}};
    Reading& r = readings[pending];
    // A cut-off line gets its error here, and the && below then skips parsing what is left of it.
    if (in.lines->truncated()) {
      l.error = "the line is longer than " + format_bytes(LineReader::kMaxLine) +
                ", more than any reading";
    }
    const bool good = l.error.empty() && parser.parse(text, r, l.error) &&
                      sender->check(r, l.error);
    // Asked for after both good and refused lines, since the check above may have produced a
    // warning in either case.
    if (const std::string w = sender->take_timestamp_warning(); !w.empty()) {
      report("send", "warning: " + w);
    }
    if (good) {
      ++pending;
      lines.push_back(std::move(l));
      // The chunk fills with good readings; refused lines wait in the list without counting
      // towards it.
      if (pending == *chunk) flush();
      return;
    }
    l.reading = kRefused;
    // The hint about the layout replaces the parser's message when that message starts with "not
    // valid JSON", so this test depends on the parser's exact wording. Other errors keep their own
    // text.
    if (const std::string problem = json_lines_problem(text); !problem.empty() &&
                                                              l.error.starts_with("not valid JSON")) {
      l.error = "expected JSON Lines (one reading per line), but this line " + problem;
    }
    // Tries to find a device and agent id in the refused text, so that the report can still say
    // whose reading it was.
    parser.identify(text, l.device, l.aid);
    lines.push_back(std::move(l));
    if (stop_on_error) flush();  // the readings before it go out, then the run stops
  };

  for (const auto& in : inputs) {
    LineReader& reader = *in->lines;
    if (!in->first.empty()) {
      // The line read ahead is still in the reader's buffer: nothing was read after it.
      take(*in, reader.number(), in->first);
    }
    std::string_view line;
    while (!stop && stop_signal() == 0) {
      // Input from a pipe may pause for a long time: what was read goes out before waiting.
      if (!reader.ready()) {
        // Called with nothing pending as well: refused lines are reported and refresh requests
        // picked up before the input is waited for.
        flush();
        // While the input pauses, changed agents are still written behind.
        sender->save_behind(/*all=*/false);
        // Waits in slices so that agents falling due are written and a stop signal is noticed.
        // With no agents left to write, the loop ends and next() does the waiting.
        while (sender->writes_behind() && stop_signal() == 0 && !reader.wait_ready(1000)) {
          sender->save_behind(/*all=*/false);
        }
        // Leaves before next() could block. The readings already taken were flushed just above.
        if (stop_signal() != 0) break;
        if (!writer.flush()) {
          report("send", "writing the frames failed");
          ok = false;
          break;
        }
      }
      if (!reader.next(line)) break;
      if (blank(line)) continue;
      take(*in, reader.number(), line);
      // Progress counts bytes over the whole list of inputs: done_size holds the finished ones and
      // the reader adds the current one.
      progress.update(sent + failed, done_size + reader.bytes_read());
    }
    // A stop signal can interrupt a read and make it look like a failure, so with a signal pending
    // it is not reported as one.
    if (reader.failed() && stop_signal() == 0) {
      report("send", "reading " + in->name + " failed");
      ok = false;
    }
    done_size += reader.bytes_read();
    // stop is set inside flush(), which empties the line list before it returns, so nothing is
    // left unsent when the loop ends this way.
    if (stop || stop_signal() != 0) break;
  }
  // A stop signal ends the input, not the readings already read: they go out. Only a closed
  // output (SIGPIPE) leaves them unsent.
  if (!stop && stop_signal() != SIGPIPE) flush();
  // Has to follow the last flush(), whose batch may have changed more agents. With all set, agents
  // not yet due are written too.
  sender->save_behind(/*all=*/true);
  // Comes before the summary, refused() and all_sent() are read below, so that they cover the
  // whole run.
  if (udp) udp->finish();
  progress.finish();
  // The flush runs in either case; ok just decides whether its failure is reported, since an
  // earlier error has already been named.
  if (!writer.flush() && ok) {
    report("send", "writing the frames failed");
    ok = false;
  }
  if (!args.has("quiet")) {
    std::string summary = format_count(sent) + " readings, frames: FULL " +
                          format_count(kinds[0]) + ", DIFF " + format_count(kinds[1]) +
                          ", HEART " + format_count(kinds[2]) + "; " + format_bytes(bytes);
    if (resent > 0) summary += "; " + format_count(resent) + " sent as FULL after a refused DIFF";
    if (failed > 0) summary += "; " + format_count(failed) + " not sent";
    // With 14 failures, ten were named as they happened and this line accounts for the other 4.
    if (failed > kMaxReported) {
      report("send", "... and " + format_count(failed - kMaxReported) +
                         " more readings not sent (the first " + std::to_string(kMaxReported) +
                         " are named above)");
    }
    report("send", summary);
  }
  if (udp) {
    if (!args.has("quiet")) std::fputs(udp->summary().c_str(), stderr);
    if (udp->refused()) {
      report("send", "the collector's host answered that nothing listens on " + args.value("udp") +
                         ": is vextil receive running there?");
    }
    // Frames that did not all leave turn the exit status into a failure even when no single
    // reading was reported.
    ok = ok && udp->all_sent();
  }
  // Standard output is left for the process to close at exit.
  if (out != stdout) std::fclose(out);
  // Success needs both: ok covers the run as a whole (reading, writing, the batch call, the
  // socket), failed the single readings.
  return ok && failed == 0 ? kExitOk : kExitFailure;
}

}  // namespace vextil
