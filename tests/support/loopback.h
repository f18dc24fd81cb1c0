// LoopbackListener listens on 127.0.0.1, on a port the system chooses, and makes and takes plain
// connections to itself for tests; every wait is bounded by the limit it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "core/errors.h"
#include "core/net/socket.h"

namespace vantrel::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(std::chrono::milliseconds limit) : limit_(limit) {
    socket_.bind("127.0.0.1", 0);
    socket_.listen(16);
    socket_.set_timeout(limit);
  }

  std::uint16_t port() const { return socket_.local_endpoint().port; }

  // A client socket connected to the listener.
  net::Socket connect() const {
    net::Socket client = net::Socket::tcp();
    client.set_timeout(limit_);
    client.connect("127.0.0.1", port());
    return client;
  }

  // The server's end of the next connection; TimeoutError when none came within the limit.
  net::Socket take() {
    auto accepted = socket_.accept();
    if (!accepted) throw TimeoutError("nobody connected");
    accepted->socket.set_timeout(limit_);
    return std::move(accepted->socket);
  }

 private:
  std::chrono::milliseconds limit_;
  net::Socket socket_ = net::Socket::tcp();
};

}  // namespace vantrel::test
