// Windows implementation of Socket over Winsock 2: every socket is non-blocking
// (ioctlsocket FIONBIO) and each operation waits with WSAPoll() for at most the socket's time
// limit, exactly as the POSIX version does with poll().
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/net/deadline.h"
#include "core/net/socket.h"
#include "core/protocol.h"
#include "core/sys/win_error.h"

namespace vantrel::net {
namespace {

// Largest single send / recv request, in bytes (the calls take an int count).
constexpr std::size_t MAX_IO = 1u << 30;

SOCKET sock_of(NativeSocket h) { return static_cast<SOCKET>(h); }

[[noreturn]] void raise(int err) {
  const std::string text = sys::win_error_text(static_cast<unsigned long>(err));
  switch (err) {
    case WSAECONNREFUSED:
      throw ConnectionRefusedError(text);
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENOTCONN:
    case WSAENETRESET:  // a connection that keep-alive found broken
      throw ConnectionClosedError(text);
    case WSAETIMEDOUT:
      throw TimeoutError("timed out");
    default:
      throw OtherError(text);
  }
}

[[noreturn]] void raise_last() { raise(::WSAGetLastError()); }

// Winsock starts once per process, on the first socket, and stops when the process ends.
class Winsock {
 public:
  Winsock() {
    WSADATA data{};
    result_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() {
    if (result_ == 0) ::WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  int result() const { return result_; }

 private:
  int result_ = 0;
};

void ensure_winsock() {
  static const Winsock winsock;
  if (winsock.result() != 0) throw OtherError(sys::win_error_text(static_cast<unsigned long>(winsock.result())));
}

// ShutSockets remembers the sockets that shutdown() was called on. WSAPoll does not wake a
// wait in another thread when the socket is shut down locally (poll() on Linux does), so
// waits look at this set between short slices of polling.
class ShutSockets {
 public:
  void add(SOCKET s) {
    std::lock_guard lock(mutex_);
    shut_.insert(s);
  }
  void remove(SOCKET s) {
    std::lock_guard lock(mutex_);
    shut_.erase(s);
  }
  bool contains(SOCKET s) const {
    std::lock_guard lock(mutex_);
    return shut_.count(s) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<SOCKET> shut_;
};

ShutSockets& shut_sockets() {
  static ShutSockets sockets;
  return sockets;
}

// Longest single WSAPoll wait, in milliseconds: how late a wait notices shutdown() or a stop flag.
constexpr int WAKE_SLICE_MS = 50;

// Pause between two tries of a connect that found no free local port.
constexpr int PORT_PAUSE_MS = 20;

enum class Wait { Ready, Shut };

// Waits until the socket is ready for `events` (Ready), is shut down by this process or `stop`
// (when given) is true (Shut), or the deadline passes (TimeoutError). Failed connects wake
// WSAPoll with POLLERR/POLLHUP on Windows 10 2004 and later, the oldest release this program
// supports.
Wait wait_ready(SOCKET s, short events, const Deadline& deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (shut_sockets().contains(s) || (stop != nullptr && stop->load())) return Wait::Shut;
    const int left = deadline.remaining_ms();
    const int slice = left < 0 || left > WAKE_SLICE_MS ? WAKE_SLICE_MS : left;
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const int r = ::WSAPoll(&p, 1, slice);
    if (r > 0) return Wait::Ready;  // readiness, or an error condition that the next call reports
    if (r == 0) {
      if (left == 0) throw TimeoutError("timed out");
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEINTR) raise(err);
  }
}

// Waits as wait_ready does, where a shut socket ends the operation as a closed connection.
void wait_or_raise(SOCKET s, short events, const Deadline& deadline, const std::atomic<bool>* stop) {
  if (wait_ready(s, events, deadline, stop) == Wait::Shut) raise(WSAESHUTDOWN);
}

// Strict dotted-quad parsing with the same rules as glibc's inet_pton(): four decimal parts of
// 0-255, no leading zeros, nothing else. Winsock's own parser is laxer on some inputs.
std::optional<std::uint32_t> parse_dotted(const std::string& text) {
  std::uint32_t result = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && text[start] == '0') return std::nullopt;
    result = (result << 8) | value;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return result;
}

sockaddr_in make_address(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  if (host.empty()) {
    addr.sin_addr.s_addr = ::htonl(INADDR_ANY);
  } else if (const auto parsed = parse_dotted(host)) {
    addr.sin_addr.s_addr = ::htonl(*parsed);
  } else {
    throw OtherError("Invalid IPv4 address: " + host);
  }
  return addr;
}

Endpoint endpoint_of(const sockaddr_in& addr) {
  return Endpoint{format_ipv4(::ntohl(addr.sin_addr.s_addr)), ::ntohs(addr.sin_port)};
}

void set_non_blocking(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, static_cast<long>(FIONBIO), &on) != 0) raise_last();
}

void set_int_option(SOCKET s, int level, int name, int value) {
  const DWORD v = static_cast<DWORD>(value);
  if (::setsockopt(s, level, name, reinterpret_cast<const char*>(&v), sizeof v) != 0) raise_last();
}

// Sends every byte before the deadline.
void send_until(SOCKET s, const char* p, std::size_t size, const Deadline& deadline, const std::atomic<bool>* stop) {
  while (size > 0) {
    const int put = ::send(s, p, static_cast<int>(std::min(size, MAX_IO)), 0);
    if (put != SOCKET_ERROR) {
      p += put;
      size -= static_cast<std::size_t>(put);
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      wait_or_raise(s, POLLOUT, deadline, stop);
    } else if (err != WSAEINTR) {
      raise(err);
    }
  }
}

// FilePosition puts a file's position back on scope exit: send_file reads at explicit
// offsets and, like sendfile(), must leave the position as it found it.
class FilePosition {
 public:
  explicit FilePosition(HANDLE file) : file_(file) {
    const LARGE_INTEGER zero{};
    saved_ = ::SetFilePointerEx(file_, zero, &position_, FILE_CURRENT) != 0;
  }
  ~FilePosition() {
    if (saved_) ::SetFilePointerEx(file_, position_, nullptr, FILE_BEGIN);
  }
  FilePosition(const FilePosition&) = delete;
  FilePosition& operator=(const FilePosition&) = delete;

