// Loop is what the responder and the querier ask of the engine's event loop: the time, timers,
// randomness and sending. Everything behind it runs on the loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/mdns/clock.h"
#include "core/net/socket.h"

namespace vantrel::mdns {

using TimerId = std::uint64_t;

class Loop {
 public:
  virtual ~Loop() = default;
  virtual TimePoint now() const = 0;
  virtual TimerId at(TimePoint when, std::function<void()> task) = 0;
  virtual void cancel_timer(TimerId id) = 0;
  // A uniformly drawn duration in [low, high].
  virtual Duration random_between(Duration low, Duration high) = 0;
  // To the multicast group, or to `to` when given.
  virtual void send(const std::vector<std::uint8_t>& bytes, const std::optional<net::Endpoint>& to) = 0;
};

}  // namespace vantrel::mdns
