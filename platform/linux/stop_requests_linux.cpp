/*
 * Turns SIGINT and SIGTERM into calls of an ordinary function on a normal thread, where locks and
 * allocation are allowed. The signal handler only writes a byte to a pipe; a watcher thread polls
 * that pipe and runs the handler. A second pipe lets the destructor wake the watcher so that it
 * can be joined.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "core/errors.h"
#include "platform/stop_requests.h"

namespace vantrel::platform {

namespace {

constexpr int WATCHED[] = {SIGINT, SIGTERM};

// The write end of the pipe that the signal handler reports through (-1 when none is set up).
std::atomic<int> signal_pipe{-1};

void on_signal(int signal_number) {
  // The interrupted code may be about to read errno, which sigaction and write can change.
  const int saved_errno = errno;
  // A second request gets the default handling: the program ends at once.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signal_number);
    [[maybe_unused]] const auto written = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// Pipe is a pipe whose ends close when it goes.
struct Pipe {
  Pipe() {
    // O_NONBLOCK keeps the signal handler from blocking on a full pipe and lets watch() drain
    // until read fails with EAGAIN.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw OtherError(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int fds[2] = {-1, -1};
};

}  // namespace

class StopRequests::Impl {
 public:
  explicit Impl(std::function<void()> handler) : handler_(std::move(handler)) {
    // Published before the handlers are installed, so that the first signal already finds a pipe.
    signal_pipe = signals_.fds[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) sigaction(WATCHED[i], &action, &previous_[i]);
    watcher_ = std::thread([this] { watch(); });
  }

  ~Impl() {
    for (int i = 0; i < 2; ++i) sigaction(WATCHED[i], &previous_[i], nullptr);
    signal_pipe = -1;
    const char byte = 0;
    [[maybe_unused]] const auto written = write(wake_.fds[1], &byte, 1);
    watcher_.join();
  }

 private:
  void watch() {
    for (;;) {
      pollfd fds[2] = {{signals_.fds[0], POLLIN, 0}, {wake_.fds[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the signal pipe: once destruction has begun, a request still unread is
      // dropped.
      if (fds[1].revents != 0) return;
      char byte = 0;
      while (read(signals_.fds[0], &byte, 1) == 1) {
        if (handler_) handler_();
      }
    }
  }

  std::function<void()> handler_;
  Pipe signals_;
  Pipe wake_;
  struct sigaction previous_[2] {};
  std::thread watcher_;
};

StopRequests::StopRequests(std::function<void()> handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

StopRequests::~StopRequests() = default;

}  // namespace vantrel::platform
