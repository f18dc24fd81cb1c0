#include "tests/support/relay.h"

#include <chrono>

#include "core/errors.h"

namespace vantrel::test {

using namespace std::chrono_literals;

namespace {
// Each wait of the relay's sockets: long enough for any test, and it still ends by itself.
constexpr std::chrono::milliseconds WAIT = 20s;
// How often the accepting thread looks whether the relay is going.
constexpr std::chrono::milliseconds ACCEPT_SLICE = 50ms;
}  // namespace

struct Relay::Pair {
  net::Socket client;
  net::Socket server = net::Socket::tcp();
  std::thread up;
  std::thread down;
};

Relay::Relay(std::uint16_t server_port, std::optional<Flip> flip) : server_port_(server_port), flip_(flip) {
  front_.bind("127.0.0.1", 0);
  front_.listen(static_cast<int>(MAX_CONNECTIONS));
  front_.set_timeout(ACCEPT_SLICE);
  port_ = front_.local_endpoint().port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
  stopping_ = true;
  acceptor_.join();
  // No pair comes after the acceptor; the pumps take the lock, so they are joined outside it.
  std::vector<Pair*> pairs;
  {
    std::lock_guard lock(mutex_);
    for (auto& pair : pairs_) pairs.push_back(pair.get());
  }
  for (Pair* pair : pairs) {
    pair->client.shutdown();
    pair->server.shutdown();
  }
  for (Pair* pair : pairs) {
    pair->up.join();
    pair->down.join();
  }
}

std::vector<std::string> Relay::upstream() const {
  std::lock_guard lock(mutex_);
  return upstream_;
}

std::size_t Relay::connections() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

void Relay::accept_loop() {
  std::size_t taken = 0;
  while (!stopping_ && taken < MAX_CONNECTIONS) {
    std::optional<net::Accepted> accepted;
    try {
      accepted = front_.accept();
    } catch (const TransferError&) {
      return;
    }
    if (!accepted) continue;
    auto pair = std::make_unique<Pair>();
    pair->client = std::move(accepted->socket);
    pair->client.set_timeout(WAIT);
    pair->server.set_timeout(WAIT);
    try {
      pair->server.connect("127.0.0.1", server_port_);
    } catch (const TransferError&) {
      continue;  // the client's connection closes with `pair`
    }
    std::lock_guard lock(mutex_);
    const std::size_t index = taken++;
    upstream_.emplace_back();
    Pair& p = *pair;
    pairs_.push_back(std::move(pair));
    p.up = std::thread([this, &p, index] { pump(p, true, index); });
    p.down = std::thread([this, &p, index] { pump(p, false, index); });
  }
}

void Relay::pump(Pair& pair, bool upstream, std::size_t index) {
  net::Socket& from = upstream ? pair.client : pair.server;
  net::Socket& to = upstream ? pair.server : pair.client;
  const bool flipping = flip_ && index == 0 && flip_->upstream == upstream;
  char buffer[16384];
  std::size_t seen = 0;
  try {
    while (const std::size_t n = from.receive(buffer, sizeof buffer)) {
      if (flipping && flip_->position >= seen && flip_->position < seen + n) {
        char& byte = buffer[flip_->position - seen];
        byte = static_cast<char>(byte ^ 0x20);
        flipped_ = true;
      }
      seen += n;
      if (upstream) {
        std::lock_guard lock(mutex_);
        upstream_[index].append(buffer, n);
      }
      to.send_all(buffer, n);
    }
    // The end of one direction goes on as the end of that direction only.
    to.shutdown_send();
  } catch (const TransferError&) {
    from.shutdown();
    to.shutdown();
  }
}

}  // namespace vantrel::test
