/*
 * Turns written addresses into bound or connected UDP sockets and moves datagrams through them in
 * batches. Both open() functions parse the text first, so that a badly written address can be told
 * from one that does not resolve or bind, and then resolve it and set up sockets. A sender holds
 * one connected socket and counts the reports of a closed port as it sends and receives. A
 * listener may hold several sockets, whose descriptors, bound addresses and drop counts sit at the
 * same index in three vectors. Its receive() fills buffers that the listener owns and the next
 * call overwrites, so a batch must be used up before asking for another.
 */
#include "udp_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <linux/filter.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>

namespace vextil {
namespace {

// A receiver's socket buffer: room for bursts while the frames before them are decoded (the
// system caps it at net.core.rmem_max).
constexpr int kReceiveBuffer = 4 << 20;
// The largest datagram taken whole (a frame of the largest line, its carriage and tag fit).
constexpr size_t kMaxDatagram = 65536;

// The two parts of a written address, not yet resolved. Port 0 passes the parser: a sender's
// open() refuses it afterwards, while a listener leaves the choice of port to the system.
struct HostPort {
  std::string host;  // empty for a bare port
  uint16_t port = 0;
};

// HOST:PORT, [IPV6]:PORT, or (when bare_port) PORT alone.
bool split_host_port(std::string_view given, bool bare_port, HostPort& out, std::string& error) {
  // Both are views into given, copied to out once everything has been checked, so a failure leaves
  // out as it was. "[::1]:9000" has its bracket closed at index 4 and a colon at 5, which gives
  // host "::1" and port "9000".
  std::string_view host, port;
  if (given.starts_with('[')) {
    const size_t close = given.find(']');
    if (close == std::string_view::npos || close + 1 >= given.size() || given[close + 1] != ':') {
      error = "\"" + std::string(given) + "\" is not [IPV6-ADDRESS]:PORT";
      return false;
    }
    host = given.substr(1, close - 1);
    port = given.substr(close + 2);
  } else if (const size_t colon = given.rfind(':'); colon != std::string_view::npos) {
    // A first colon that is not also the last means several, as in "::1", where the end of the
    // address and the start of a port could not be told apart.
    if (given.find(':') != colon) {
      error = "\"" + std::string(given) + "\": write an IPv6 address in brackets, as [::1]:9000";
      return false;
    }
    host = given.substr(0, colon);
    port = given.substr(colon + 1);
  } else if (bare_port) {
    port = given;
  } else {
    error = "\"" + std::string(given) + "\" is not HOST:PORT";
    return false;
  }
  // An empty host is right for a bare port alone, where port spans the whole text. For ":9000"
  // port has 4 characters and given has 5, so it is refused here; "[]:9000" is refused the same
  // way.
  if (host.empty() && port.size() != given.size()) {
    error = "\"" + std::string(given) + "\" names no host before the port";
    return false;
  }
  unsigned value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or leading space for an unsigned value and stops at the first
  // character that is no digit, so "90x" is caught by r.ptr. "70000" parses and fails the range
  // check; a number too big for unsigned is caught by r.ec.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535) {
    error = "\"" + std::string(port) + "\" is not a port number (0 to 65535)";
    return false;
  }
  out.host = host;
  out.port = static_cast<uint16_t>(value);
  return true;
}

// Adds the IPv4 and IPv6 addresses of hp to out in the resolver's order, which matters to callers:
// a sender uses the first one. Callers pass an empty out, since the result tells whether out holds
// anything at the end.
bool resolve(const HostPort& hp, bool passive, std::vector<SocketAddress>& out,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  const std::string port = std::to_string(hp.port);
  if (const int e = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &list); e != 0) {
    error = "cannot resolve \"" + hp.host + "\": " + ::gai_strerror(e);
    return false;
  }
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // With these two families alone, the copy below fits sockaddr_storage, and later code may
    // treat whatever is not AF_INET as IPv6.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.size = a->ai_addrlen;
    // A listener binds each address in the list, and binding the same one twice would fail the
    // second time, so duplicates are dropped. The comparison covers the port too, as it takes in
    // the whole socket address.
    bool seen = false;
    for (const SocketAddress& o : out) {
      seen = seen || (o.size == s.size && std::memcmp(&o.storage, &s.storage, s.size) == 0);
    }
    if (!seen) out.push_back(s);
  }
  ::freeaddrinfo(list);
  if (out.empty()) error = "\"" + hp.host + "\" has no IPv4 or IPv6 address";
  return !out.empty();
}

SocketAddress loopback(int family, uint16_t port) {
  SocketAddress s;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.size = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    s.size = sizeof(sockaddr_in6);
  }
  return s;
}

