// vextil receive: frames in, one JSON object per frame out, through the JSON receiving call.
#include <cstdio>
#include <memory>

#include "cli.h"
#include "commands.h"
#include "compressor_config.h"
#include "frame_stream.h"
#include "progress.h"
#include "reading_writer.h"
#include "receive_session.h"
#include "registry_dir.h"
#include "sender.h"
#include "text_format.h"
#include "udp_receive.h"

namespace vextil {
namespace {

// Printed as it stands with fputs, so a percent sign in it would need no escaping. The defaults it
// quotes for the limits (300 seconds, 2048 bytes, 128 slots, 10000 agents, 16384 templates) are
// repeated as literals in the args.number() calls of receive_command(), and the two must be
// changed together.
constexpr const char* kHelp = R"(usage: vextil receive [options] [FRAMES]

Reads frames from FRAMES (standard input when it is absent or "-") and writes one JSON object
per frame and line: the readings ("id", "s", "t_raw", "s1_id", "s1_s", "s1_u", "s1_v", ...,
"geohash", "url", "msg") with the frame's header under "__packet_meta__", or an error object.
The input is length-prefixed binary or one Base64 frame per line; the first byte tells which.

A receiver learns each template from its FULL frame: give it the frames of a sender in the
order they were sent, and keep --registry across runs when the sender does.

Every frame read gives one object, also a frame that fails: {"error":"..."}, with the frame's
header under "__packet_meta__" when it could be read, and standard error names the frame and
says the same. Besides the library's errors (fusion_receive_apply_failed, "CRC16 mismatch",
...) the tool answers:
  invalid_packet_b64        a Base64 line that does not decode
  unreadable_frame          a binary stream damaged at this frame (reading stops there)
  older_than_last_applied   a frame older than the last one applied for its agent and template
                            (a replayed or reordered frame): not applied
  last_applied_unreadable   the agent's record of last applied frames (AID.applied beside its
                            registry file) is damaged: repair or remove it
  timestamp_in_future       a frame further ahead of this host's clock than --future-tolerance:
                            not applied, not recorded
  full_frame_too_large      a FULL frame over --max-line or --max-slots: not learned
  agent_limit_reached       a frame of one agent more than --max-agents: not applied
  template_limit_reached    a FULL frame of one template more than --max-templates or
                            --max-templates-total: not learned

options:
  -o, --output FILE   write the objects to FILE (default: standard output)
  --base64            the input is Base64 lines (do not guess)
  --binary            the input is length-prefixed binary (do not guess)
  --context ID        registry context id (default 1)
  --registry DIR      keep the learned templates in registry files under DIR, and the time
                      of the last frame applied per agent and template beside them. DIR is
                      marked as a receiver's: a sender's directory is refused, and so is a
                      directory another vextil process is using
  --accept-older      apply frames older than the last one applied for their template (for
                      senders whose clocks step back); equal times always pass
  --readings          write readings in the JSON Lines form vextil send reads, with statuses
                      and units mapped back to their names; frames that give no reading are
                      left out (standard error names them)
  --config FILE       with --readings: the sender's compressor configuration (default: the
                      built-in one). A code that several names share, or that no name has,
                      is written as it came, with a note on standard error
  -q, --quiet         no summary on standard error

limits (what any sender may make this receiver keep or accept; see docs/operations.md):
  --future-tolerance SECONDS  refuse frames timed further ahead of this host's clock
                      (default 300; 0 turns the check off)
  --max-line BYTES    longest FULL line learned (default 2048)
  --max-slots N       most value slots of a FULL line learned (default 128)
  --max-agents N      most agents per sender (default 10000)
  --max-templates N   most templates per sender (default 16384)
  --max-templates-total N  most templates of all senders together (default 16384)

