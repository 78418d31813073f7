#include "udp_receive.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <optional>
#include <unordered_map>

#include "allow_list.h"
#include "carriage.h"
#include "frame_tag.h"
#include "receive_session.h"
#include "registry_dir.h"
#include "quorvantelix_vextil.h"
#include "sender.h"
#include "template_chains.h"
#include "text_format.h"
#include "udp_link.h"

namespace vextil {
namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

constexpr uint64_t kMaxReported = 10;
constexpr std::string_view kOutOfStep = "template_out_of_step";
constexpr std::string_view kLate = "late_frame";
constexpr std::string_view kNotLearned = "fusion_receive_apply_failed";

struct Counts {
  uint64_t frames = 0, bytes = 0, failed = 0, not_learned = 0;
  uint64_t kinds[4] = {0, 0, 0, 0};
  uint64_t not_allowed = 0, bad_tag = 0, no_carriage = 0;
  uint64_t out_of_step = 0, late = 0, repeated = 0, refresh_sent = 0;
};

// One sender, known by its address without the port (which changes when it restarts): its own
// templates (a context of the library and, with a registry, a directory of its own) and chains.
struct Peer {
  uint64_t number;
  std::unique_ptr<ReceiveSession> session;
};

// The directory name of a sender's registry: its address, with ":" as "-" for IPv6.
std::string peer_directory(std::string address) {
  for (char& c : address) c = c == ':' ? '-' : c;
  return address;
}

// The address of a sender without its port.
std::string host_of(const SocketAddress& from) {
  const std::string text = address_text(from);
  std::string host = text.substr(0, text.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

std::string summary(const Counts& c) {
  std::string s = "vextil receive: " + format_count(c.frames) + " frames, " +
                  format_bytes(c.bytes) + ": FULL " + format_count(c.kinds[0]) + ", DIFF " +
                  format_count(c.kinds[1]) + ", HEART " + format_count(c.kinds[2]);
  s += "; " + format_count(c.out_of_step + c.late) + " withheld";
  if (c.out_of_step + c.late + c.refresh_sent > 0) {
    s += " (" + format_count(c.out_of_step) + " out of step, " + format_count(c.late) + " late; " +
         format_count(c.refresh_sent) + " refresh requests sent)";
  }
  if (c.repeated > 0) s += ", " + format_count(c.repeated) + " repeated (ignored)";
  s += "; " + format_count(c.failed) + " failed";
  if (c.not_learned > 0) {
    s += " (" + format_count(c.not_learned) + " for a template never learned)";
  }
  const uint64_t dropped = c.not_allowed + c.bad_tag + c.no_carriage;
  s += "; " + format_count(dropped) + " datagrams dropped";
  if (dropped > 0) {
    s += " (" + format_count(c.not_allowed) + " from senders not allowed, " +
         format_count(c.bad_tag) + " with a bad tag";
    if (c.no_carriage > 0) s += ", " + format_count(c.no_carriage) + " too short";
    s += ")";
  }
  return s + "\n";
}

}  // namespace

const char* stray_udp_receive_option(const Args& args) {
  for (const char* name : {"count", "idle", "allow", "key-file"}) {
    if (args.has(name)) return name;
  }
  return nullptr;
}

int receive_udp(const Args& args, uint64_t context, ReadingWriter* readings) {
  std::string error;
  const auto count = args.number("count", 0, 1, UINT64_MAX, error);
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
  sigdelset(&while_waiting, SIGINT);
  sigdelset(&while_waiting, SIGTERM);

  bool malformed = false;
  const auto listener = UdpListener::open(args.value("udp"), error, &malformed);
  if (!listener) {
    report("receive", error);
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

  const std::string registry = args.value("registry");
  const bool accept_older = args.has("accept-older");
  std::unordered_map<std::string, Peer> peers;
  link::TemplateChains chains;
  link::RefreshLimiter limiter(std::chrono::milliseconds(200), 2000);
  // The context of the n-th sender: the given one for the first, then the ones above it.
  const auto peer_of = [&](const SocketAddress& from) -> Peer& {
    const std::string host = host_of(from);
    auto it = peers.find(host);
    if (it == peers.end()) {
      const uint64_t n = peers.size();
      std::string root_error;  // a sender's directory is created here, never through a link
      const std::string root =
          registry.empty() ? registry
                           : sender_registry_root(registry, peer_directory(host), root_error);
      if (!root_error.empty()) report("receive", "warning: " + root_error);
      it = peers.emplace(host, Peer{n, std::make_unique<ReceiveSession>(context + n, root,
                                                                         accept_older)})
               .first;
    }
    return it->second;
  };
  const auto finish_peers = [&]() {
    for (auto& [host, peer] : peers) {
      peer.session->finish();
      for (const std::string& w : peer.session->take_warnings()) report("receive", "warning: " + w);
    }
  };
  Counts c;
  std::string buffer, datagram;
  SocketAddress from;
  size_t socket = 0;
  const auto ask_refresh = [&](const link::FrameFacts& f) {
    if (!limiter.allow(f.sender, f.aid, f.tid, std::chrono::steady_clock::now())) return;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::string request =
        link::encode_refresh({f.aid, f.tid, static_cast<uint64_t>(micros.count())});
    if (tag) {
      std::string sealed;
      tag->seal(request, sealed);
      request.swap(sealed);
    }
    if (listener->send_to(socket, from, request)) ++c.refresh_sent;
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_frame = Clock::now();
  bool output_ok = true;

  const auto flush = [&]() {
    if (buffer.empty()) return;
    output_ok = std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size() && output_ok;
    output_ok = std::fflush(out) == 0 && output_ok;
    buffer.clear();
  };
  const auto fail = [&](const std::string& message) {
    if (++c.failed <= kMaxReported) report("receive", message);
  };
  // One datagram; true when the frame count is reached.
  const auto take = [&]() {
    if (!allow.permits(from)) {
      if (c.not_allowed++ == 0) {
        report("receive", "dropped a datagram from " + address_text(from) +
                              ", a sender not allowed (further drops are only counted)");
      }
      return false;
    }
    std::string_view carried = datagram;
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
      carried = *opened;
    }
    const auto split = link::split_datagram(carried);
    if (!split) {
      ++c.no_carriage;
      return false;
    }
    const std::string_view frame = split->frame;
    last_frame = Clock::now();
    ++c.frames;
    c.bytes += frame.size();
    Peer& peer = peer_of(from);
    ReceiveSession& session = *peer.session;
    const std::string where = "frame " + std::to_string(c.frames) + " from " + address_text(from);

    // The link's checks come first: a frame whose readings could be wrong never reaches the
    // library, and the session then refuses one older than the last applied for its template.
    uint64_t header[9] = {};
    const bool data_frame =
        qv_parse_header_min(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), header,
                            9) == 1 &&
        header[8] == 1 && qv_cmd_is_data(static_cast<uint8_t>(header[0])) == 1;
    const link::FrameFacts facts{peer.number, static_cast<uint32_t>(header[5]),
                                 static_cast<uint8_t>(header[6]), header[1] == 63, header[7],
                                 split->sequence};
    FrameResult r;
    bool withheld = false;
    if (data_frame) {
      std::string why;
      const std::string which =
          "agent " + std::to_string(facts.aid) + ", template " + std::to_string(facts.tid) + ": ";
      switch (chains.admit(facts, &why)) {
        case link::Verdict::kRepeat:
          ++c.repeated;
          return *count > 0 && c.frames >= *count;
        case link::Verdict::kLate:
          ++c.late;
          withheld = true;
          r = session.refuse(frame, kLate, which + why + ", so it was not applied");
          break;
        case link::Verdict::kOutOfStep:
          ++c.out_of_step;
          withheld = true;
          r = session.refuse(frame, kOutOfStep,
                             which + why + "; its readings are withheld until its next FULL frame");
          ask_refresh(facts);
          break;
        case link::Verdict::kApply:
          r = session.frame(frame);
          if (r.applied) {
            chains.applied(facts);
          } else {
            chains.failed(facts);
            ask_refresh(facts);
          }
          break;
      }
    } else {
      r = session.frame(frame);
    }
    const std::string_view result = r.object;
    for (const std::string& w : session.take_warnings()) report("receive", "warning: " + w);
    if (withheld) {
      if (c.out_of_step + c.late <= kMaxReported) report("receive", where + ": " + r.message);
      if (readings == nullptr) {
        buffer += result;
        buffer.push_back('\n');
      }
    } else if (r.failed) {
      if (result.find(kNotLearned) != std::string_view::npos) {
        ++c.not_learned;
        fail(where + ": " + std::string(kNotLearned) +
             ": a DIFF or HEART frame of a template this receiver never learned (its FULL frame "
             "was lost, or sent before the receiver started)");
      } else {
        fail(where + ": " + r.message);
      }
      if (readings == nullptr) {
        buffer += result;
        buffer.push_back('\n');
      }
    } else if (readings == nullptr) {
      buffer += result;
      buffer.push_back('\n');
      ++c.kinds[static_cast<int>(r.kind)];
    } else {
      if (readings->append(result, buffer)) {
        ++c.kinds[static_cast<int>(r.kind)];
      } else {
        fail(where + ": decoded, but holds no reading (no device id, status or timestamp)");
      }
      for (const std::string& n : readings->take_notes()) report("receive", n);
    }
    if (buffer.size() >= (1u << 20)) flush();
    return *count > 0 && c.frames >= *count;
  };

  bool done = false;
  while (!done) {
    // A bounded round, so that a steady stream still gets its output written and its stop.
    for (int n = 0; !done && n < 4096 && g_stop == 0 && listener->receive(datagram, from, &socket);
         ++n) {
      done = take();
    }
    flush();
    if (done) break;
    // A stop signal ends the run after the round in hand.
    if (g_stop != 0) break;
    int timeout_ms = -1;
    if (*idle > 0) {
      const double left =
          *idle - std::chrono::duration<double>(Clock::now() - last_frame).count();  // seconds
      if (left <= 0) break;
      timeout_ms = static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000));
    }
    listener->wait(timeout_ms, &while_waiting);
  }
  flush();
  finish_peers();

  if (c.out_of_step + c.late > kMaxReported) {
    report("receive", "... and " + format_count(c.out_of_step + c.late - kMaxReported) +
                          " more frames withheld");
  }
  if (c.failed > kMaxReported) {
    report("receive", "... and " + format_count(c.failed - kMaxReported) + " more failures");
  }
  if (!output_ok) report("receive", "writing the output failed");
  if (!quiet) std::fputs(summary(c).c_str(), stderr);
  if (out != stdout) std::fclose(out);
  const bool all_applied = c.failed + c.out_of_step + c.late == 0;
  const bool none_dropped = c.not_allowed + c.bad_tag + c.no_carriage == 0;
  return output_ok && all_applied && none_dropped ? kExitOk : kExitFailure;
}

}  // namespace vextil