void set_port(SocketAddress& s, uint16_t port) {
  if (s.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&s.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&s.storage)->sin6_port = htons(port);
  }
}

}  // namespace

SocketAddress SocketAddress::unmapped() const {
  if (family() != AF_INET6) return *this;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return *this;
  SocketAddress s;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&s.storage);
  a4->sin_family = AF_INET;
  a4->sin_port = a6->sin6_port;
  std::memcpy(&a4->sin_addr, a6->sin6_addr.s6_addr + 12, 4);
  s.size = sizeof(sockaddr_in);
  return s;
}

bool SocketAddress::is_loopback() const {
  const SocketAddress s = unmapped();
  if (s.family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&s.storage);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&s.storage)->sin6_addr);
}

uint16_t SocketAddress::port() const {
  return family() == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port)
                             : ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

std::string address_text(const SocketAddress& address) {
  const SocketAddress a = address.unmapped();
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, text,
                sizeof text);
    return std::string(text) + ":" + std::to_string(a.port());
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
  std::string out = "[" + std::string(text);
  // A link-local IPv6 address means little without its interface, so a scope is shown by number:
  // fe80::1 on interface 2 with port 9000 gives "[fe80::1%2]:9000".
  if (a6->sin6_scope_id != 0) out += "%" + std::to_string(a6->sin6_scope_id);
  return out + "]:" + std::to_string(a.port());
}

std::unique_ptr<UdpSender> UdpSender::open(std::string_view target, std::string_view source,
                                           std::string& error, bool* malformed) {
  HostPort hp;
  std::vector<SocketAddress> addresses;
  *malformed = true;
  if (!split_host_port(target, false, hp, error)) return nullptr;
  // *malformed is still true here, so port 0 is reported as a mistake in how the target was
  // written, like a parse error. Failures from resolving onwards are reported with it false.
  if (hp.port == 0) {
    error = "send to a port from 1 to 65535, not 0";
    return nullptr;
  }
  *malformed = false;
  if (!resolve(hp, false, addresses, error)) return nullptr;
  const SocketAddress& to = addresses.front();
  const int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // When socket() failed this block is skipped, so errno still holds its reason for the message
  // further down.
  if (fd >= 0 && !source.empty()) {
    std::vector<SocketAddress> local;
    if (!resolve({std::string(source), 0}, true, local, error)) {
      ::close(fd);
      return nullptr;
    }
    // A socket can be bound just to an address of its own family, and source may resolve to both,
    // so the first that matches the target's family is taken. Port 0 lets the system pick the
    // local port.
    const auto same_family = std::find_if(local.begin(), local.end(), [&](const SocketAddress& a) {
      return a.family() == to.family();
    });
    if (same_family == local.end() || ::bind(fd, same_family->get(), same_family->size) != 0) {
      error = "cannot send from " + std::string(source) + ": " +
              (same_family == local.end() ? std::string("not an address of the receiver's family")
                                          : std::string(std::strerror(errno)));
      ::close(fd);
      return nullptr;
    }
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so that send() needs no address and
  // recv() takes datagrams from that peer alone, and it makes the system report a closed port as
  // ECONNREFUSED on a later call.
  if (fd < 0 || ::connect(fd, to.get(), to.size) != 0) {
    error = "cannot send to " + address_text(to) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<UdpSender>(new UdpSender(fd, address_text(to)));
}

UdpSender::~UdpSender() { ::close(fd_); }

// One counter bounds both kinds of retry. A refusal is retried on the first attempt alone, so a
// second one in a row is returned as the error; interruptions are retried while attempt is below
// 8.
bool UdpSender::send(std::string_view datagram, std::string& error) {
  for (int attempt = 0;; ++attempt) {
    if (::send(fd_, datagram.data(), datagram.size(), 0) >= 0) return true;
    // The report of an earlier datagram that found the port closed; this one was not sent.
    if (errno == ECONNREFUSED && attempt == 0) {
      ++refusals_;
      continue;
    }
    if (errno == EINTR && attempt < 8) continue;
    error = errno == EMSGSIZE
                ? "a datagram of " + std::to_string(datagram.size()) + " bytes is too large"
                : std::string(std::strerror(errno));
    return false;
  }
}

// Works through the list in groups of up to 64: 150 datagrams go as 64, 64 and 22 when nothing
// interferes. sendmmsg may stop early within a group, so done advances by what it reports and the
// next group starts at the first datagram not sent.
size_t UdpSender::send_many(const std::vector<std::string>& datagrams, std::string& error) {
  constexpr size_t kBatch = 64;
  size_t done = 0;
  int interrupted = 0;
  while (done < datagrams.size()) {
    mmsghdr messages[kBatch];
    iovec iov[kBatch];
    const size_t n = std::min(kBatch, datagrams.size() - done);
    for (size_t i = 0; i < n; ++i) {
      const std::string& d = datagrams[done + i];
      // iovec has no const form; sending reads the bytes and does not change them.
      iov[i] = {const_cast<char*>(d.data()), d.size()};
      messages[i].msg_hdr = {nullptr, 0, &iov[i], 1, nullptr, 0, 0};
      messages[i].msg_len = 0;
    }
    const int sent = ::sendmmsg(fd_, messages, static_cast<unsigned>(n), 0);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    // The report of an earlier datagram that found the port closed; the next one was not sent
    // yet, so it is tried again.
    if (errno == ECONNREFUSED) {
      ++refusals_;
      continue;
    }
    if (errno == EINTR && ++interrupted < 8) continue;
    // sendmmsg reports an error when the first datagram of a call fails; a failure further in
    // shows up as a short count. If the third of a group is too large, one call returns 2 and the
    // next fails with that datagram in front, so datagrams[done] is the one to blame.
    const size_t size = datagrams[done].size();
    error = errno == EMSGSIZE ? "a datagram of " + std::to_string(size) + " bytes is too large"
                              : std::string(std::strerror(errno));
    return done;
  }
  return done;
}

// The socket itself is blocking, hence MSG_DONTWAIT. An empty datagram gives n == 0 and counts as
// received; one longer than the buffer is cut to 2048 bytes. False covers other errors as well as
// an empty queue.
bool UdpSender::receive(std::string& datagram) {
  char buffer[2048];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n >= 0) {
      datagram.assign(buffer, static_cast<size_t>(n));
      return true;
    }
    // The report of a datagram that found the peer's port closed.
    if (errno == ECONNREFUSED) {
      ++refusals_;
      continue;
    }
    if (errno == EINTR) continue;
    return false;
  }
}

