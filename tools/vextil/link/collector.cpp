/*
 * Turns datagrams into lines of output. Each datagram is filtered by sender address and tag, split
 * into frame and sequence number, and given to the session of its sending host. A data frame is
 * first judged by the template chains, which decide whether the session applies it, refuses it or
 * never sees it; other frames go straight to the session. Results gather in buffer_ and reach the
 * shared output only through flush, so flush must follow each batch. finish comes last, because it
 * ends the sessions.
 */
#include "collector.h"

#include <netinet/in.h>

#include <cstring>

#include "carriage.h"
#include "cli.h"
#include "quorvantelix_vextil.h"
#include "registry_dir.h"
#include "sender.h"
#include "text_format.h"

namespace vextil {
namespace {

constexpr std::string_view kNotLearned = "fusion_receive_apply_failed";
constexpr std::string_view kOutOfStep = "template_out_of_step";
constexpr std::string_view kLate = "late_frame";

// Slots of qv_parse_header_min.
enum : size_t { kCommand, kPlainCommand, kSourceAid = 5, kTid, kTimestamp, kTrailerOk, kSlots };

// The address of a sender without its port, as text.
std::string host_of(const SocketAddress& from) {
  const std::string text = address_text(from);
  std::string host = text.substr(0, text.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// The directory name of a sender's registry: its address, with ":" as "-" for IPv6.
std::string peer_directory(std::string address) {
  for (char& c : address) c = c == ':' ? '-' : c;
  return address;
}

}  // namespace

// Without a key, take reads the last 2 bytes of a tag as the sequence number and leaves the rest
// of the tag on the frame, whose trailer then cannot match. This repeats the split with 16 bytes
// less and sees whether the trailer now checks out. It only chooses the wording of a message; the
// frame stays failed.
bool Collector::signed_by_sender(std::string_view datagram) const {
  if (shared_.tag != nullptr || datagram.size() <= FrameTag::kSize) return false;
  const auto split = link::split_datagram(datagram.substr(0, datagram.size() - FrameTag::kSize));
  // kSlots is 9: the enum jumps from 1 to 5, and slots 2 to 4 have room here but are not read.
  uint64_t header[kSlots] = {};
  return split &&
         qv_parse_header_min(reinterpret_cast<const uint8_t*>(split->frame.data()),
                             split->frame.size(), header, kSlots) == 1 &&
         header[kTrailerOk] == 1;
}

// Adds up the counts of several workers; seconds is not added and keeps the value of the left
// side.
CollectorCounts& CollectorCounts::operator+=(const CollectorCounts& o) {
  frames += o.frames;
  bytes += o.bytes;
  failed += o.failed;
  not_learned += o.not_learned;
  for (int i = 0; i < 4; ++i) kinds[i] += o.kinds[i];
  not_allowed += o.not_allowed;
  bad_tag += o.bad_tag;
  no_carriage += o.no_carriage;
  kernel += o.kernel;
  senders_over += o.senders_over;
  out_of_step += o.out_of_step;
  late += o.late;
  repeated += o.repeated;
  refresh_sent += o.refresh_sent;
  return *this;
}

std::string collector_summary(const CollectorCounts& c, std::string_view lead) {
  std::string s = std::string(lead) + format_count(c.frames) + " frames, " +
                  format_bytes(c.bytes) + ": FULL " + format_count(c.kinds[0]) + ", DIFF " +
                  format_count(c.kinds[1]) + ", HEART " + format_count(c.kinds[2]);
  s += "; " + format_count(c.withheld()) + " withheld";
  // Refresh requests also follow frames that failed to apply, so this part can appear with nothing
  // withheld.
  if (c.withheld() + c.refresh_sent > 0) {
    s += " (" + format_count(c.out_of_step) + " out of step, " + format_count(c.late) + " late; " +
         format_count(c.refresh_sent) + " refresh requests sent)";
  }
  if (c.repeated > 0) s += ", " + format_count(c.repeated) + " repeated (ignored)";
  s += "; " + format_count(c.failed) + " failed";
  if (c.not_learned > 0) {
    s += " (" + format_count(c.not_learned) + " for a template never learned)";
  }
  s += "; " + format_count(c.dropped()) + " datagrams dropped";
  if (c.dropped() > 0) {
    s += " (" + format_count(c.not_allowed) + " from senders not allowed, " +
         format_count(c.bad_tag) + " with a bad tag";
    if (c.no_carriage > 0) s += ", " + format_count(c.no_carriage) + " too short";
    if (c.kernel > 0) {
      s += ", " + format_count(c.kernel) + " lost by the system while the collector was behind";
    }
    if (c.senders_over > 0) {
      s += ", " + format_count(c.senders_over) + " from senders beyond --max-senders";
    }
    s += ")";
  }
  // Also keeps the division below from a zero span. For example, 500 frames in 2.5 s give 200
  // frames/s.
  if (c.seconds > 0) {
    char rate[96];
    std::snprintf(rate, sizeof rate, " in %.2f s (%s frames/s)", c.seconds,
                  format_count(static_cast<uint64_t>(static_cast<double>(c.frames) / c.seconds))
                      .c_str());
    s += rate;
  }
  return s + "\n";
}

size_t Collector::HostKeyHash::operator()(const HostKey& k) const {
  uint64_t a = 0, b = 0;
  // Copied rather than cast, since a byte array need not be aligned for a uint64_t. The
  // multiplication keeps two equal halves from cancelling out in the XOR.
  std::memcpy(&a, k.bytes, 8);
  std::memcpy(&b, k.bytes + 8, 8);
  return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

// The port is left out of the key, so a sender that comes back from another port finds its session
// and templates again.
Collector::HostKey Collector::host_key(const SocketAddress& from) {
  HostKey k;
  const SocketAddress a = from.unmapped();
  if (a.family() == AF_INET) {
    std::memcpy(k.bytes, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, 4);
  } else {
    std::memcpy(k.bytes, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, 16);
    k.bytes[15] ^= 1;  // never equal to an IPv4 key
  }
  return k;
}

Collector::Collector(CollectorShared& shared, UdpListener& listener,
                     std::unique_ptr<ReadingWriter> readings)
    : shared_(shared), listener_(listener), readings_(std::move(readings)) {}

Collector::Peer* Collector::peer_of(const SocketAddress& from) {
  const HostKey key = host_key(from);
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    // The n-th sender of the run takes the n-th context from the first.
    const uint64_t n = shared_.senders.fetch_add(1);
    // The counter is shared by all workers, so the number is taken first and given back when it is
    // too high. With max_senders at 2000, numbers 0 to 1999 are kept; a refused sender leaves the
    // counter at 2000 and is tried again with its next datagram.
    if (n >= shared_.max_senders) {
      shared_.senders.fetch_sub(1);
      return nullptr;
    }
    std::string root_error;  // a sender's directory is created here, never through a link
    const std::string root =
        shared_.registry.empty()
            ? shared_.registry
            : sender_registry_root(shared_.registry, peer_directory(host_of(from)), root_error);
    // An error here is only a warning: the sender still gets a session, with the root that came
    // back.
    if (!root_error.empty()) report("receive", "warning: " + root_error);
    auto session = std::make_unique<ReceiveSession>(shared_.context + n, root, shared_.accept_older,
                                                    shared_.save_every);
    // The session exists before the map entry does, so an entry never holds a null one. Rehashing
    // an unordered_map does not move its elements, so the pointer returned stays valid as other
    // senders arrive.
    it = peers_.emplace(key, Peer{n, std::move(session)}).first;
  }
  return &it->second;
}

void Collector::ask_refresh(const link::FrameFacts& f, const UdpListener::Received& d) {
  // A request over the limit is dropped, not queued; a later frame that is out of step or fails
  // asks again.
  if (!limiter_.allow(f.sender, f.aid, f.tid, Clock::now())) return;
  // The nonce comes from the wall clock, which goes on across restarts of the collector; the
  // limiter above measures intervals on the steady clock instead.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string request = link::encode_refresh({f.aid, f.tid, static_cast<uint64_t>(micros.count())});
  // The sealed request is built in a second string, because seal overwrites its output while it
  // still needs the frame. A tagged request is 15 + 16 = 31 bytes.
  if (shared_.tag != nullptr) {
    shared_.tag->seal(request, sealed_);
    request.swap(sealed_);
  }
  if (listener_.send_to(d.socket, d.from, request)) ++counts_.refresh_sent;
}

// fetch_add returns the value before the addition, so across all workers just the ten callers that
// see 0 to 9 report, and only they pay for building the text.
template <typename Message>
void Collector::report_frame(std::atomic<uint64_t>& reported, const Message& message) {
  if (reported.fetch_add(1) < CollectorShared::kMaxReported) report("receive", message());
}

void Collector::emit(std::string_view object) {
  buffer_ += object;
  buffer_.push_back('\n');
}

// The order of the checks matters: a peer, with its session and directory, is made only once the
// address, the tag and the length have passed, so a datagram dropped earlier uses up no sender
// number.
void Collector::take(const UdpListener::Received& d) {
  const SocketAddress& from = d.from;
  if (shared_.allow != nullptr && !shared_.allow->permits(from)) {
    // The counts belong to one worker, so each worker reports its own first drop of this kind.
    if (counts_.not_allowed++ == 0) {
      report("receive", "dropped a datagram from " + address_text(from) +
                            ", a sender not allowed (further drops are only counted)");
    }
    return;
  }
  // From here to the frame itself these are views into d.bytes, not copies, so the bytes of d must
  // stay in place until take returns.
  std::string_view carried = d.bytes;
  if (shared_.tag != nullptr) {
    const auto opened = shared_.tag->open(d.bytes);
    if (!opened) {
      if (counts_.bad_tag++ == 0) {
        report("receive", "dropped a datagram from " + address_text(from) +
                              " whose tag does not verify: another key, no key, or altered "
                              "(further drops are only counted)");
      }
      return;
    }
    carried = *opened;
  }
  const auto split = link::split_datagram(carried);
  if (!split) {
    ++counts_.no_carriage;
    return;
  }
  Peer* const known = peer_of(from);
  if (known == nullptr) {
    if (counts_.senders_over++ == 0) {
      report("receive", "dropped a datagram from " + address_text(from) + ": the collector keeps " +
                            std::to_string(shared_.max_senders) +
                            " senders apart already (--max-senders; further drops are only "
                            "counted)");
    }
    return;
  }
  Peer& peer = *known;
  const std::string_view frame = split->frame;
  last_frame_ = Clock::now();
  // Dropped datagrams have returned above and move neither time, so a rate made from them covers
  // frames only.
  if (!first_) first_ = last_frame_;
  ++counts_.frames;
  counts_.bytes += frame.size();
  ReceiveSession& session = *peer.session;
  // The number in messages counts this worker's frames, repeats included, and not those of the
  // whole run.
  const uint64_t number = counts_.frames;
  const auto where = [&]() {
    return "frame " + std::to_string(number) + " from " + address_text(from);
  };

  // The link's checks come first: a frame whose readings could be wrong never reaches the
  // library, and the session then refuses one older than the last applied for its template.
  uint64_t header[kSlots] = {};
  // Only a frame with a matching trailer may touch the chains; otherwise a damaged aid, tid or
  // sequence number could upset the state of a healthy template.
  const bool data_frame =
      qv_parse_header_min(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), header,
                          kSlots) == 1 &&
      header[kTrailerOk] == 1 && qv_cmd_is_data(static_cast<uint8_t>(header[kCommand])) == 1;
  const link::FrameFacts facts{peer.number, static_cast<uint32_t>(header[kSourceAid]),
                               static_cast<uint8_t>(header[kTid]), header[kPlainCommand] == 63,
                               header[kTimestamp], split->sequence};
  FrameResult r;
  bool withheld = false;
  if (data_frame) {
    // The words of a withheld frame are made only while such frames are still reported: a
    // collector behind its senders withholds many, and must not spend its time on text.
    const bool told = shared_.reported_withheld.load(std::memory_order_relaxed) <
                      CollectorShared::kMaxReported;
    std::string why;
    // Holds why by reference and must be called after admit has filled it.
    const auto which = [&](const char* rest) {
      if (!told) return std::string();
      return "agent " + std::to_string(facts.aid) + ", template " + std::to_string(facts.tid) +
             ": " + why + rest;
    };
    switch (chains_.admit(facts, told ? &why : nullptr)) {
      case link::Verdict::kRepeat:
        // A repeat ends here: it leaves no output, no message and no trace in the session, but it
        // has been counted in frames.
        ++counts_.repeated;
        return;
      case link::Verdict::kLate:
        ++counts_.late;
        withheld = true;
        r = session.refuse(frame, kLate, which(", so it was not applied"));
        break;
      case link::Verdict::kOutOfStep:
        ++counts_.out_of_step;
        withheld = true;
        r = session.refuse(frame, kOutOfStep,
                           which("; its readings are withheld until its next FULL frame"));
        ask_refresh(facts, d);
        break;
      case link::Verdict::kApply:
        // known is asked before applied or failed below can change what the chains hold for this
        // template.
        r = session.frame(frame, {}, /*ordered=*/chains_.known(facts));
        // An admitted frame can still fail in the session, so the chains are told the real
        // outcome, and a failure asks the sender for a FULL frame.
        if (r.applied) {
          chains_.applied(facts);
        } else {
          chains_.failed(facts);
          ask_refresh(facts, d);
        }
        break;
    }
  } else {
    r = session.frame(frame);
  }
  const std::string_view result = r.object;
  // Taken after each frame that reached the session, whatever became of it, so warnings appear
  // close to their cause.
  for (const std::string& w : session.take_warnings()) report("receive", "warning: " + w);
  // Tested before r.failed, so a refused frame is counted as withheld and not as failed too.
  if (withheld) {
    report_frame(shared_.reported_withheld, [&] { return where() + ": " + r.message; });
    // When readings are written, withheld and failed frames show up only in counts and messages;
    // the output then holds nothing but readings.
    if (!readings_) emit(result);
  } else if (r.failed) {
    ++counts_.failed;
    // The reason is recognised by its name in the text of the result object, so kNotLearned must
    // match that text exactly.
    if (result.find(kNotLearned) != std::string_view::npos) {
      ++counts_.not_learned;
      report_frame(shared_.reported_failed, [&] {
        return where() + ": " + std::string(kNotLearned) +
               ": a DIFF or HEART frame of a template this receiver never learned (its FULL "
               "frame was lost, or sent before the receiver started)";
      });
    } else if (signed_by_sender(d.bytes)) {
      report_frame(shared_.reported_failed, [&] {
        return where() + ": CRC16 mismatch: the sender seems to sign its datagrams: give "
                         "--key-file (the frame checks out without the 16 bytes of a tag)";
      });
    } else {
      report_frame(shared_.reported_failed, [&] { return where() + ": " + r.message; });
    }
    if (!readings_) emit(result);
  } else if (!readings_) {
    emit(result);
    ++counts_.kinds[static_cast<int>(r.kind)];
  } else {
    if (readings_->append(result, buffer_)) {
      ++counts_.kinds[static_cast<int>(r.kind)];
    } else {
      // The session did not fail this frame and its template has moved on, but no reading came of
      // it; it counts as failed and not under its kind.
      ++counts_.failed;
      report_frame(shared_.reported_failed, [&] {
        return where() + ": decoded, but holds no reading (no device id, status or timestamp)";
      });
    }
    for (const std::string& n : readings_->take_notes()) report("receive", n);
  }
  // Bounds the buffer within a long batch at 1 MiB plus what the last frame added.
  if (buffer_.size() >= (1u << 20)) flush();
}

void Collector::flush() {
  if (buffer_.empty()) return;
  // Held over both write and flush, so the lines of two workers do not mix within a buffer.
  const std::lock_guard<std::mutex> lock(shared_.out_lock);
  bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), shared_.out) == buffer_.size();
  // fflush stands before ok so that it runs even after a short write. output_ok then stays false
  // once one write has failed.
  ok = std::fflush(shared_.out) == 0 && ok;
  shared_.output_ok = shared_.output_ok && ok;
  buffer_.clear();
}

// Reports nothing itself; session warnings are collected after a frame and in finish.
void Collector::tick() {
  for (auto& [key, peer] : peers_) peer.session->tick();
}

void Collector::finish() {
  flush();
  for (auto& [key, peer] : peers_) {
    peer.session->finish();
    // No later frame will collect what the last save has to say, so it is taken here.
    for (const std::string& w : peer.session->take_warnings()) report("receive", "warning: " + w);
  }
}

}  // namespace vextil
