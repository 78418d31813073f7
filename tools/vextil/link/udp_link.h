// UDP carriage of frames: one frame per datagram (followed by its tag when a key is in use, see
// frame_tag.h). Addresses are written HOST:PORT, where HOST is a name, an IPv4 address or an
// IPv6 address in brackets ("[::1]:9000"); for listening, a bare PORT stands for the loopback
// addresses 127.0.0.1 and ::1, and port 0 asks the system for a free port.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace vextil {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // An IPv4 address seen through an IPv6 socket (::ffff:a.b.c.d) as the IPv4 address it is.
  SocketAddress unmapped() const;
  bool is_loopback() const;
  uint16_t port() const;
};

// "127.0.0.1:9000", "[::1]:9000".
std::string address_text(const SocketAddress& a);

// Sends datagrams to one address.
class UdpSender {
 public:
  // target: HOST:PORT (the first address the name resolves to); source: the local address to
  // send from (an address of this host, no port), or empty for the system's choice. nullptr
  // with a message; *malformed is set when target is not written as an address at all.
  static std::unique_ptr<UdpSender> open(std::string_view target, std::string_view source,
                                         std::string& error, bool* malformed);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Sends one datagram. false with the system's reason when it was not sent.
  bool send(std::string_view datagram, std::string& error);
  // Sends datagrams with as few system calls as it can (sendmmsg). The count sent from the
  // front; when it is short of all, *error says why the next was not sent.
  size_t send_many(const std::vector<std::string>& datagrams, std::string& error);
  // Takes one datagram the peer sent back, without waiting. false when none is waiting.
  bool receive(std::string& datagram);
  const std::string& peer() const { return peer_; }
  // How often the peer's port was found closed (a datagram sent before then was lost).
  uint64_t refusals() const { return refusals_; }

 private:
  UdpSender(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

  int fd_;
  std::string peer_;
  uint64_t refusals_ = 0;
};

// Receives datagrams on one or more bound sockets.
class UdpListener {
 public:
  // given: [HOST:]PORT. nullptr with a message when an address cannot be resolved or bound;
  // *malformed is set when given is not written as an address at all. shared: other
  // listeners may bind the same addresses (another()).
  static std::unique_ptr<UdpListener> open(std::string_view given, std::string& error,
                                           bool* malformed, bool shared = false);
  // Another listener on the very addresses of this shared one; the system gives each
  // datagram to one of them.
  std::unique_ptr<UdpListener> another(std::string& error) const;
  // Has the system give the datagrams of one source address always to the same one of the
  // `count` listeners on these addresses (this one and those made by another(), in order), so
  // that a sender's frames stay with one worker whatever its port. false when the system
  // cannot (it then spreads them by address and port).
  bool spread_by_source(size_t count) const;
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // "127.0.0.1:41234 and [::1]:41234"
  std::string addresses() const;
  bool loopback_only() const;

  // Waits until a datagram is waiting, for at most timeout_ms (-1: no limit), with the signal
  // mask `mask` in effect. false on a timeout or when a signal interrupted the wait.
  bool wait(int timeout_ms, const sigset_t* mask);
  struct Received {
    std::string_view bytes;  // valid until the next receive()
    SocketAddress from;
    size_t socket = 0;  // the socket it came in on, for answering it with send_to()
  };
  // Takes the datagrams waiting on one socket, at most kBatch, with one system call and
  // without blocking, trying the sockets in turn. Empty when none is waiting.
  std::span<const Received> receive();
  static constexpr size_t kBatch = 64;
  // Sends a datagram from one of the sockets; false when the system refused it.
  bool send_to(size_t socket, const SocketAddress& to, std::string_view datagram);
  // Datagrams the system dropped since the sockets were opened because their buffers were
  // full (the collector fell behind); as last reported with a datagram received.
  uint64_t kernel_drops() const;

 private:
  UdpListener();
  bool bind_one(const SocketAddress& address, std::string& error);

  std::vector<int> fds_;
  std::vector<SocketAddress> bound_;
  bool shared_ = false;
  std::vector<uint32_t> drops_;  // per socket
  size_t next_ = 0;
  std::vector<char> buffers_;
  std::vector<Received> received_;
};

}  // namespace vextil