std::unique_ptr<UdpListener> UdpListener::open(std::string_view given, std::string& error,
                                               bool* malformed, bool shared) {
  HostPort hp;
  *malformed = !split_host_port(given, true, hp, error);
  if (*malformed) return nullptr;
  std::unique_ptr<UdpListener> l(new UdpListener());
  l->shared_ = shared;
  if (hp.host.empty()) {
    // The loopback addresses: IPv4 must bind, IPv6 joins when the system has it.
    if (!l->bind_one(loopback(AF_INET, hp.port), error)) return nullptr;
    std::string ignored;
    // bound_[0] holds the port the system really gave, so with port 0 both families end up on the
    // same number. Failure is ignored because the IPv4 socket is enough to go on with.
    l->bind_one(loopback(AF_INET6, l->bound_[0].port()), ignored);
    return l;
  }
  std::vector<SocketAddress> addresses;
  if (!resolve(hp, true, addresses, error)) return nullptr;
  for (SocketAddress& a : addresses) {
    // When port 0 was asked for, the first address gets a free port and the others must follow it,
    // or one listener would answer on several ports. If any address fails to bind, the whole open
    // fails and the destructor closes those already bound.
    if (!l->bound_.empty()) set_port(a, l->bound_[0].port());
    if (!l->bind_one(a, error)) return nullptr;
  }
  return l;
}

// Binds the addresses read back from the system, not the text given, so a port chosen for port 0
// is reused. shared_ must be set before bind_one(), since the system lets sockets share an address
// only if each has SO_REUSEPORT. Keeping the order of bound_ gives a socket index the same address
// in both listeners.
std::unique_ptr<UdpListener> UdpListener::another(std::string& error) const {
  std::unique_ptr<UdpListener> l(new UdpListener());
  l->shared_ = true;
  for (const SocketAddress& a : bound_) {
    if (!l->bind_one(a, error)) return nullptr;
  }
  return l;
}

bool UdpListener::spread_by_source(size_t count) const {
  // The group's sockets are numbered in the order they were bound. The program picks one by
  // the source address: IPv4's whole, IPv6's last 32 bits.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF)),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 20)),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  bool all = true;
  for (const int fd : fds_) {
    // The call stands before && so that it is made for each socket even after one has failed. Each
    // descriptor here belongs to a different address and so to a different group; attaching
    // through one member serves its whole group.
    all = ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0 &&
          all;
  }
  return all;
}

