// Socket is the project's small RAII layer over the system's IPv4 sockets (BSD sockets on
// Linux, Winsock on Windows). Each blocking operation waits at most the socket's time limit
// and reports failures as the four failure kinds of core/errors.h:
//   refused connect                      -> ConnectionRefusedError
//   reset / aborted / broken connection  -> ConnectionClosedError
//   time limit passed                    -> TimeoutError
//   anything else                        -> OtherError
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/net/stream.h"

namespace vantrel::fs {
class File;
}

namespace vantrel::net {

// NativeSocket holds a file descriptor on POSIX and a SOCKET on Windows.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

// Endpoint is an IPv4 address in dotted form and a port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

class Socket;

// Accepted is one connection taken from a listener, with the peer's address.
struct Accepted;

class Socket final : public Stream {
 public:
  Socket() = default;
  ~Socket() override;
  Socket(Socket&& other) noexcept
      : Stream(),
        handle_(std::exchange(other.handle_, kInvalidSocket)),
        timeout_(other.timeout_),
        stop_(other.stop_),
        group_interface_(other.group_interface_) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new IPv4 TCP or UDP socket. Throws OtherError when the system has none to give.
  static Socket tcp();
  static Socket udp();

  bool valid() const { return handle_ != kInvalidSocket; }
  NativeSocket native() const { return handle_; }

  // Closes the socket now; the destructor does the same. Safe to call twice.
  void close() noexcept override;
  // Shuts both directions down without closing, which wakes operations waiting in other threads.
  void shutdown() noexcept override;
  // Ends this side's sending in order (the peer reads the end of the stream) and keeps
  // receiving.
  void shutdown_send();
  // Makes the coming close() reset the connection (linger 0) instead of ending it in order, so
  // that the peer reads a failure rather than a clean end. Quietly nothing on a closed socket.
  void reset_on_close() noexcept;

  // Time limit of each blocking operation (connect, accept, one receive, one whole send_all,
  // one receive_from). Zero or negative means no limit.
  void set_timeout(std::chrono::milliseconds limit) override { timeout_ = limit; }
  std::chrono::milliseconds timeout() const override { return timeout_; }

  // A flag, set from any thread, that ends this socket's waits early: while one is given, every
  // wait looks at it at least every tenth of a second and, once it is true, the operation
  // ends as after shutdown() (a receive reads the connection as closed, the others fail as a
  // closed connection). The flag must outlive its use; nullptr takes it away.
  void set_stop_flag(const std::atomic<bool>* flag) override { stop_ = flag; }

  void set_reuse_address(bool on);
  // SO_REUSEPORT where the system has it; quietly nothing where it does not.
  void set_reuse_port(bool on);
  void set_keepalive(bool on);
  void set_nodelay(bool on);

  void bind(const std::string& host, std::uint16_t port);
  void listen(int backlog);
  Endpoint local_endpoint() const;

  // Waits up to the time limit for a connection; nothing when the wait timed out.
  std::optional<Accepted> accept();

  // Connects within the time limit. The unspecified address 0.0.0.0 and port 0 are refused
  // with OtherError before anything is tried.
  void connect(const std::string& host, std::uint16_t port);

  // Receives between 1 and `size` bytes, or 0 once the peer has closed its side.
  std::size_t receive(void* buffer, std::size_t size) override;
  // Whether the peer has closed or reset the connection (or this side shut it down), looked at
  // at once, without waiting and without taking a byte. False while the connection is open, also
  // when bytes are waiting to be read.
  bool peer_closed() const noexcept override;
  // Whether a receive would return at once: bytes are waiting, or the peer closed or reset.
  bool readable_now() const noexcept;
  // Sends every byte, within one time limit for the whole call.
  void send_all(const void* data, std::size_t size) override;
  // Sends `count` bytes of `file` starting at `offset`, without copying them through user
  // space where the system allows; returns the bytes sent, fewer only at the end of the file.
  // The whole call is bounded by one time limit.
  std::size_t send_file(fs::File& file, std::uint64_t offset, std::size_t count) override;

  // Datagrams.
  void send_to(const void* data, std::size_t size, const Endpoint& to);
  // One datagram into `buffer`; nothing when the time limit passed. Longer datagrams are cut.
  std::optional<std::size_t> receive_from(void* buffer, std::size_t size, Endpoint& from);
  // Connects a datagram socket (sends nothing; only fixes the route and the local address).
  void connect_datagram(const std::string& host, std::uint16_t port);

  // IPv4 multicast settings; `interface_address` is the dotted address of the interface.
  // After a join, receive_from passes group datagrams only from the interface joined last, even
  // where the system would hand over those of groups other sockets joined on other interfaces.
  void join_multicast(const std::string& group, const std::string& interface_address);
  void leave_multicast(const std::string& group, const std::string& interface_address) noexcept;
  void set_multicast_interface(const std::string& interface_address);
  void set_multicast_ttl(int ttl);
  void set_multicast_loop(bool on);
  void set_unicast_ttl(int ttl);

 private:
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  friend struct SocketAccess;

  NativeSocket handle_ = kInvalidSocket;
  std::chrono::milliseconds timeout_{0};
  const std::atomic<bool>* stop_ = nullptr;
  unsigned group_interface_ = 0;  // system index of the joined interface; 0: no filter
};

struct Accepted {
  Socket socket;
  Endpoint peer;
};

// Parses dotted IPv4 text into the 4-byte network form; nothing when it is not an address.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);  // host byte order
std::string format_ipv4(std::uint32_t address);                     // host byte order in

// The prefix length of the subnet of the interface that holds IPv4 `interface_address` (24 for
// a /24); nothing when no interface holds it.
std::optional<int> interface_prefix_length(const std::string& interface_address);

// True when `source` lies in the subnet of `interface_address` with `prefix_length` bits
// (all host byte order): a neighbour on the same link.
inline bool same_subnet(std::uint32_t source, std::uint32_t interface_address, int prefix_length) {
  if (prefix_length <= 0) return true;
  if (prefix_length > 32) prefix_length = 32;
  const std::uint32_t mask = prefix_length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length);
  return (source & mask) == (interface_address & mask);
}

}  // namespace vantrel::net
