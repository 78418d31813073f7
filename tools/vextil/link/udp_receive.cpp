#include "udp_receive.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "allow_list.h"
#include "collector.h"
#include "frame_tag.h"
#include "text_format.h"
#include "udp_link.h"

namespace vextil {
namespace {

using Clock = std::chrono::steady_clock;

// How long a worker lets trickling datagrams gather before it takes them: half a millisecond
// of delay at most, for a fraction of the cost per frame at rates below saturation.
constexpr auto kGather = std::chrono::microseconds(500);

// One worker: its listener, its collector, and what it tells the supervising thread.
struct Worker {
  std::unique_ptr<UdpListener> listener;
  std::unique_ptr<Collector> collector;
  std::mutex lock;                   // guards published
  CollectorCounts published;         // a copy of the collector's counts, after each round
  std::atomic<int64_t> last_frame{0};  // steady clock, nanoseconds; 0: none yet
};

// What the workers share with the supervising thread.
struct Run {
  uint64_t count = 0;  // frames to take in all; 0: no limit
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> stop{false};
  // After a stop signal: the datagrams already waiting are taken until then (steady clock,
  // nanoseconds), and no longer; 0 before.
  std::atomic<int64_t> drain_until{0};
};

void work(Worker& w, Run& run) {
  Collector& c = *w.collector;
  while (!run.stop.load(std::memory_order_relaxed)) {
    // A bounded round, so that a steady stream still gets its output written and its stop.
    bool drained = false;
    size_t round = 0;  // datagrams taken in this round
    for (int n = 0; n < 64 && !run.stop.load(std::memory_order_relaxed); ++n) {
      const auto batch = w.listener->receive();
      if (batch.empty()) {
        drained = true;
        break;
      }
      round += batch.size();
      for (const UdpListener::Received& d : batch) {
        const uint64_t before = c.counts().frames;
        c.take(d);
        if (run.count > 0 && c.counts().frames != before &&
            run.taken.fetch_add(1, std::memory_order_relaxed) + 1 >= run.count) {
          run.stop = true;
          break;
        }
      }
    }
    c.flush();
    c.tick();
    {
      const std::lock_guard<std::mutex> lock(w.lock);
      w.published = c.counts();
    }
    w.last_frame = c.first_datagram() ? c.last_frame().time_since_epoch().count() : 0;
    if (run.stop) break;
    if (const int64_t until = run.drain_until.load(); until != 0) {
      if (drained || Clock::now().time_since_epoch().count() >= until) break;
      continue;
    }
    // A round shorter than one full batch means datagrams trickle in: a short pause lets
    // them gather, so that a wake-up, a write of the output and the round's other costs are
    // shared by many (the socket's buffer holds far more than arrive meanwhile).
    if (round > 0 && round < UdpListener::kBatch) {
      std::this_thread::sleep_for(kGather);
      continue;
    }
    // A tenth of a second at most, so that a stop is seen and what is written behind is
    // written.
    w.listener->wait(100, nullptr);
  }
  c.finish();
}

}  // namespace

const char* stray_udp_receive_option(const Args& args) {
  for (const char* name :
       {"count", "idle", "allow", "key-file", "status", "workers", "save-every", "max-senders"}) {
    if (args.has(name)) return name;
  }
  return nullptr;
}

int receive_udp(const Args& args, uint64_t context, const ReadingsFactory& make_readings) {
  std::string error;
  const auto count = args.number("count", 0, 1, UINT64_MAX, error);
  const auto workers = args.number("workers", 1, 1, 64, error);
  const auto max_senders = args.number("max-senders", 2000, 1, 2000, error);
  if (!count || !workers || !max_senders) {
    report("receive", error);
    return kExitUsage;
  }
  const auto status = args.seconds("status", 0, error);
  const auto save_every = args.seconds("save-every", 10, error);
  const auto idle = args.seconds("idle", 0, error);
  if (!status || !save_every || !idle) {
    report("receive", error);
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

  // SIGINT and SIGTERM are blocked in every thread; this one takes them with sigtimedwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<Worker>> pool;
  for (uint64_t i = 0; i < *workers; ++i) pool.push_back(std::make_unique<Worker>());
  bool malformed = false;
  pool[0]->listener = UdpListener::open(args.value("udp"), error, &malformed, *workers > 1);
  for (size_t i = 1; i < pool.size() && pool[0]->listener; ++i) {
    if (!(pool[i]->listener = pool[0]->listener->another(error))) break;
  }
  if (!pool.back()->listener) {
    report("receive", error);
    return malformed ? kExitUsage : kExitFailure;
  }
  const UdpListener& first = *pool[0]->listener;
  const bool quiet = args.has("quiet");
  if (!quiet) report("receive", "listening on " + first.addresses());
  if (!first.loopback_only() && allow.empty() && !tag) {
    report("receive", "warning: anyone who can reach " + first.addresses() +
                          " can teach this receiver templates and readings; limit the senders with "
                          "--allow and sign the frames with --key-file");
  }
  if (*workers > 1 && !first.spread_by_source(*workers)) {
    report("receive", "note: the system cannot keep a sender's datagrams with one worker by its "
                      "address; a gateway that restarts from another port may meet another "
                      "worker, which withholds its frames until their FULL frames");
  }
  std::fflush(stderr);

  CollectorShared shared;
  shared.context = context;
  shared.registry = args.value("registry");
  shared.accept_older = args.has("accept-older");
  shared.max_senders = *max_senders;
  shared.save_every = std::chrono::milliseconds(static_cast<int64_t>(*save_every * 1000));
  shared.allow = allow.empty() ? nullptr : &allow;
  shared.tag = tag ? &*tag : nullptr;
  shared.out = out;
  for (auto& w : pool) {
    std::unique_ptr<ReadingWriter> readings;
    if (make_readings) {
      readings = make_readings(error);
      if (!readings) {
        report("receive", error);
        return kExitFailure;
      }
    }
    w->collector = std::make_unique<Collector>(shared, *w->listener, std::move(readings));
  }

  Run run;
  run.count = *count;
  std::vector<std::thread> threads;
  for (auto& w : pool) threads.emplace_back(work, std::ref(*w), std::ref(run));

  const auto summed = [&]() {
    CollectorCounts all;
    for (auto& w : pool) {
      const std::lock_guard<std::mutex> lock(w->lock);
      all += w->published;
    }
    return all;
  };
  const Clock::time_point started = Clock::now();
  Clock::time_point last_status = started;
  while (!run.stop) {
    const timespec tenth{0, 100000000};
    if (::sigtimedwait(&stop_signals, nullptr, &tenth) > 0) {
      // SIGINT or SIGTERM: the datagrams already waiting are taken, for half a second at most.
      run.drain_until = (Clock::now() + std::chrono::milliseconds(500)).time_since_epoch().count();
      break;
    }
    const auto now = Clock::now();
    if (*idle > 0) {
      int64_t last = 0;
      for (auto& w : pool) last = std::max(last, w->last_frame.load());
      const Clock::time_point since = last == 0 ? started : Clock::time_point(Clock::duration(last));
      if (std::chrono::duration<double>(now - since).count() >= *idle) break;
    }
    if (*status > 0 && std::chrono::duration<double>(now - last_status).count() >= *status) {
      last_status = now;
      CollectorCounts so_far = summed();
      for (auto& w : pool) so_far.kernel += w->listener->kernel_drops();
      std::fputs(collector_summary(so_far, "vextil receive: so far ").c_str(), stderr);
      std::fflush(stderr);
    }
  }
  if (run.drain_until == 0) run.stop = true;
  for (std::thread& t : threads) t.join();

  CollectorCounts c;
  std::optional<Clock::time_point> first_datagram;
  Clock::time_point last_frame{};
  for (auto& w : pool) {
    c += w->collector->counts();
    c.kernel += w->listener->kernel_drops();
    if (const auto f = w->collector->first_datagram()) {
      first_datagram = first_datagram ? std::min(*first_datagram, *f) : *f;
      last_frame = std::max(last_frame, w->collector->last_frame());
    }
  }
  if (first_datagram) c.seconds = std::chrono::duration<double>(last_frame - *first_datagram).count();

  const uint64_t max = CollectorShared::kMaxReported;
  if (c.withheld() > max) {
    report("receive", "... and " + format_count(c.withheld() - max) + " more frames withheld");
  }
  if (c.failed > max) {
    report("receive", "... and " + format_count(c.failed - max) + " more failures");
  }
  if (!shared.output_ok) report("receive", "writing the output failed");
  if (!quiet) std::fputs(collector_summary(c, "vextil receive: ").c_str(), stderr);
  if (out != stdout) std::fclose(out);
  const bool all_applied = c.failed + c.withheld() == 0;
  return shared.output_ok && all_applied && c.dropped() == 0 ? kExitOk : kExitFailure;
}

}  // namespace vextil
