/*
 * Turns each frame into one numbered, optionally sealed datagram and hands it to a UDP socket.
 * send() builds the datagram, applies the test seams and passes it to transmit(), which queues it
 * when no rate is set and otherwise waits for its turn and sends it alone. finish() must follow
 * the last frame, since a datagram may still be held back or queued at that point. The counters
 * kept along the way feed summary(), and take_refresh_requests() reads replies from the same
 * socket.
 */
#include "udp_send.h"

#include <charconv>
#include <thread>

#include "text_format.h"

namespace vextil {
namespace {

// Failures past this count still go into failed_ but are no longer reported one by one.
constexpr uint64_t kMaxReported = 10;

// "1,3-5" -> {1,1}, {3,5}; false for anything else.
bool parse_ranges(std::string_view text, std::vector<std::pair<uint64_t, uint64_t>>& out) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    // Without a dash, substr takes the whole item and b becomes a, so 4 reads as the range 4 to 4.
    const std::string_view a = item.substr(0, dash);
    const std::string_view b = dash == std::string_view::npos ? a : item.substr(dash + 1);
    uint64_t lo = 0, hi = 0;
    const auto ra = std::from_chars(a.data(), a.data() + a.size(), lo);
    const auto rb = std::from_chars(b.data(), b.data() + b.size(), hi);
    // Both numbers must be consumed to their last character, which refuses 3x and 1-2-3 (there b
    // is 2-3 and parsing stops at the dash). 0 is refused because datagrams count from 1, and so
    // is a backward range such as 5-3.
    if (a.empty() || b.empty() || ra.ptr != a.data() + a.size() || rb.ptr != b.data() + b.size() ||
        ra.ec != std::errc() || rb.ec != std::errc() || lo == 0 || hi < lo) {
      return false;
    }
    out.emplace_back(lo, hi);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return !out.empty();
}

// "loss=0.05,dup=0.01,reorder=0.02,seed=7"; false for anything else.
bool parse_impairment(std::string_view text, Impairment& out) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    const char* end = value.data() + value.size();
    if (name == "seed") {
      const auto r = std::from_chars(value.data(), end, out.seed);
      if (r.ec != std::errc() || r.ptr != end) return false;
    } else {
      double p = 0;
      const auto r = std::from_chars(value.data(), end, p);
      // The range test is negated so that NaN, for which both comparisons are false, is refused
      // too.
      if (r.ec != std::errc() || r.ptr != end || !(p >= 0 && p <= 1)) return false;
      if (name == "loss") {
        out.loss = p;
      } else if (name == "dup") {
        out.dup = p;
      } else if (name == "reorder") {
        out.reorder = p;
      } else if (name == "back") {
        out.back = p;
      } else {
        return false;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

const char* UdpFrameOut::stray_option(const Args& args) {
  for (const char* name : {"rate", "key-file", "drop-datagrams", "impair", "bind"}) {
    if (args.has(name)) return name;
  }
  return nullptr;
}

// *usage stays true while the options are checked and turns false before the key file is read, so
// the caller can tell a mistyped option from a file that did not load.
std::unique_ptr<UdpFrameOut> UdpFrameOut::open(const Args& args, std::string& error, bool* usage) {
  *usage = true;
  const auto rate = args.number("rate", 0, 1, 1000000, error);
  if (!rate) return nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> drop;
  if (args.has("drop-datagrams") && !parse_ranges(args.value("drop-datagrams"), drop)) {
    error = "--drop-datagrams takes datagram numbers from 1, as 1,4-6";
    return nullptr;
  }
  Impairment impair;
  if (args.has("impair") && !parse_impairment(args.value("impair"), impair)) {
    error = "--impair takes loss=P,dup=P,reorder=P,back=P,seed=N with probabilities from 0 to 1";
    return nullptr;
  }
  *usage = false;
  std::optional<FrameTag> tag;
  if (args.has("key-file")) {
    tag = FrameTag::load(args.value("key-file"), error);
    if (!tag) return nullptr;
  }
  auto sender = UdpSender::open(args.value("udp"), args.value("bind"), error, usage);
  if (!sender) return nullptr;
  return std::unique_ptr<UdpFrameOut>(
      new UdpFrameOut(std::move(sender), std::move(tag), *rate, std::move(drop), impair));
}

double UdpFrameOut::uniform() {
  // splitmix64: the same seed gives the same impairment on every machine.
  uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The top 53 bits, as many as a double's significand holds, are scaled by 2^-53. The result is
  // at least 0 and below 1, so a probability of 1 hits every time.
  return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
}

bool UdpFrameOut::send(std::string_view frame) {
  const uint64_t number = ++count_;
  // The sequence is taken whether or not the datagram leaves: a datagram lost on the way is
  // one the collector must see missing.
  uint16_t sequence = 0;
  if (const auto h = link::read_frame_header(frame)) sequence = sequences_.next(h->aid, h->tid);
  datagram_.assign(frame);
  link::append_sequence(datagram_, sequence);
  // Sealing comes after the sequence is appended, so seal() is given the number too.
  if (tag_) {
    tag_->seal(datagram_, sealed_);
    datagram_.swap(sealed_);
  }
  // Measured last, because the sequence and the tag count towards the limit.
  if (datagram_.size() > kMaxDatagram) {
    ++failed_;
    return false;
  }
  for (const auto& [lo, hi] : drop_) {
    if (number >= lo && number <= hi) {
      ++dropped_;
      return true;
    }
  }
  // A number is drawn only for an impairment that is switched on, so enabling another one or
  // reordering these tests changes the outcome for the same seed.
  if (impair_.loss > 0 && uniform() < impair_.loss) {
    ++dropped_;
    return true;
  }
  // One datagram is held at a time. If 4 is held and 5 goes out, the order is 5, 4; if 5 is lost
  // instead, 4 waits for the next one transmitted or for finish().
  if (impair_.reorder > 0 && !held_ && uniform() < impair_.reorder) {
    held_.emplace(datagram_, number);
    return true;
  }
  transmit(datagram_, number);
  if (impair_.dup > 0 && uniform() < impair_.dup) transmit(datagram_, number);
  if (held_) {
    const auto held = std::move(*held_);
    held_.reset();
    transmit(held.first, held.second);
  }
  return true;
}

void UdpFrameOut::finish() {
  if (held_) {
    const auto held = std::move(*held_);
    held_.reset();
    transmit(held.first, held.second);
  }
  flush();
}

void UdpFrameOut::flush() {
  if (queue_.empty()) return;
  std::string error;
  const size_t sent = sender_->send_many(queue_, error);
  sent_ += sent;
  for (size_t i = 0; i < sent; ++i) bytes_ += queue_[i].size();
  if (sent < queue_.size()) {
    // The datagram the system refused is reported; the ones after it go again.
    if (++failed_ <= kMaxReported) {
      report("send", "frame " + std::to_string(queued_from_ + sent) + " was not sent to " +
                         sender_->peer() + ": " + error);
    }
    // sent is also the index of the refused datagram: with 10 queued and 3 sent, queue_[3] is
    // reported, four entries are erased and six are tried again. Each round removes at least one
    // entry, so the recursion ends.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(sent) + 1);
    queued_from_ += sent + 1;
    return flush();
  }
  queue_.clear();
}

void UdpFrameOut::transmit(const std::string& datagram, uint64_t number) {
  if (rate_ == 0) {
    if (queue_.empty()) queued_from_ = number;
    queue_.push_back(datagram);
    if (queue_.size() >= 256) flush();
    return;
  }
  if (rate_ > 0) {
    // Datagram k leaves k/rate seconds after the first, so that a slow moment is caught up.
    if (sent_ + failed_ == 0) start_ = Clock::now();
    // At 50 per second with 100 datagrams already sent or failed, due is 100/50 = 2 seconds after
    // start_. A duplicate takes a slot of its own.
    const auto due =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(sent_ + failed_) / static_cast<double>(rate_)));
    std::this_thread::sleep_until(due);
  }
  std::string error;
  if (sender_->send(datagram, error)) {
    ++sent_;
    bytes_ += datagram.size();
    return;
  }
  if (++failed_ <= kMaxReported) {
    report("send", "frame " + std::to_string(number) + " was not sent to " + sender_->peer() +
                       ": " + error);
  }
}

std::vector<link::RefreshRequest> UdpFrameOut::take_refresh_requests() {
  std::vector<link::RefreshRequest> out;
  while (sender_->receive(reply_)) {
    // Counted neither as taken nor as refused, as if it had been lost on the way.
    if (impair_.back > 0 && uniform() < impair_.back) continue;
    std::string_view bytes = reply_;
    if (tag_) {
      const auto opened = tag_->open(bytes);
      if (!opened) {
        ++refresh_refused_;
        continue;
      }
      bytes = *opened;
    }
    const auto request = link::decode_refresh(bytes);
    // With a key a request is proven, and its nonce keeps a recorded one from being used again.
    if (!request || (tag_ && request->nonce <= last_nonce_)) {
      ++refresh_refused_;
      continue;
    }
    // Without a key older nonces are accepted as well, so the maximum keeps this value from going
    // backwards.
    last_nonce_ = std::max(last_nonce_, request->nonce);
    ++refresh_taken_;
    out.push_back(*request);
  }
  return out;
}

std::string UdpFrameOut::summary() const {
  std::string s = "vextil send: " + format_count(sent_) + " of " + format_count(count_) +
                  " frames sent to " + sender_->peer() + " (" + format_bytes(bytes_) +
                  (tag_ ? " in datagrams with a 16-byte tag" : " in datagrams") + ")";
  if (failed_ > 0) s += "; " + format_count(failed_) + " not sent";
  if (dropped_ > 0) s += "; " + format_count(dropped_) + " held back by the test seams";
  if (refresh_taken_ + refresh_refused_ > 0) {
    s += "; " + format_count(refresh_taken_) + " refresh requests taken";
    if (refresh_refused_ > 0) s += ", " + format_count(refresh_refused_) + " refused";
  }
  if (sender_->refusals() > 0) {
    s += "; the receiver's port was found closed " + format_count(sender_->refusals()) +
         " times: the datagrams sent to it were refused by its host";
  }
  return s + "\n";
}

}  // namespace vextil
