// Small clock helpers: local time (one implementation per OS) and the monotonic reading.
#pragma once

#include <chrono>
#include <ctime>

namespace vantrel::sys {

// Broken-down local time for a time_t, thread-safe.
std::tm local_time(std::time_t t);

// The steady clock's reading in seconds: the default clock of components that take an
// injectable monotonic clock.
inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace vantrel::sys
