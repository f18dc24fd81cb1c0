// The engine's view of time, behind an interface so that tests can drive it by hand.
#pragma once

#include <chrono>

namespace vantrel::mdns {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Clock tells the engine the time on which its timers run.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // The longest real-time sleep between two looks at now(): a clock that jumps by itself (a
  // test clock) wakes the event loop often; the steady clock lets it sleep until the deadline.
  virtual Duration max_sleep() const = 0;
};

// SteadyClock is the real monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Duration max_sleep() const override { return std::chrono::hours(1); }
};

}  // namespace vantrel::mdns
