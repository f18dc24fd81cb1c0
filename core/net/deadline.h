// Deadline is the end of one socket operation's time limit, or none; the socket backends wait
// with poll()/WSAPoll() for at most what is left of it.
#pragma once

#include <chrono>

namespace vantrel::net {

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : unlimited_(limit.count() <= 0), end_(std::chrono::steady_clock::now() + limit) {}
  // Milliseconds left for a poll: -1 without a limit, 0 once passed.
  int remaining_ms() const {
    if (unlimited_) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace vantrel::net
