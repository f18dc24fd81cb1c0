/*
 * Carries packets between engines and raw endpoints on the sender's own thread: a send runs
 * deliver(), which logs the packet and picks the target nodes under the network's lock, then calls
 * their receivers under each node's lock. Time moves only through advance(), which alternates
 * small clock steps with settle(). Transports keep a reference to the network, so it must outlive
 * them.
 */
#include "tests/support/fake_mdns.h"

#include <algorithm>

#include "core/errors.h"

namespace vantrel::test {

mdns::TimePoint FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::advance(mdns::Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

// Shared by the network's list and its transport, so a delivery that has already picked the node
// can still look at it after the transport is gone. The engine pointer is set and cleared under
// the network's lock, the receiver under the node's own.
struct FakeNetwork::Node {
  net::Endpoint endpoint;
  std::mutex mutex;  // held while delivering, so close() waits for a delivery in progress
  bool open = true;
  mdns::Transport::Receiver receiver;
  mdns::Engine* engine = nullptr;
};

// FakeTransport is one endpoint of a FakeNetwork.
class FakeTransport final : public mdns::Transport {
 public:
  FakeTransport(FakeNetwork& network, std::shared_ptr<FakeNetwork::Node> node) : network_(network), node_(std::move(node)) {}
  ~FakeTransport() override { close(); }

  void start(Receiver receiver) override {
    // Until this has run the receiver is empty, and deliver() passes the node over.
    std::lock_guard lock(node_->mutex);
    node_->receiver = std::move(receiver);
  }
  void send_multicast(const std::vector<std::uint8_t>& bytes) override { network_.deliver(bytes, node_->endpoint, std::nullopt); }
  void send_unicast(const std::vector<std::uint8_t>& bytes, const net::Endpoint& to) override {
    network_.deliver(bytes, node_->endpoint, to);
  }
  int prefix_length() const override { return network_.prefix_length(); }
  void close() override {
    {
      // The two locks are taken one after the other, never nested. Clearing the engine first keeps
      // later settle() calls from collecting it; the second lock then waits out a running
      // delivery.
      std::lock_guard lock(network_.mutex_);
      node_->engine = nullptr;
    }
    std::lock_guard lock(node_->mutex);
    node_->open = false;
    node_->receiver = nullptr;
  }

 private:
  FakeNetwork& network_;
  std::shared_ptr<FakeNetwork::Node> node_;
};

FakeNetwork::FakeNetwork(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
FakeNetwork::~FakeNetwork() = default;

std::unique_ptr<mdns::Transport> FakeNetwork::transport(const std::string& address, std::uint16_t port) {
  auto node = std::make_shared<Node>();
  node->endpoint = net::Endpoint{address, port};
  std::lock_guard lock(mutex_);
  nodes_.push_back(node);
  return std::make_unique<FakeTransport>(*this, node);
}

std::unique_ptr<mdns::Engine> FakeNetwork::engine(const std::string& address, std::uint64_t seed, const std::string& host_name) {
  auto node = std::make_shared<Node>();
  node->endpoint = net::Endpoint{address, mdns::MDNS_PORT};
  {
    // No lock is held while the engine is built below, since anything it sends meanwhile goes
    // through deliver(), which takes the same mutex.
    std::lock_guard lock(mutex_);
    nodes_.push_back(node);
  }
  mdns::EngineOptions options;
  options.interface_address = address;
  options.transport = std::make_unique<FakeTransport>(*this, node);
  options.clock = clock_;
  options.seed = seed;
  options.host_name = host_name;
  auto engine = std::make_unique<mdns::Engine>(std::move(options));
  std::lock_guard lock(mutex_);
  // If the transport was closed already, the pointer stays null and settle() leaves the engine
  // alone.
  if (node->open) node->engine = engine.get();
  return engine;
}

void FakeNetwork::inject(const std::vector<std::uint8_t>& bytes, const net::Endpoint& from, const std::optional<net::Endpoint>& to) {
  deliver(bytes, from, to);
}

void FakeNetwork::deliver(const std::vector<std::uint8_t>& bytes, const net::Endpoint& from, const std::optional<net::Endpoint>& to) {
  // Bytes that do not decode are still logged and delivered, just without a message, so tests can
  // send malformed packets.
  SentPacket packet{clock_->now(), from, to, bytes, std::nullopt};
  try {
    packet.message = mdns::decode(bytes);
  } catch (const FormatError&) {
  }
  std::vector<std::shared_ptr<Node>> targets;
  {
    std::lock_guard lock(mutex_);
    // The drop function runs under the network's lock, so it must not call back into packets() or
    // other locking methods. A dropped packet does not count as sent either.
    if (drop_ && drop_(packet)) return;
    log_.push_back(packet);
    for (const auto& node : nodes_) {
      const bool reached = to ? node->endpoint == *to : node->endpoint.port == mdns::MDNS_PORT;
      if (reached) targets.push_back(node);
    }
  }
  ++sent_;
  for (const auto& node : targets) {
    // The receiver runs with its node locked, so it must not multicast or close its transport from
    // within the call: both would lock this mutex again.
    std::lock_guard lock(node->mutex);
    if (node->open && node->receiver) node->receiver(mdns::Datagram{bytes, from});
  }
}

void FakeNetwork::settle() {
  for (int round = 0; round < 1000; ++round) {
    // An engine that was idle may get new work from one waited for after it. So the network is
    // quiet only when a whole round leaves the count unchanged: if it goes from 4 to 5, another
    // round follows. The limit of 1000 rounds ends the wait when engines keep sending.
    const std::uint64_t before = sent_;
    std::vector<mdns::Engine*> engines;
    {
      std::lock_guard lock(mutex_);
      for (const auto& node : nodes_)
        if (node->engine) engines.push_back(node->engine);
    }
    for (auto* engine : engines) {
      try {
        engine->wait_idle();
      } catch (const OtherError&) {
        // closed meanwhile
      }
    }
    if (sent_ == before) return;
  }
}

void FakeNetwork::advance(mdns::Duration total, mdns::Duration step) {
  settle();
  // The last step is cut to fit: 25 ms in steps of 10 moves the clock by 10, 10 and 5. The step
  // must be above zero, or the loop would not end.
  for (mdns::Duration done{}; done < total; done += step) {
    clock_->advance(std::min(step, total - done));
    settle();
  }
}

void FakeNetwork::set_drop(std::function<bool(const SentPacket&)> drop) {
  std::lock_guard lock(mutex_);
  drop_ = std::move(drop);
}

std::vector<SentPacket> FakeNetwork::packets() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeNetwork::clear_packets() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

bool has_question(const mdns::Message& m, const std::string& name, std::uint16_t type) {
  return std::any_of(m.questions.begin(), m.questions.end(),
                     [&](const mdns::Question& q) { return q.type == type && mdns::names_equal(q.name, mdns::parse_name(name)); });
}

bool has_answer(const mdns::Message& m, const std::string& name, std::uint16_t type) {
  return std::any_of(m.answers.begin(), m.answers.end(),
                     [&](const mdns::Record& r) { return r.type == type && mdns::names_equal(r.name, mdns::parse_name(name)); });
}

}  // namespace vantrel::test