receiving from the network (UDP, one frame per datagram, as vextil send --udp sends them):
  --udp [HOST:]PORT   receive on HOST:PORT; a bare PORT listens on the loopback addresses
                      127.0.0.1 and ::1 only ("0.0.0.0:PORT" or "[::]:PORT" for every
                      address); port 0 takes a free port, named on standard error
  --count N           stop after N frames
  --idle SECONDS      stop after SECONDS without a frame (default: wait on until SIGINT)
  --allow ADDR[/PREFIX]  accept datagrams from these senders only (repeatable); others are
                      dropped and counted
  --key-file FILE     accept only datagrams whose 16-byte HMAC-SHA-256 tag verifies with the
                      bytes of FILE (mode 600, the sender's file); others are dropped and
                      counted
  --status SECONDS    print the summary so far every SECONDS
  --workers N         take the datagrams with N threads (default 1), each on a socket of its
                      own; a sender's datagrams always go to the same one
  --max-senders N     keep at most N senders apart (default and most 2000, the library's
                      contexts); datagrams of further senders are dropped and counted
  --save-every SECONDS  with --registry: write an agent's files at most this often (default
                      10); after a restart no template is trusted before its FULL frame, so
                      files that lag memory are safe
  Each datagram carries its frame's sequence number per agent and template. A DIFF or HEART
  frame is applied only when it is the next frame after a FULL frame applied in this run; a
  frame whose earlier frames went missing is withheld ({"__packet_meta__":{...},"error":
  "template_out_of_step"}, no reading with --readings) and the sender is asked for the
  template's FULL frame; a repeated frame is ignored, a late one refused ("late_frame"). Each
  sender address has templates and, with --registry, a directory DIR/ADDRESS of its own,
  written behind (--save-every). The summary gives the frames by kind, those
  withheld, failed and dropped (senders not allowed, bad tags, and datagrams the system lost
  while the collector was behind).

exit status: 0 every frame decoded, 1 a frame could not be read or decoded (its object says
why, and so does standard error), a frame was withheld, DIR cannot be used or a datagram was
dropped, 2 bad options or more than one FRAMES.
)";

}  // namespace

