/*
 * Receives frames as UDP datagrams and writes what they decode to, as result objects or as
 * readings, until a count, an idle time or a stop signal ends the run. Options are checked and the
 * key loaded before the output and the socket are opened. Each datagram passes the sender list,
 * then the tag, then the session, and its text gathers in a buffer that is written between rounds
 * of receiving. The lambdas in receive_udp share the counters, the buffer and the time of the last
 * accepted frame. The counters then decide the summary and the exit code.
 */
#include "udp_receive.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <optional>

#include "allow_list.h"
#include "frame_tag.h"
#include "receive_session.h"
#include "sender.h"
#include "text_format.h"
#include "udp_link.h"

namespace vextil {
namespace {

// volatile std::sig_atomic_t is the type the standard lets a signal handler write while the main
// code reads it.
volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

// Failures beyond this many are counted and summed up in one line at the end.
constexpr uint64_t kMaxReported = 10;
// Searched for in the result of a failed frame to tell a template that was never learned from
// other failures.
constexpr std::string_view kNotLearned = "fusion_receive_apply_failed";

// Seconds as a positive decimal number ("5", "0.5"); nullopt otherwise.
std::optional<double> parse_seconds(const std::string& text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text left over, as in "5s", is refused. !(v > 0) also refuses NaN, which v <= 0 would let
  // through, and the upper bound refuses infinity.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(v > 0) || v > 1e7) {
    return std::nullopt;
  }
  return v;
}

struct Counts {
  uint64_t frames = 0, bytes = 0, failed = 0, not_learned = 0;
  // Indexed by the value of FrameKind: FULL 0, DIFF 1, HEART 2, other 3. The summary prints the
  // first three.
  uint64_t kinds[4] = {0, 0, 0, 0};
  uint64_t not_allowed = 0, bad_tag = 0;
};

std::string summary(const Counts& c) {
  std::string s = "vextil receive: " + format_count(c.frames) + " frames, " +
                  format_bytes(c.bytes) + ": FULL " + format_count(c.kinds[0]) + ", DIFF " +
                  format_count(c.kinds[1]) + ", HEART " + format_count(c.kinds[2]) + "; " +
                  format_count(c.failed) + " failed";
  if (c.not_learned > 0) {
    s += " (" + format_count(c.not_learned) + " for a template never learned)";
  }
  const uint64_t dropped = c.not_allowed + c.bad_tag;
  s += "; " + format_count(dropped) + " datagrams dropped";
  if (dropped > 0) {
    s += " (" + format_count(c.not_allowed) + " from senders not allowed, " +
         format_count(c.bad_tag) + " with a bad tag)";
  }
  return s + "\n";
}

}  // namespace

const char* stray_udp_receive_option(const Args& args) {
  // With several of these options given, the name returned is the first in this order, not the
  // first on the command line.
  for (const char* name : {"count", "idle", "allow", "key-file"}) {
    if (args.has(name)) return name;
  }
  return nullptr;
}

