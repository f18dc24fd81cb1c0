// POSIX implementation of Socket: every socket is non-blocking and each operation waits with
// poll() for at most the socket's time limit (in slices while the socket has a stop flag).
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/net/deadline.h"
#include "core/net/socket.h"

namespace vantrel::net {
namespace {

int fd_of(NativeSocket h) { return static_cast<int>(h); }

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

[[noreturn]] void raise(int err) {
  switch (err) {
    case ECONNREFUSED:
      throw ConnectionRefusedError(errno_text(err));
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
      throw ConnectionClosedError(errno_text(err));
    case ETIMEDOUT:
      throw TimeoutError("timed out");
    default:
      throw OtherError(errno_text(err));
  }
}

// Longest single poll() wait while the socket has a stop flag: how late a wait notices it.
constexpr int STOP_SLICE_MS = 100;

// Pause between two tries of a connect that found no free local port.
constexpr int PORT_PAUSE_MS = 20;

enum class Wait { Ready, Stopped };

// Waits until the socket is ready for `events` (Ready), `stop` (when given) is true (Stopped),
// or the deadline passes (TimeoutError).
Wait wait_ready(int fd, short events, const Deadline& deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop != nullptr && stop->load()) return Wait::Stopped;
    const int left = deadline.remaining_ms();
    const bool sliced = stop != nullptr && (left < 0 || left > STOP_SLICE_MS);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, sliced ? STOP_SLICE_MS : left);
    if (r > 0) return Wait::Ready;  // readiness, or an error condition that the next call reports
    if (r == 0) {
      if (sliced) continue;
      throw TimeoutError("timed out");
    }
    if (errno != EINTR) raise(errno);
  }
}

// Waits as wait_ready does, where a stop ends the operation as a connection shut down.
void wait_or_raise(int fd, short events, const Deadline& deadline, const std::atomic<bool>* stop) {
  if (wait_ready(fd, events, deadline, stop) == Wait::Stopped) raise(ESHUTDOWN);
}

// Waits a moment for a local port to come free: past the deadline the connect fails as it
// found no port, after a stop as a connection shut down.
void pause_for_port(const Deadline& deadline, const std::atomic<bool>* stop) {
  const int left = deadline.remaining_ms();
  if (left == 0) raise(EADDRNOTAVAIL);
  if (stop != nullptr && stop->load()) raise(ESHUTDOWN);
  ::poll(nullptr, 0, left < 0 ? PORT_PAUSE_MS : std::min(left, PORT_PAUSE_MS));
}

sockaddr_in make_address(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw OtherError("Invalid IPv4 address: " + host);
  }
  return addr;
}

Endpoint endpoint_of(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return Endpoint{text, ntohs(addr.sin_port)};
}

int make_socket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) raise(errno);
  return fd;
}

void set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) raise(errno);
}

// The index of the interface holding IPv4 `address`; 0 when none does.
unsigned interface_index(in_addr address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (const ifaddrs* entry = list; entry != nullptr && index == 0; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr)
      index = ::if_nametoindex(entry->ifa_name);
  }
  ::freeifaddrs(list);
  return index;
}

// True for a group datagram that came in on another interface than `joined` (0: no check).
bool arrived_elsewhere(msghdr& message, unsigned joined) {
  if (joined == 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    return IN_MULTICAST(ntohl(info.ipi_addr.s_addr)) && info.ipi_ifindex > 0 &&
           static_cast<unsigned>(info.ipi_ifindex) != joined;
  }
  return false;
}

}  // namespace

struct SocketAccess {
  static Socket wrap(int fd) { return Socket(fd); }
};

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalidSocket);
    timeout_ = other.timeout_;
    stop_ = other.stop_;
    group_interface_ = other.group_interface_;
  }
  return *this;
}

Socket Socket::tcp() { return Socket(make_socket(SOCK_STREAM)); }
Socket Socket::udp() { return Socket(make_socket(SOCK_DGRAM)); }

void Socket::close() noexcept {
  if (handle_ != kInvalidSocket) {
    ::close(fd_of(handle_));
    handle_ = kInvalidSocket;
  }
}