// Options come before bind() because address sharing and the IPv6-only setting must be in place by
// then. Their results are not checked: a failure of socket(), bind() or getsockname() is what
// makes this return false.
bool UdpListener::bind_one(const SocketAddress& address, std::string& error) {
  const int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = "cannot open a socket for " + address_text(address) + ": " + std::strerror(errno);
    return false;
  }
  if (address.family() == AF_INET6) {
    // The unspecified address [::] takes IPv4 senders too; a specific one only its own family.
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    const int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (shared_) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  // Each datagram then tells how many the system dropped before it for want of room.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  SocketAddress bound;
  // getsockname() reads this as the room available and overwrites it with the size of the address,
  // so it must start at the full storage.
  bound.size = sizeof bound.storage;
  if (::bind(fd, address.get(), address.size) != 0 ||
      ::getsockname(fd, bound.get(), &bound.size) != 0) {
    error = "cannot listen on " + address_text(address) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The three vectors grow together, and only after everything has succeeded, so an index into one
  // is valid in the others. That index is what Received::socket carries and send_to() takes.
  fds_.push_back(fd);
  bound_.push_back(bound);
  drops_.push_back(0);
  return true;
}

UdpListener::~UdpListener() {
  for (const int fd : fds_) ::close(fd);
}

std::string UdpListener::addresses() const {
  std::string out;
  for (size_t i = 0; i < bound_.size(); ++i) {
    // The last separator differs: three addresses read "a, b and c", two read "a and b".
    if (i > 0) out += i + 1 == bound_.size() ? " and " : ", ";
    out += address_text(bound_[i]);
  }
  return out;
}

bool UdpListener::loopback_only() const {
  for (const SocketAddress& a : bound_) {
    if (!a.is_loopback()) return false;
  }
  return true;
}

bool UdpListener::wait(int timeout_ms, const sigset_t* mask) {
  std::vector<pollfd> p;
  for (const int fd : fds_) p.push_back({fd, POLLIN, 0});
  // The milliseconds are split as ppoll wants them: 1500 becomes 1 second and 500000000
  // nanoseconds. For a negative timeout this value is not used, as a null pointer is passed to
  // wait without limit.
  timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
  return ::ppoll(p.data(), p.size(), timeout_ms < 0 ? nullptr : &limit, mask) > 0;
}

// An index out of range returns false before any system call. MSG_DONTWAIT makes a full send
// buffer a failure, not a wait, so answering a sender cannot hold up receiving.
bool UdpListener::send_to(size_t socket, const SocketAddress& to, std::string_view datagram) {
  return socket < fds_.size() &&
         ::sendto(fds_[socket], datagram.data(), datagram.size(), MSG_DONTWAIT, to.get(),
                  to.size) == static_cast<ssize_t>(datagram.size());
}

// Reserves 64 slots of 65536 bytes, 4 MiB for each listener, once. The vectors are not resized
// afterwards, so the views handed out by receive() keep pointing at valid memory.
UdpListener::UdpListener() : buffers_(kBatch * kMaxDatagram), received_(kBatch) {}

// Tries each socket at most once, starting where the last call left off, and returns at the first
// that yields datagrams. An error on a socket is treated like an empty queue: the next one is
// tried.
std::span<const UdpListener::Received> UdpListener::receive() {
  mmsghdr messages[kBatch];
  iovec iov[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
  for (size_t tried = 0; tried < fds_.size(); ++tried) {
    const size_t socket = next_;
    next_ = (next_ + 1) % fds_.size();  // in turn, so that no socket keeps the others waiting
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers_.data() + i * kMaxDatagram, kMaxDatagram};
      // The sizes left from the last batch may be those of shorter IPv4 addresses, so the full
      // room is restored before the kernel fills the slot again. It writes the real length into
      // msg_namelen, which is copied back below.
      received_[i].from.size = sizeof received_[i].from.storage;
      messages[i].msg_hdr = {received_[i].from.get(), received_[i].from.size, &iov[i], 1,
                             control[i], sizeof control[i], 0};
      messages[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fds_[socket], messages, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      msghdr& h = messages[i].msg_hdr;
      received_[i].bytes = {buffers_.data() + i * kMaxDatagram, messages[i].msg_len};
      received_[i].from.size = h.msg_namelen;
      received_[i].socket = socket;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t dropped = 0;
          std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
          // The system's figure is a running total for the socket, not the drops since the
          // previous datagram, so it is kept and not added. Reports of 5, 5 and 9 leave 9, where a
          // sum would give 19.
          drops_[socket] = std::max(drops_[socket], dropped);
        }
      }
    }
    return {received_.data(), static_cast<size_t>(n)};
  }
  return {};
}

// Adds the latest totals of the sockets in 64 bits, as each is a 32-bit counter. Drops show up
// here once a later datagram has been received on the same socket.
uint64_t UdpListener::kernel_drops() const {
  uint64_t n = 0;
  for (const uint32_t d : drops_) n += d;
  return n;
}

}  // namespace vextil