int receive_udp(const Args& args, uint64_t context, ReadingWriter* readings) {
  std::string error;
  const auto count = args.number("count", 0, 1, UINT64_MAX, error);
  // Without the option this holds 0, which means no idle limit, so an empty idle can only mean
  // text that did not parse.
  const std::optional<double> idle =
      args.has("idle") ? parse_seconds(args.value("idle")) : std::optional<double>(0.0);
  if (!count || !idle) {
    report("receive", idle ? error : "--idle takes a number of seconds above 0, as 5 or 0.5");
    return kExitUsage;
  }
  if (!args.positional().empty() || args.has("base64") || args.has("binary")) {
    report("receive", "--udp receives datagrams: it reads no file, --base64 or --binary");
    return kExitUsage;
  }
  AllowList allow;
  for (const std::string& entry : args.values("allow")) {
    if (!allow.add(entry, error)) {
      report("receive", error);
      return kExitUsage;
    }
  }
  std::optional<FrameTag> tag;
  if (args.has("key-file")) {
    tag = FrameTag::load(args.value("key-file"), error);
    if (!tag) {
      report("receive", error);
      return kExitFailure;
    }
  }
  std::FILE* out = open_output(args.value("output"), error);
  if (out == nullptr) {
    report("receive", error);
    return kExitFailure;
  }

  // The handlers only raise a flag. The signals stay blocked except while waiting for a
  // datagram, so that one arriving just before the wait still ends it at once.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t stop_signals, while_waiting;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &while_waiting);
  // The saved mask may already block these two if the process was started that way, so they are
  // taken out explicitly; otherwise the wait could not be interrupted.
  sigdelset(&while_waiting, SIGINT);
  sigdelset(&while_waiting, SIGTERM);

  bool malformed = false;
  const auto listener = UdpListener::open(args.value("udp"), error, &malformed);
  if (!listener) {
    report("receive", error);
    // A listening address that cannot be parsed is a usage error; failing to open a well-formed
    // one is a run-time failure.
    return malformed ? kExitUsage : kExitFailure;
  }
  const bool quiet = args.has("quiet");
  if (!quiet) report("receive", "listening on " + listener->addresses());
  if (!listener->loopback_only() && allow.empty() && !tag) {
    report("receive", "warning: anyone who can reach " + listener->addresses() +
                          " can teach this receiver templates and readings; limit the senders with "
                          "--allow and sign the frames with --key-file");
  }
  std::fflush(stderr);

  ReceiveSession session(context, args.value("registry"), args.has("accept-older"));
  Counts c;
  std::string buffer, datagram;
  SocketAddress from;
  using Clock = std::chrono::steady_clock;
  // Starts at the launch, so --idle also ends a run in which no datagram comes at all.
  Clock::time_point last_frame = Clock::now();
  bool output_ok = true;

  const auto flush = [&]() {
    if (buffer.empty()) return;
    // The write stands before "&& output_ok" so that it is still tried after an earlier failure,
    // while one failure keeps output_ok false for good. The buffer is emptied either way and
    // cannot grow without bound on a broken output.
    output_ok = std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size() && output_ok;
    output_ok = std::fflush(out) == 0 && output_ok;
    buffer.clear();
  };
  const auto fail = [&](const std::string& message) {
    if (++c.failed <= kMaxReported) report("receive", message);
  };
  // One datagram; true when the frame count is reached.
  const auto take = [&]() {
    // A drop here or at the tag returns before last_frame and the frame count change, so unwanted
    // traffic neither keeps an idle run alive nor uses up --count.
    if (!allow.permits(from)) {
      if (c.not_allowed++ == 0) {
        report("receive", "dropped a datagram from " + address_text(from) +
                              ", a sender not allowed (further drops are only counted)");
      }
      return false;
    }
    std::string_view frame = datagram;
    if (tag) {
      const auto opened = tag->open(datagram);
      if (!opened) {
        if (c.bad_tag++ == 0) {
          report("receive", "dropped a datagram from " + address_text(from) +
                                " whose tag does not verify: another key, no key, or altered "
                                "(further drops are only counted)");
        }
        return false;
      }
      frame = *opened;
    }
    // From here on the datagram counts, even if the session then fails to decode it.
    last_frame = Clock::now();
    ++c.frames;
    c.bytes += frame.size();
    // The session refuses a datagram older than the last one applied for its template.
    const FrameResult r = session.frame(frame);
    const std::string_view result = r.object;
    const std::string where = "frame " + std::to_string(c.frames) + " from " + address_text(from);
    for (const std::string& w : session.take_warnings()) report("receive", "warning: " + w);
    if (r.failed) {
      if (result.find(kNotLearned) != std::string_view::npos) {
        ++c.not_learned;
        fail(where + ": " + std::string(kNotLearned) +
             ": a DIFF or HEART frame of a template this receiver never learned (its FULL frame "
             "was lost, or sent before the receiver started)");
      } else {
        fail(where + ": " + r.message);
      }
      // Without a reading writer the failed result still becomes an output line; with one, the
      // failure shows only in the messages and counts.
      if (readings == nullptr) {
        buffer += result;
        buffer.push_back('\n');
      }
    } else if (readings == nullptr) {
      buffer += result;
      buffer.push_back('\n');
      ++c.kinds[static_cast<int>(r.kind)];
    } else {
      // A frame that decodes but yields no reading adds to failed and not to its kind.
      if (readings->append(result, buffer)) {
        ++c.kinds[static_cast<int>(r.kind)];
      } else {
        fail(where + ": decoded, but holds no reading (no device id, status or timestamp)");
      }
      for (const std::string& n : readings->take_notes()) report("receive", n);
    }
    // Writes early at 1 MiB, so that a round of large results does not pile up in memory.
    if (buffer.size() >= (1u << 20)) flush();
    return *count > 0 && c.frames >= *count;
  };

  bool done = false;
  // Each pass takes what is waiting, writes it out, and only then looks at the stop flag and the
  // idle time before it sleeps.
  while (!done) {
    // A bounded round, so that a steady stream still gets its output written and its stop.
    for (int n = 0; !done && n < 4096 && listener->receive(datagram, from); ++n) done = take();
    flush();
    if (done) break;
    // The flag is normally raised inside wait(), so a full round has already run by the time it is
    // seen here. The further drain is capped at 65536 datagrams, or a steady stream could put off
    // the end forever.
    if (g_stop != 0) {
      // Take what is already waiting, then stop.
      for (uint64_t n = 0; !done && n < (1u << 16) && listener->receive(datagram, from); ++n) {
        done = take();
      }
      break;
    }
    int timeout_ms = -1;
    if (*idle > 0) {
      const double left =
          *idle - std::chrono::duration<double>(Clock::now() - last_frame).count();  // seconds
      if (left <= 0) break;
      // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the time is over.
      // The cap of an hour keeps the product within int: 1e7 seconds would be 1e10 ms. A longer
      // idle time simply takes several waits.
      timeout_ms = static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000));
    }
    listener->wait(timeout_ms, &while_waiting);
  }
  // Writes what the drain after a stop signal left in the buffer; otherwise it is already empty.
  flush();
  // Comes before the last take_warnings(), so that warnings raised while finishing are still
  // reported.
  session.finish();
  for (const std::string& w : session.take_warnings()) report("receive", "warning: " + w);

  if (c.failed > kMaxReported) {
    report("receive", "... and " + format_count(c.failed - kMaxReported) + " more failures");
  }
  if (!output_ok) report("receive", "writing the output failed");
  if (!quiet) std::fputs(summary(c).c_str(), stderr);
  if (out != stdout) std::fclose(out);
  // One failed frame or dropped datagram is enough for a failure exit, even when everything else
  // was written.
  return output_ok && c.failed == 0 && c.not_allowed + c.bad_tag == 0 ? kExitOk : kExitFailure;
}

}  // namespace vextil