void Socket::shutdown() noexcept {
  if (handle_ != kInvalidSocket) ::shutdown(fd_of(handle_), SHUT_RDWR);
}

void Socket::shutdown_send() {
  if (::shutdown(fd_of(handle_), SHUT_WR) != 0) raise(errno);
}

void Socket::reset_on_close() noexcept {
  if (handle_ == kInvalidSocket) return;
  const linger now{1, 0};
  ::setsockopt(fd_of(handle_), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void Socket::set_reuse_address(bool on) { set_int_option(fd_of(handle_), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

void Socket::set_reuse_port(bool on) {
#ifdef SO_REUSEPORT
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) != 0 && errno != ENOPROTOOPT)
    raise(errno);
#else
  (void)on;
#endif
}

void Socket::set_keepalive(bool on) { set_int_option(fd_of(handle_), SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }
void Socket::set_nodelay(bool on) { set_int_option(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

void Socket::bind(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = make_address(host, port);
  if (::bind(fd_of(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) raise(errno);
}

void Socket::listen(int backlog) {
  if (::listen(fd_of(handle_), backlog) != 0) raise(errno);
}

Endpoint Socket::local_endpoint() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) raise(errno);
  return endpoint_of(addr);
}

std::optional<Accepted> Socket::accept() {
  const Deadline deadline(timeout_);
  for (;;) {
    try {
      wait_or_raise(fd_of(handle_), POLLIN, deadline, stop_);
    } catch (const TimeoutError&) {
      return std::nullopt;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(fd_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Accepted{SocketAccess::wrap(fd), endpoint_of(addr)};
    // A connection that vanished before it was taken is not a failure of the listener.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
      continue;
    raise(errno);
  }
}

void Socket::connect(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = make_address(host, port);
  if (addr.sin_addr.s_addr == htonl(INADDR_ANY) || port == 0)
    throw OtherError("cannot connect to " + host + ":" + std::to_string(port) + ": not a destination");
  const Deadline deadline(timeout_);
  for (;;) {
    if (::connect(fd_of(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
    if (errno != EADDRNOTAVAIL) break;
    // Every local port toward this peer is still held by a recent connection (a closed one
    // keeps its port for a minute): one comes free as the oldest expires. Until then the
    // connect waits, within its time limit, rather than fail.
    pause_for_port(deadline, stop_);
  }
  if (errno != EINPROGRESS && errno != EINTR) raise(errno);
  wait_or_raise(fd_of(handle_), POLLOUT, deadline, stop_);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_of(handle_), SOL_SOCKET, SO_ERROR, &err, &len) != 0) raise(errno);
  if (err != 0) raise(err);
}

std::size_t Socket::receive(void* buffer, std::size_t size) {
  const Deadline deadline(timeout_);
  for (;;) {
    const ssize_t got = ::recv(fd_of(handle_), buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // After a stop the connection reads as closed, as after this side's shutdown.
      if (wait_ready(fd_of(handle_), POLLIN, deadline, stop_) == Wait::Stopped) return 0;
    } else if (errno != EINTR) {
      raise(errno);
    }
  }
}

bool Socket::peer_closed() const noexcept {
  char byte = 0;
  const ssize_t got = ::recv(fd_of(handle_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got >= 0) return got == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool Socket::readable_now() const noexcept {
  char byte = 0;
  const ssize_t got = ::recv(fd_of(handle_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Socket::send_all(const void* data, std::size_t size) {
  const Deadline deadline(timeout_);
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::send(fd_of(handle_), p, size, MSG_NOSIGNAL);
    if (put >= 0) {
      p += put;
      size -= static_cast<std::size_t>(put);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_or_raise(fd_of(handle_), POLLOUT, deadline, stop_);
    } else if (errno != EINTR) {
      raise(errno);
    }
  }
}

std::size_t Socket::send_file(fs::File& file, std::uint64_t offset, std::size_t count) {
  const Deadline deadline(timeout_);
  off_t pos = static_cast<off_t>(offset);
  std::size_t sent = 0;
  while (sent < count) {
    const ssize_t put = ::sendfile(fd_of(handle_), static_cast<int>(file.native()), &pos, count - sent);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
    } else if (put == 0) {
      break;  // end of the file
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_or_raise(fd_of(handle_), POLLOUT, deadline, stop_);
    } else if (errno != EINTR) {
      raise(errno);
    }
  }
  return sent;
}

void Socket::send_to(const void* data, std::size_t size, const Endpoint& to) {
  const sockaddr_in addr = make_address(to.host, to.port);
  const Deadline deadline(timeout_);
  for (;;) {
    const ssize_t put = ::sendto(fd_of(handle_), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                                 sizeof addr);
    if (put >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_or_raise(fd_of(handle_), POLLOUT, deadline, stop_);
    } else if (errno != EINTR) {
      raise(errno);
    }
  }
}

std::optional<std::size_t> Socket::receive_from(void* buffer, std::size_t size, Endpoint& from) {
  const Deadline deadline(timeout_);
  for (;;) {
    sockaddr_in addr{};
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &addr;
    message.msg_namelen = sizeof addr;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_of(handle_), &message, 0);
    if (got >= 0) {
      if (arrived_elsewhere(message, group_interface_)) continue;
      from = endpoint_of(addr);
      return static_cast<std::size_t>(got);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      try {
        if (wait_ready(fd_of(handle_), POLLIN, deadline, stop_) == Wait::Stopped) return 0;
      } catch (const TimeoutError&) {
        return std::nullopt;
      }
    } else if (errno != EINTR) {
      raise(errno);
    }
  }
}

void Socket::connect_datagram(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = make_address(host, port);
  if (::connect(fd_of(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) raise(errno);
}

void Socket::join_multicast(const std::string& group, const std::string& interface_address) {
  ip_mreq req{};
  req.imr_multiaddr = make_address(group, 0).sin_addr;
  req.imr_interface = make_address(interface_address, 0).sin_addr;
  if (::setsockopt(fd_of(handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) raise(errno);
  // Linux hands a socket bound to the wildcard address the packets of every group that any
  // socket of the host joined, on any interface (IP_MULTICAST_ALL, which cannot be relied on to
  // switch that off while SO_REUSEPORT shares the port). The arrival interface of each packet
  // tells them apart.
  group_interface_ = interface_index(req.imr_interface);
  if (group_interface_ != 0) set_int_option(fd_of(handle_), IPPROTO_IP, IP_PKTINFO, 1);
}

void Socket::leave_multicast(const std::string& group, const std::string& interface_address) noexcept {
  try {
    ip_mreq req{};
    req.imr_multiaddr = make_address(group, 0).sin_addr;
    req.imr_interface = make_address(interface_address, 0).sin_addr;
    ::setsockopt(fd_of(handle_), IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req);
    group_interface_ = 0;
  } catch (...) {
  }
}

void Socket::set_multicast_interface(const std::string& interface_address) {
  const in_addr addr = make_address(interface_address, 0).sin_addr;
  if (::setsockopt(fd_of(handle_), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) raise(errno);
}

void Socket::set_multicast_ttl(int ttl) {
  const unsigned char value = static_cast<unsigned char>(ttl);
  if (::setsockopt(fd_of(handle_), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0) raise(errno);
}

void Socket::set_multicast_loop(bool on) {
  const unsigned char value = on ? 1 : 0;
  if (::setsockopt(fd_of(handle_), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value) != 0) raise(errno);
}

void Socket::set_unicast_ttl(int ttl) { set_int_option(fd_of(handle_), IPPROTO_IP, IP_TTL, ttl); }

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::optional<int> interface_prefix_length(const std::string& interface_address) {
  const auto wanted = parse_ipv4(interface_address);
  if (!wanted) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<int> prefix;
  for (const ifaddrs* entry = list; entry != nullptr && !prefix; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr) != *wanted) continue;
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    prefix = std::popcount(mask);
  }
  ::freeifaddrs(list);
  return prefix;
}

std::string format_ipv4(std::uint32_t address) {
  in_addr addr{};
  addr.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

}  // namespace vantrel::net
