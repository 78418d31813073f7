// vextil receive: frames in, one JSON object per frame out, through the JSON receiving call.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "compressor_config.h"
#include "frame_stream.h"
#include "progress.h"
#include "reading_writer.h"
#include "receiver.h"
#include "sender.h"
#include "text_format.h"
#include "udp_receive.h"

namespace vextil {
namespace {

constexpr const char* kHelp = R"(usage: vextil receive [options] [FRAMES]

Reads frames from FRAMES (standard input when it is absent or "-") and writes one JSON object
per frame and line: the readings ("id", "s", "t_raw", "s1_id", "s1_s", "s1_u", "s1_v", ...,
"geohash", "url", "msg") with the frame's header under "__packet_meta__", or an error object.
The input is length-prefixed binary or one Base64 frame per line; the first byte tells which.

A receiver learns each template from its FULL frame: give it the frames of a sender in the
order they were sent, and keep --registry across runs when the sender does.

options:
  -o, --output FILE   write the objects to FILE (default: standard output)
  --base64            the input is Base64 lines (do not guess)
  --binary            the input is length-prefixed binary (do not guess)
  --context ID        registry context id (default 1)
  --registry DIR      keep the learned templates in registry files under DIR
  --readings          write readings in the JSON Lines form vextil send reads, with statuses
                      and units mapped back to their names; frames that give no reading are
                      left out (standard error names them)
  --config FILE       with --readings: the sender's compressor configuration (default: the
                      built-in one). A code that several names share, or that no name has,
                      is written as it came, with a note on standard error
  -q, --quiet         no summary on standard error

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
  The summary gives the frames by kind, the frames whose template was never learned (a FULL
  frame lost on the way: have the sender use --full-every N) and the datagrams dropped.

exit status: 0 every frame decoded, 1 a frame could not be read or decoded (its object says
why, and so does standard error) or a datagram was dropped, 2 bad options.
)";

// What an error object means, for the message on stderr.
std::string explain(std::string_view result) {
  struct Known {
    std::string_view text, meaning;
  };
  static constexpr Known kKnown[] = {
      {"fusion_receive_apply_failed",
       "a DIFF or HEART frame for a template this receiver has not learned (it missed the FULL "
       "frame, or the sender keeps a registry this receiver does not)"},
      {"CRC16 mismatch", "the frame is damaged: its CRC-16 trailer does not match"},
      {"unknown_command", "not a data frame (FULL 63, HEART 127 or DIFF 170)"},
      {"Packet too short", "the frame is too short to be one"},
      {"Incomplete Binary Header", "the frame ends inside its header"},
      {"invalid_packet_b64", "not valid Base64"},
      {"invalid_json", "the request was refused"},
  };
  for (const Known& k : kKnown) {
    if (result.find(k.text) != std::string_view::npos) {
      return std::string(k.text) + ": " + std::string(k.meaning);
    }
  }
  return std::string(result);
}

}  // namespace

int receive_command(int argc, char** argv) {
  Args args;
  std::string error;
  if (!args.parse(argc, argv,
                  {{"output", 'o', true},
                   {"base64", 0, false},
                   {"binary", 0, false},
                   {"context", 0, true},
                   {"registry", 0, true},
                   {"readings", 0, false},
                   {"config", 0, true},
                   {"udp", 0, true},
                   {"count", 0, true},
                   {"idle", 0, true},
                   {"allow", 0, true},
                   {"key-file", 0, true},
                   {"quiet", 'q', false}},
                  error)) {
    report("receive", error + " (see vextil receive --help)");
    return kExitUsage;
  }
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  const auto context = args.number("context", 1, 0, UINT64_MAX, error);
  if (!context) {
    report("receive", error);
    return kExitUsage;
  }
  if (args.has("base64") && args.has("binary")) {
    report("receive", "give --base64 or --binary, not both");
    return kExitUsage;
  }
  std::unique_ptr<ReadingWriter> readings;
  if (args.has("config") && !args.has("readings")) {
    report("receive", "--config goes with --readings");
    return kExitUsage;
  }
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
    if (!(readings = ReadingWriter::create(config, error))) {
      report("receive", error);
      return kExitFailure;
    }
  }
  if (args.has("udp")) return receive_udp(args, *context, readings.get());
  if (const char* stray = stray_udp_receive_option(args)) {
    report("receive", "--" + std::string(stray) + " goes with --udp");
    return kExitUsage;
  }
  std::string in_name;
  std::FILE* in = open_input(args.positional(), in_name, error);
  std::FILE* out = in != nullptr ? open_output(args.value("output"), error) : nullptr;
  if (in == nullptr || out == nullptr) {
    report("receive", error);
    return kExitFailure;
  }

  const FrameFormat format = args.has("base64")   ? FrameFormat::kBase64
                             : args.has("binary") ? FrameFormat::kBinary
                                                  : FrameFormat::kAuto;
  FrameReader reader(in, format);
  Receiver receiver(*context, args.value("registry"));
  Progress progress("receive", "frames", stream_size(in));
  std::string buffer;
  uint64_t frames = 0, failures = 0, kinds[4] = {0, 0, 0, 0};
  constexpr uint64_t kMaxReported = 10;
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
    const bool ok = Receiver::is_error(result) || readings->append(result, buffer);
    for (const std::string& n : readings->take_notes()) report("receive", n);
    return ok;
  };

  for (;;) {
    const auto status = reader.next();
    if (status == FrameReader::Status::kEnd) break;
    if (status == FrameReader::Status::kError) {
      if (reader.format() == FrameFormat::kBase64) {
        // A damaged line still gets its object, so that lines in and out stay in step.
        emit(receiver.receive_base64(reader.text()));
        ++frames;
        fail(reader.error());
        continue;
      }
      fail(reader.error());  // a binary stream cannot be followed past a damaged length
      break;
    }
    ++frames;
    const std::string_view result = reader.format() == FrameFormat::kBase64
                                        ? receiver.receive_base64(reader.text())
                                        : receiver.receive(reader.frame());
    const bool written = emit(result);
    if (Receiver::is_error(result)) {
      fail("frame " + std::to_string(reader.index()) + ": " + explain(result));
    } else if (!written) {
      fail("frame " + std::to_string(reader.index()) +
           ": decoded, but holds no reading (no device id, status or timestamp)");
    } else {
      ++kinds[static_cast<int>(frame_kind(reader.frame()))];
    }
    if (buffer.size() >= (1u << 20)) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      buffer.clear();
      progress.update(frames, reader.bytes_read());
    }
  }
  progress.finish();
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  bool ok = failures == 0;
  if (std::fflush(out) != 0 || std::ferror(out)) {
    report("receive", "writing the objects failed");
    ok = false;
  }
  if (failures > kMaxReported) {
    report("receive", "... and " + format_count(failures - kMaxReported) + " more failures");
  }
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