 private:
  HANDLE file_;
  LARGE_INTEGER position_{};
  bool saved_ = false;
};

}  // namespace

struct SocketAccess {
  static Socket wrap(SOCKET s) { return Socket(static_cast<NativeSocket>(s)); }
};

namespace {

Socket make_socket(int type) {
  ensure_winsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps sockets out of child processes, like SOCK_CLOEXEC.
  const SOCKET s = ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) raise_last();
  Socket socket = SocketAccess::wrap(s);
  set_non_blocking(s);
  if (type == SOCK_DGRAM) {
    // Without this, an ICMP "port unreachable" for an earlier datagram makes the next
    // recvfrom() fail with WSAECONNRESET; unconnected POSIX datagram sockets never see it.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  return socket;
}

}  // namespace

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

Socket Socket::tcp() { return make_socket(SOCK_STREAM); }
Socket Socket::udp() { return make_socket(SOCK_DGRAM); }

void Socket::close() noexcept {
  if (handle_ != kInvalidSocket) {
    shut_sockets().remove(sock_of(handle_));
    ::closesocket(sock_of(handle_));
    handle_ = kInvalidSocket;
  }
}

void Socket::shutdown() noexcept {
  if (handle_ != kInvalidSocket) {
    shut_sockets().add(sock_of(handle_));
    ::shutdown(sock_of(handle_), SD_BOTH);
  }
}

void Socket::shutdown_send() {
  if (::shutdown(sock_of(handle_), SD_SEND) != 0) raise(::WSAGetLastError());
}

