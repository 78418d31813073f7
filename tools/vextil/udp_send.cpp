/*
 * Sends frames as UDP datagrams, optionally sealed with a tag and paced to a rate. open() checks
 * the options first, then loads the key file, and opens the sender last, so a bad option or key
 * stops it early. After that, send() takes each frame through the drop ranges, the pacing, the
 * sealing and the sender, in that order. Every frame raises count_ and exactly one of sent_,
 * dropped_ and failed_; summary() turns these counters into text.
 */
#include "udp_send.h"

#include <charconv>
#include <thread>

#include "text_format.h"

namespace vextil {
namespace {

// Later failures are still counted, but a long run of them does not flood the output.
constexpr uint64_t kMaxReported = 10;

// "1,3-5" -> {1,1}, {3,5}; false for anything else.
bool parse_ranges(std::string_view text, std::vector<std::pair<uint64_t, uint64_t>>& out) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    const std::string_view a = item.substr(0, dash);
    // A single number is a range with two equal ends: "5" gives lo = hi = 5, while "4-6" is split
    // at the dash.
    const std::string_view b = dash == std::string_view::npos ? a : item.substr(dash + 1);
    uint64_t lo = 0, hi = 0;
    const auto ra = std::from_chars(a.data(), a.data() + a.size(), lo);
    const auto rb = std::from_chars(b.data(), b.data() + b.size(), hi);
    // from_chars stops quietly at the first character that is not a digit, so "3x" is caught only
    // by comparing the end pointer. "1-3-5" fails the same way, since b is then "3-5".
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

}  // namespace

const char* UdpFrameOut::stray_option(const Args& args) {
  for (const char* name : {"rate", "key-file", "drop-datagrams"}) {
    if (args.has(name)) return name;
  }
  return nullptr;
}

std::unique_ptr<UdpFrameOut> UdpFrameOut::open(const Args& args, std::string& error, bool* usage) {
  *usage = true;
  const auto rate = args.number("rate", 0, 1, 1000000, error);
  if (!rate) return nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> drop;
  if (args.has("drop-datagrams") && !parse_ranges(args.value("drop-datagrams"), drop)) {
    error = "--drop-datagrams takes datagram numbers from 1, as 1,4-6";
    return nullptr;
  }
  *usage = false;
  std::optional<FrameTag> tag;
  if (args.has("key-file")) {
    tag = FrameTag::load(args.value("key-file"), error);
    if (!tag) return nullptr;
  }
  auto sender = UdpSender::open(args.value("udp"), error, usage);
  if (!sender) return nullptr;
  return std::unique_ptr<UdpFrameOut>(
      new UdpFrameOut(std::move(sender), std::move(tag), *rate, std::move(drop)));
}

void UdpFrameOut::send(std::string_view frame) {
  // Dropped frames take a number too, so the ranges name positions in the whole stream: with 2-3,
  // frames 1 and 4 leave.
  const uint64_t number = ++count_;
  for (const auto& [lo, hi] : drop_) {
    if (number >= lo && number <= hi) {
      ++dropped_;
      return;
    }
  }
  if (rate_ > 0) {
    // Datagram k leaves k/rate seconds after the first, so that a slow moment is caught up.
    if (sent_ + failed_ == 0) start_ = Clock::now();
    // Frames held back are not part of the index, so they use up no time slot. At rate 50, after 3
    // attempts, the next datagram is due 3/50 s = 60 ms after start_; a due time already past does
    // not wait.
    const auto due =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(sent_ + failed_) / static_cast<double>(rate_)));
    std::this_thread::sleep_until(due);
  }
  std::string error;
  if (tag_) {
    // frame is then pointed at datagram_, so the sealed form is what gets sent and what bytes_
    // counts.
    tag_->seal(frame, datagram_);
    frame = datagram_;
  }
  if (sender_->send(frame, error)) {
    ++sent_;
    bytes_ += frame.size();
    return;
  }
  if (++failed_ <= kMaxReported) {
    report("send", "frame " + std::to_string(number) + " was not sent to " + sender_->peer() +
                       ": " + error);
  }
}

std::string UdpFrameOut::summary() const {
  std::string s = "vextil send: " + format_count(sent_) + " of " + format_count(count_) +
                  " frames sent to " + sender_->peer() + " (" + format_bytes(bytes_) +
                  (tag_ ? " in datagrams with a 16-byte tag" : " in datagrams") + ")";
  if (failed_ > 0) s += "; " + format_count(failed_) + " not sent";
  if (dropped_ > 0) s += "; " + format_count(dropped_) + " held back by --drop-datagrams";
  if (sender_->refusals() > 0) {
    s += "; the receiver's port was found closed " + format_count(sender_->refusals()) +
         " times (datagrams sent before then were lost)";
  }
  return s + "\n";
}

}  // namespace vextil
