// Relay stands between a client and a server on loopback, as the network between two nodes:
// it forwards every connection it takes to the server's port, keeps what each carried toward
// the server, and can change one byte of the first connection, as a faulty or hostile network
// would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/socket.h"

namespace vantrel::test {

class Relay {
 public:
  // Which byte of the first connection to change: in the bytes toward the server (`upstream`)
  // or back toward the client, at `position`.
  struct Flip {
    bool upstream = true;
    std::size_t position = 0;
  };
  // Connections taken at most; later ones wait in the backlog until the relay goes.
  static constexpr std::size_t MAX_CONNECTIONS = 64;

  explicit Relay(std::uint16_t server_port, std::optional<Flip> flip = std::nullopt);
  // Ends every connection and joins every thread.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  bool flipped() const { return flipped_; }
  // The bytes each connection carried toward the server so far, in the order they came.
  std::vector<std::string> upstream() const;
  std::size_t connections() const;

 private:
  struct Pair;
  void accept_loop();
  void pump(Pair& pair, bool upstream, std::size_t index);

  std::uint16_t server_port_;
  std::optional<Flip> flip_;
  net::Socket front_ = net::Socket::tcp();
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> flipped_{false};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Pair>> pairs_;  // guarded by mutex_
  std::vector<std::string> upstream_;         // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace vantrel::test
