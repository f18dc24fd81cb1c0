// The system's requests to end the program: SIGINT and SIGTERM on Linux; Ctrl-C, Ctrl-Break and
// closing the console on Windows.
#pragma once
#include <functional>
#include <memory>

namespace vantrel::platform {

// StopRequests calls `handler` on a thread of its own when the system asks the program to end,
// so the program can quit as its own Quit does (saying its goodbyes on the network). After the
// first request the system's default handling is back, so a second request ends the program at
// once. The destructor restores the default handling and ends the thread. One at a time.
class StopRequests {
 public:
  explicit StopRequests(std::function<void()> handler);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::platform