void Socket::reset_on_close() noexcept {
  if (handle_ == kInvalidSocket) return;
  const linger now{1, 0};
  ::setsockopt(sock_of(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
}

// Plain SO_REUSEADDR (never SO_EXCLUSIVEADDRUSE): several multicast listeners share one port.
void Socket::set_reuse_address(bool on) { set_int_option(sock_of(handle_), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

// Windows has no SO_REUSEPORT; SO_REUSEADDR already lets datagram sockets share a port.
void Socket::set_reuse_port(bool on) { (void)on; }

void Socket::set_keepalive(bool on) { set_int_option(sock_of(handle_), SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }
void Socket::set_nodelay(bool on) { set_int_option(sock_of(handle_), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

void Socket::bind(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = make_address(host, port);
  if (::bind(sock_of(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) raise_last();
}

void Socket::listen(int backlog) {
  if (::listen(sock_of(handle_), backlog) != 0) raise_last();
}

Endpoint Socket::local_endpoint() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) raise_last();
  return endpoint_of(addr);
}

std::optional<Accepted> Socket::accept() {
  const Deadline deadline(timeout_);
  for (;;) {
    try {
      wait_or_raise(sock_of(handle_), POLLIN, deadline, stop_);
    } catch (const TimeoutError&) {
      return std::nullopt;
    }
    sockaddr_in addr{};
    int len = sizeof addr;
    const SOCKET s = ::accept(sock_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len);
    if (s != INVALID_SOCKET) {
      Socket socket = SocketAccess::wrap(s);
      set_non_blocking(s);
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return Accepted{std::move(socket), endpoint_of(addr)};
    }
    // A connection that vanished before it was taken is not a failure of the listener.
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET || err == WSAECONNABORTED) continue;
    raise(err);
  }
}

void Socket::connect(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = make_address(host, port);
  if (addr.sin_addr.s_addr == htonl(INADDR_ANY) || port == 0)
    throw OtherError("cannot connect to " + host + ":" + std::to_string(port) + ": not a destination");
  const Deadline deadline(timeout_);
  int err = 0;
  for (;;) {
    if (::connect(sock_of(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
    err = ::WSAGetLastError();
    // No free local port (Windows reports it as a lack of buffer space): every port toward this
    // peer is still held by a recent connection, and one comes free as the oldest expires.
    // Until then the connect waits, within its time limit, rather than fail.
    if (err != WSAEADDRNOTAVAIL && err != WSAENOBUFS) break;
    const int left = deadline.remaining_ms();
    if (left == 0) raise(err);
    if (shut_sockets().contains(sock_of(handle_)) || (stop_ != nullptr && stop_->load())) raise(WSAESHUTDOWN);
    ::Sleep(static_cast<DWORD>(left < 0 ? PORT_PAUSE_MS : std::min(left, PORT_PAUSE_MS)));
  }
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS && err != WSAEINTR) raise(err);
  wait_or_raise(sock_of(handle_), POLLOUT, deadline, stop_);
  int result = 0;
  int len = sizeof result;
  if (::getsockopt(sock_of(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &len) != 0) raise_last();
  if (result != 0) raise(result);
}

std::size_t Socket::receive(void* buffer, std::size_t size) {
  const Deadline deadline(timeout_);
  for (;;) {
    const int got = ::recv(sock_of(handle_), static_cast<char*>(buffer), static_cast<int>(std::min(size, MAX_IO)), 0);
    if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
    const int err = ::WSAGetLastError();
    // After its own shutdown a POSIX socket reads as closed by the peer.
    if (err == WSAESHUTDOWN) return 0;
    if (err == WSAEWOULDBLOCK) {
      if (wait_ready(sock_of(handle_), POLLIN, deadline, stop_) == Wait::Shut) return 0;
    } else if (err != WSAEINTR) {
      raise(err);
    }
  }
}

bool Socket::peer_closed() const noexcept {
  char byte = 0;
  const int got = ::recv(sock_of(handle_), &byte, 1, MSG_PEEK);
  if (got != SOCKET_ERROR) return got == 0;
  const int err = ::WSAGetLastError();
  return err != WSAEWOULDBLOCK && err != WSAEINTR;
}

bool Socket::readable_now() const noexcept {
  char byte = 0;
  const int got = ::recv(sock_of(handle_), &byte, 1, MSG_PEEK);
  if (got != SOCKET_ERROR) return true;
  const int err = ::WSAGetLastError();
  return err != WSAEWOULDBLOCK && err != WSAEINTR;
}

void Socket::send_all(const void* data, std::size_t size) {
  send_until(sock_of(handle_), static_cast<const char*>(data), size, Deadline(timeout_), stop_);
}

// Reads and sends in pieces of one protocol chunk. TransmitFile would avoid the copy, but it
// blocks the calling thread without a time limit on a non-blocking socket.
std::size_t Socket::send_file(fs::File& file, std::uint64_t offset, std::size_t count) {
  const Deadline deadline(timeout_);
  const HANDLE h = reinterpret_cast<HANDLE>(file.native());
  const FilePosition keep(h);
  const std::size_t piece = std::min(count, protocol::CHUNK_SIZE);
  const auto buffer = std::make_unique<char[]>(piece > 0 ? piece : 1);
  std::size_t sent = 0;
  while (sent < count) {
    const std::uint64_t at = offset + sent;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(h, buffer.get(), static_cast<DWORD>(std::min(count - sent, piece)), &got, &where)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      throw OtherError(sys::win_error_text(err));
    }
    if (got == 0) break;  // end of the file
    send_until(sock_of(handle_), buffer.get(), got, deadline, stop_);
    sent += got;
  }
  return sent;
}

void Socket::send_to(const void* data, std::size_t size, const Endpoint& to) {
  const sockaddr_in addr = make_address(to.host, to.port);
  const Deadline deadline(timeout_);
  for (;;) {
    const int put = ::sendto(sock_of(handle_), static_cast<const char*>(data), static_cast<int>(std::min(size, MAX_IO)),
                             0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (put != SOCKET_ERROR) return;
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      wait_or_raise(sock_of(handle_), POLLOUT, deadline, stop_);
    } else if (err != WSAEINTR) {
      raise(err);
    }
  }
}

std::optional<std::size_t> Socket::receive_from(void* buffer, std::size_t size, Endpoint& from) {
  const Deadline deadline(timeout_);
  for (;;) {
    sockaddr_in addr{};
    int len = sizeof addr;
    const int want = static_cast<int>(std::min(size, MAX_IO));
    const int got = ::recvfrom(sock_of(handle_), static_cast<char*>(buffer), want, 0, reinterpret_cast<sockaddr*>(&addr),
                               &len);
    if (got != SOCKET_ERROR) {
      from = endpoint_of(addr);
      return static_cast<std::size_t>(got);
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEMSGSIZE) {
      // Winsock reports a datagram longer than the buffer as an error after filling the buffer;
      // POSIX returns the cut datagram.
      from = endpoint_of(addr);
      return static_cast<std::size_t>(want);
    }
    if (err == WSAESHUTDOWN) return 0;  // as on POSIX, an empty read after shutdown()
    if (err == WSAEWOULDBLOCK) {
      try {
        if (wait_ready(sock_of(handle_), POLLIN, deadline, stop_) == Wait::Shut) return 0;
      } catch (const TimeoutError&) {
        return std::nullopt;
      }
    } else if (err != WSAEINTR) {
      raise(err);
    }
  }
}

void Socket::connect_datagram(const std::string& host, std::uint16_t port) {
  const sockaddr_in addr = make_address(host, port);
  if (::connect(sock_of(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) raise_last();
}

void Socket::join_multicast(const std::string& group, const std::string& interface_address) {
  ip_mreq req{};
  req.imr_multiaddr = make_address(group, 0).sin_addr;
  req.imr_interface = make_address(interface_address, 0).sin_addr;
  if (::setsockopt(sock_of(handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req), sizeof req) != 0)
    raise_last();
}

void Socket::leave_multicast(const std::string& group, const std::string& interface_address) noexcept {
  try {
    ip_mreq req{};
    req.imr_multiaddr = make_address(group, 0).sin_addr;
    req.imr_interface = make_address(interface_address, 0).sin_addr;
    ::setsockopt(sock_of(handle_), IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&req), sizeof req);
  } catch (...) {
  }
}

void Socket::set_multicast_interface(const std::string& interface_address) {
  const in_addr addr = make_address(interface_address, 0).sin_addr;
  if (::setsockopt(sock_of(handle_), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&addr), sizeof addr) !=
      0)
    raise_last();
}

// Winsock takes the multicast TTL and loop settings as DWORDs, not as the single bytes of POSIX.
void Socket::set_multicast_ttl(int ttl) { set_int_option(sock_of(handle_), IPPROTO_IP, IP_MULTICAST_TTL, ttl); }

void Socket::set_multicast_loop(bool on) {
  set_int_option(sock_of(handle_), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

void Socket::set_unicast_ttl(int ttl) { set_int_option(sock_of(handle_), IPPROTO_IP, IP_TTL, ttl); }

std::optional<std::uint32_t> parse_ipv4(const std::string& text) { return parse_dotted(text); }

std::optional<int> interface_prefix_length(const std::string& interface_address) {
  const auto wanted = parse_ipv4(interface_address);
  if (!wanted) return std::nullopt;
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<char[]>(size);
    result = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (result != NO_ERROR) return std::nullopt;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr; adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const auto* addr = unicast->Address.lpSockaddr;
      if (addr == nullptr || addr->sa_family != AF_INET) continue;
      if (ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) == *wanted)
        return static_cast<int>(unicast->OnLinkPrefixLength);
    }
  }
  return std::nullopt;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace vantrel::net