// Checks everything the command line can get wrong before it opens a stream: options, limits, the
// configuration for --readings, then the registry directory. With --udp it hands over to
// receive_udp() there. Otherwise it runs a loop that reads a frame, lets the session turn it into
// an object, buffers the object or its reading, and counts the outcome. Bad options return
// kExitUsage; a configuration, directory or file that cannot be used, and any failed frame, return
// kExitFailure.
int receive_command(int argc, char** argv) {
  Args args;
  std::string error;
  // Each entry is the long name, the short letter (0 for none) and whether a value follows. The
  // network options are accepted here in either mode; without --udp they are turned away further
  // down.
  if (!args.parse(argc, argv,
                  {{"output", 'o', true},
                   {"base64", 0, false},
                   {"binary", 0, false},
                   {"context", 0, true},
                   {"registry", 0, true},
                   {"accept-older", 0, false},
                   {"readings", 0, false},
                   {"config", 0, true},
                   {"udp", 0, true},
                   {"count", 0, true},
                   {"idle", 0, true},
                   {"status", 0, true},
                   {"workers", 0, true},
                   {"save-every", 0, true},
                   {"max-senders", 0, true},
                   {"allow", 0, true},
                   {"key-file", 0, true},
                   {"future-tolerance", 0, true},
                   {"max-line", 0, true},
                   {"max-slots", 0, true},
                   {"max-agents", 0, true},
                   {"max-templates", 0, true},
                   {"max-templates-total", 0, true},
                   {"quiet", 'q', false}},
                  error)) {
    report("receive", error + " (see vextil receive --help)");
    return kExitUsage;
  }
  // Help is answered after parsing but before any value is checked, so an unknown option beside
  // --help is still a usage error, while an out-of-range number is not.
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const auto context = args.number("context", 1, 0, UINT64_MAX, error);
  if (!context) {
    report("receive", error);
    return kExitUsage;
  }
  {
    // Each number is read only if the one before it was good, so error keeps the message of the
    // first bad one and total has a value only when all six passed. A new limit has to join this
    // chain, or its failure would go unnoticed.
    ReceiveLimits limits;
    const auto tolerance = args.number("future-tolerance", 300, 0, 100'000'000, error);
    const auto line = tolerance ? args.number("max-line", 2048, 1, 1u << 24, error) : std::nullopt;
    const auto slots = line ? args.number("max-slots", 128, 1, 1u << 20, error) : std::nullopt;
    const auto agents = slots ? args.number("max-agents", 10'000, 1, UINT32_MAX, error)
                              : std::nullopt;
    const auto templates =
        agents ? args.number("max-templates", 16'384, 1, UINT32_MAX, error) : std::nullopt;
    const auto total =
        templates ? args.number("max-templates-total", 16'384, 1, UINT32_MAX, error)
                  : std::nullopt;
    if (!total) {
      report("receive", error);
      return kExitUsage;
    }
    // The option is in seconds and the limit in milliseconds: the default 300 becomes 300000. The
    // upper bound of 100000000 seconds gives 100000000000, which needs more than 32 bits.
    limits.future_tolerance_ms = *tolerance * 1000;
    limits.max_line = *line;
    limits.max_slots = *slots;
    limits.max_agents = *agents;
    limits.max_templates = *templates;
    limits.max_templates_total = *total;
    // The limits are set through a static call and not passed to the session or to receive_udp(),
    // so this has to happen before either of them starts.
    ReceiveLimits::set_configured(limits);
  }
  if (args.has("base64") && args.has("binary")) {
    report("receive", "give --base64 or --binary, not both");
    return kExitUsage;
  }
  // Stays null without --readings; emit() and the --udp branch both take that as the sign to write
  // the objects unchanged.
  std::unique_ptr<ReadingWriter> readings;
  if (args.has("config") && !args.has("readings")) {
    report("receive", "--config goes with --readings");
    return kExitUsage;
  }
  // This also runs with --udp, where the writer itself is not handed on: building it once here
  // makes a bad configuration fail at startup with a plain message.
  if (args.has("readings")) {
    CompressorConfig config = CompressorConfig::defaults();
    if (args.has("config")) {
      auto loaded = CompressorConfig::load(args.value("config"), error);
      if (!loaded) {
        report("receive", error);
        return kExitFailure;
      }
      config = std::move(*loaded);
    }
    // create() gives null when the library returns no compressor handle for the configuration, and
    // error then says why.
    if (!(readings = ReadingWriter::create(config, error))) {
      report("receive", error);
      return kExitFailure;
    }
  }
  if (!args.has("udp")) {
    if (const char* stray = stray_udp_receive_option(args)) {
      report("receive", "--" + std::string(stray) + " goes with --udp");
      return kExitUsage;
    }
    if (args.positional().size() > 1) {
      report("receive", "give one FRAMES file at most (see vextil receive --help)");
      return kExitUsage;
    }
  }
  // Nothing below reads this pointer, but it must live to the end of the function: it holds the
  // directory open as the receiver's for the whole run, in both modes. Being declared before the
  // session, it is also destroyed after it.
  std::unique_ptr<RegistryDir> registry;
  if (args.has("registry")) {
    std::string note;
    registry = RegistryDir::open(args.value("registry"), RegistrySide::kReceiver, &note, error);
    if (!registry) {
      report("receive", error);
      return kExitFailure;
    }
    if (!note.empty()) report("receive", "note: " + note);
  }
  if (args.has("udp")) {
    ReadingsFactory make_readings;
    if (readings) {
      // Each call builds a writer of its own, because append() reuses the parser and the reading
      // inside a ReadingWriter and so two threads cannot share one. args is captured by reference,
      // which holds because it outlives the receive_udp() call below.
      make_readings = [&args](std::string& why) {
        CompressorConfig config = CompressorConfig::defaults();
        if (args.has("config")) {
          auto loaded = CompressorConfig::load(args.value("config"), why);
          // The file is read again on each call and may have changed since the check above, so
          // failure is still possible. The null is spelled as a typed unique_ptr because both
          // returns of the lambda must deduce the same type; a bare nullptr would not compile.
          if (!loaded) return std::unique_ptr<ReadingWriter>();
          config = std::move(*loaded);
        }
        return ReadingWriter::create(config, why);
      };
    }
    return receive_udp(args, *context, make_readings);
  }
  std::string in_name;
  std::FILE* in = open_input(args.positional(), in_name, error);
  // The output is opened only once the input is, so a mistyped FRAMES name leaves an existing
  // output file alone.
  std::FILE* out = in != nullptr ? open_output(args.value("output"), error) : nullptr;
  if (in == nullptr || out == nullptr) {
    report("receive", error);
    return kExitFailure;
  }

  const FrameFormat format = args.has("base64")   ? FrameFormat::kBase64
                             : args.has("binary") ? FrameFormat::kBinary
                                                  : FrameFormat::kAuto;
  FrameReader reader(in, format);
  ReceiveSession session(*context, args.value("registry"), args.has("accept-older"));
  Progress progress("receive", "frames", stream_size(in));
  const bool live = stream_size(in) == 0;  // a pipe, a terminal (or an empty file)
  std::string buffer;
  // A frame read adds to failures or to one slot of kinds, never to both. Slots 0, 1 and 2 are
  // printed as FULL, DIFF and HEART in the summary, so their order is tied to the values of the
  // frame kind.
  uint64_t frames = 0, failures = 0, kinds[4] = {0, 0, 0, 0};
  constexpr uint64_t kMaxReported = 10;
  // Counts every failure but prints the first ten only, so a badly damaged input does not flood
  // standard error. With 12 failures, ten are named and the closing line speaks of 2 more.
  const auto fail = [&](const std::string& message) {
    if (++failures <= kMaxReported) report("receive", message);
  };
  // Writes the object, or with --readings its reading; false for an object without one.
  const auto emit = [&](std::string_view result) {
    if (!readings) {
      buffer += result;
      buffer.push_back('\n');
      return true;
    }
    // An error object returns true and writes nothing, so false keeps a single meaning: a decoded
    // frame that holds no reading. append() parses in place, so the result must be followed by at
    // least 64 readable bytes.
    const bool ok = Receiver::is_error(result) || readings->append(result, buffer);
    for (const std::string& n : readings->take_notes()) report("receive", n);
    return ok;
  };

  for (;;) {
    const auto status = reader.next();
    if (status == FrameReader::Status::kEnd) break;
    ++frames;
    const bool base64 = reader.format() == FrameFormat::kBase64;
    FrameResult r;
    std::string where;
    if (status == FrameReader::Status::kError) {
      // An input that cannot be read as a frame still becomes a result with an object, so the
      // output keeps one object for it and the code below treats it like any other failure.
      r = base64 ? session.invalid_base64(reader.problem()) : session.unreadable(reader.problem());
      where = reader.where();
    } else {
      r = session.frame(reader.frame(), base64 ? reader.text() : std::string_view());
      where = "frame " + std::to_string(reader.index());
    }
    // Emitted before the outcome is judged, since a failed frame's error object belongs in the
    // output too.
    const bool written = emit(r.object);
    // Tested before written, so that a failed frame is reported with its own message and not as
    // one without a reading.
    if (r.failed) {
      fail(where + ": " + r.message);
    } else if (!written) {
      fail(where + ": decoded, but holds no reading (no device id, status or timestamp)");
    } else {
      ++kinds[static_cast<int>(r.kind)];
    }
    for (const std::string& w : session.take_warnings()) report("receive", "warning: " + w);
    // A bad Base64 line costs only itself, as the next line starts a new frame. On leaving here
    // the error object is still in the buffer and goes out after the loop.
    if (status == FrameReader::Status::kError && !base64) break;  // lost the frame boundaries
    // Input from a pipe may pause for a long time: what was decoded goes out before waiting.
    if (buffer.size() >= (1u << 20) || (live && !input_waiting(in))) {
      // Reached at 1 MiB of buffered output, or earlier when a live input has nothing waiting. The
      // result is not looked at here: a failed write sets the stream's error flag, which stays set
      // until the ferror() check at the end.
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      std::fflush(out);
      buffer.clear();
      progress.update(frames, reader.bytes_read());
    }
  }
  // Comes before the last take_warnings(), so that warnings raised while finishing are printed as
  // well.
  session.finish();
  for (const std::string& w : session.take_warnings()) report("receive", "warning: " + w);
  progress.finish();
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  bool ok = failures == 0;
  // The flush pushes out what stdio still holds, so a full disk shows up now; ferror() adds
  // failures of the writes made inside the loop.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    report("receive", "writing the objects failed");
    ok = false;
  }
  if (failures > kMaxReported) {
    report("receive", "... and " + format_count(failures - kMaxReported) + " more failures");
  }
  // --quiet drops this summary only; failures, notes and warnings are reported regardless.
  if (!args.has("quiet")) {
    std::fprintf(stderr, "vextil receive: %s frames: FULL %s, DIFF %s, HEART %s; %s failed\n",
                 format_count(frames).c_str(), format_count(kinds[0]).c_str(),
                 format_count(kinds[1]).c_str(), format_count(kinds[2]).c_str(),
                 format_count(failures).c_str());
  }
  if (in != stdin) std::fclose(in);
  if (out != stdout) std::fclose(out);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace vextil
