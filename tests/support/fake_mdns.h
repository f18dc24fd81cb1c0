// A fake clock and an in-memory network for multicast DNS engine tests: several engines (and
// raw endpoints) exchange packets through memory, on a clock the test advances by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mdns/clock.h"
#include "core/mdns/engine.h"
#include "core/mdns/transport.h"
#include "core/mdns/wire.h"

namespace vantrel::test {

// FakeClock stands still until the test advances it.
class FakeClock final : public mdns::Clock {
 public:
  mdns::TimePoint now() const override;
  // The event loop looks again every millisecond of real time.
  mdns::Duration max_sleep() const override { return std::chrono::milliseconds(1); }
  void advance(mdns::Duration by);

 private:
  mutable std::mutex mutex_;
  mdns::TimePoint now_ = mdns::TimePoint{} + std::chrono::hours(1);
};

// SentPacket is one packet that crossed the fake network, as the network's log keeps it.
struct SentPacket {
  mdns::TimePoint time;
  net::Endpoint from;
  std::optional<net::Endpoint> to;  // absent: multicast
  std::vector<std::uint8_t> bytes;
  std::optional<mdns::Message> message;  // decoded, when it decodes
};

// FakeNetwork connects its transports: a multicast reaches every transport on port 5353, the
// sender's own included (multicast loop); a unicast reaches the transport at that endpoint.
// Its transports report a /24 subnet unless told otherwise.
class FakeNetwork {
 public:
  explicit FakeNetwork(std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>());
  ~FakeNetwork();

  FakeClock& clock() { return *clock_; }
  std::shared_ptr<FakeClock> clock_ptr() { return clock_; }

  // A transport at address:port on this network.
  std::unique_ptr<mdns::Transport> transport(const std::string& address, std::uint16_t port = mdns::MDNS_PORT);
  // An engine on this network; settle() waits for it while its transport is open.
  std::unique_ptr<mdns::Engine> engine(const std::string& address, std::uint64_t seed, const std::string& host_name = "");

  // Sends bytes from any endpoint, as a host without an engine would.
  void inject(const std::vector<std::uint8_t>& bytes, const net::Endpoint& from, const std::optional<net::Endpoint>& to = {});

  // Waits until every engine has handled everything sent so far and the network is quiet.
  void settle();
  // Advances the clock by `total` in steps of `step`, settling after each.
  void advance(mdns::Duration total, mdns::Duration step = std::chrono::milliseconds(10));

  // The subnet prefix length the transports report (0: unknown).
  void set_prefix_length(int bits) { prefix_length_ = bits; }
  int prefix_length() const { return prefix_length_; }

  // Packets that match `drop` are lost (and not logged).
  void set_drop(std::function<bool(const SentPacket&)> drop);

  std::vector<SentPacket> packets() const;
  void clear_packets();

 private:
  struct Node;
  friend class FakeTransport;
  void deliver(const std::vector<std::uint8_t>& bytes, const net::Endpoint& from, const std::optional<net::Endpoint>& to);

  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<SentPacket> log_;
  std::function<bool(const SentPacket&)> drop_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> prefix_length_{24};
};

// Helpers for reading the log.
bool has_question(const mdns::Message& m, const std::string& name, std::uint16_t type);
bool has_answer(const mdns::Message& m, const std::string& name, std::uint16_t type);

}  // namespace vantrel::test
