// blaster: sends prebuilt datagrams of the UDP link to a collector on this host as fast as the
// machine allows, from many gateways at once, to measure what the collector keeps up with.
//
//   blaster --to PORT [--senders N] [--readings N] [--devices N] [--key-file FILE]
//           [--rate FRAMES_PER_SECOND] [--burst N] [--pause-us N]
//           [--warmup N] [--warmup-rate FRAMES_PER_SECOND]
//
// Each sender is a gateway of its own: a socket bound to 127.0.1.K (K = 1..N) that sends the
// frames of its own generated readings (seed K, --readings each, --devices devices) with their
// sequence numbers, and tags with --key-file. Everything is encoded before the first datagram
// leaves, so the sending costs only system calls. Datagrams leave --burst at a time per
// sender (sendmmsg), senders in turn; --pause-us pauses after each round of bursts, and --rate
// paces the whole. The first --warmup datagrams of each sender (default 1500, about the FULL
// frames of its devices' templates) go first at --warmup-rate (default 50000), so that what is
// measured is a collector in its steady state. It prints, on stdout, one line: datagrams sent
// after the warm-up, seconds, datagrams/s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "carriage.h"
#include "cli.h"
#include "compressor_config.h"
#include "frame_tag.h"
#include "sample_generator.h"
#include "sender.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Gateway {
  int fd = -1;
  std::vector<std::string> datagrams;
  size_t next = 0;
};

bool build(uint32_t k, const vextil::SampleOptions& options, const std::optional<vextil::FrameTag>& tag,
           Gateway& g, std::string& error) {
  auto sender = vextil::Sender::create(vextil::CompressorConfig::defaults(), {1000 + k, ""}, error);
  if (!sender) return false;
  vextil::SampleGenerator generator(options);
  vextil::link::SequenceCounter sequences;
  std::vector<vextil::Reading> batch(4096);
  std::vector<std::string_view> frames;
  std::string sealed;
  for (;;) {
    size_t n = 0;
    while (n < batch.size() && generator.next(batch[n])) ++n;
    if (n == 0) break;
    size_t failed = 0;
    if (!sender->send(std::span(batch.data(), n), frames, error, &failed)) return false;
    for (const std::string_view frame : frames) {
      std::string d(frame);
      const auto h = vextil::link::read_frame_header(frame);
      vextil::link::append_sequence(d, h ? sequences.next(h->aid, h->tid) : 0);
      if (tag) {
        tag->seal(d, sealed);
        d.swap(sealed);
      }
      g.datagrams.push_back(std::move(d));
    }
  }
  g.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | k);
  if (g.fd < 0 || ::bind(g.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    error = std::string("cannot bind 127.0.1.") + std::to_string(k) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vextil::Args args;
  std::string error;
  if (!args.parse(argc, argv,
                  {{"to", 0, true},
                   {"senders", 0, true},
                   {"readings", 0, true},
                   {"devices", 0, true},
                   {"key-file", 0, true},
                   {"rate", 0, true},
                   {"burst", 0, true},
                   {"pause-us", 0, true},
                   {"warmup", 0, true},
                   {"warmup-rate", 0, true}},
                  error)) {
    std::fprintf(stderr, "blaster: %s\n", error.c_str());
    return 2;
  }
  const auto port = args.number("to", 0, 1, 65535, error);
  const auto senders = args.number("senders", 16, 1, 250, error);
  const auto readings = args.number("readings", 20000, 1, 100000000, error);
  const auto devices = args.number("devices", 300, 1, 1000000, error);
  const auto rate = args.number("rate", 0, 0, 100000000, error);
  const auto burst = args.number("burst", 64, 1, 1024, error);
  const auto pause_us = args.number("pause-us", 0, 0, 1000000, error);
  const auto warmup = args.number("warmup", 1500, 0, 100000000, error);
  const auto warmup_rate = args.number("warmup-rate", 50000, 1, 100000000, error);
  if (!port || !senders || !readings || !devices || !rate || !burst || !pause_us || !warmup ||
      !warmup_rate) {
    std::fprintf(stderr, "blaster: %s\n", error.c_str());
    return 2;
  }
  std::optional<vextil::FrameTag> tag;
  if (args.has("key-file")) {
    tag = vextil::FrameTag::load(args.value("key-file"), error);
    if (!tag) {
      std::fprintf(stderr, "blaster: %s\n", error.c_str());
      return 1;
    }
  }
  std::vector<Gateway> gateways(*senders);
  size_t total = 0;
  for (uint32_t k = 0; k < *senders; ++k) {
    if (!build(k + 1, {*readings, static_cast<uint32_t>(*devices), k + 1}, tag, gateways[k],
               error)) {
      std::fprintf(stderr, "blaster: %s\n", error.c_str());
      return 1;
    }
    total += gateways[k].datagrams.size();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(*port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<mmsghdr> messages(*burst);
  std::vector<iovec> iov(*burst);
  // Sends every gateway's datagrams up to `until` (each its own count), paced at `pace`.
  const auto blast = [&](size_t until, uint64_t pace) {
    const Clock::time_point start = Clock::now();
    size_t sent = 0, left = 0;
    for (const Gateway& g : gateways) {
      const size_t end = std::min(until, g.datagrams.size());
      left += end - std::min(end, g.next);
    }
    while (sent < left) {
      for (Gateway& g : gateways) {
        const size_t end = std::min(until, g.datagrams.size());
        const size_t n = std::min<size_t>(*burst, end - std::min(end, g.next));
        if (n == 0) continue;
        for (size_t i = 0; i < n; ++i) {
          std::string& d = g.datagrams[g.next + i];
          iov[i] = {d.data(), d.size()};
          messages[i].msg_hdr = {&to, sizeof to, &iov[i], 1, nullptr, 0, 0};
        }
        const int done = ::sendmmsg(g.fd, messages.data(), static_cast<unsigned>(n), 0);
        if (done > 0) {
          g.next += static_cast<size_t>(done);
          sent += static_cast<size_t>(done);
        }
      }
      if (*pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(*pause_us));
      if (pace > 0) {
        const double due = static_cast<double>(sent) / static_cast<double>(pace);
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due)));
      }
    }
    return std::make_pair(sent, std::chrono::duration<double>(Clock::now() - start).count());
  };
  blast(*warmup, *warmup_rate);
  const auto [sent, seconds] = blast(SIZE_MAX, *rate);
  std::printf("%zu datagrams from %llu senders in %.3f s: %.0f datagrams/s\n", sent,
              static_cast<unsigned long long>(*senders), seconds,
              static_cast<double>(sent) / seconds);
  for (Gateway& g : gateways) ::close(g.fd);
  return 0;
}
