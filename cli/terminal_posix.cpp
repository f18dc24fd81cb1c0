// POSIX terminal layer: isatty/ioctl for the terminal, a self-pipe that the signal handler
// writes to, and poll() over standard input and that pipe for timed reads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

#include "cli/terminal.h"

namespace vantrel::cli::term {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal_count{0};
int g_wake_pipe[2] = {-1, -1};  // [0] read end, polled; [1] write end, written by the handler
std::once_flag g_install_once;

// Input that arrived after the end of the line that was returned (pipes may deliver several
// lines at once); guarded by g_input_mutex.
std::mutex g_input_mutex;
std::string g_input_rest;

int fd_of(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

void wake_all() {
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    // The pipe is never drained, so one byte keeps it readable for every later wait.
    [[maybe_unused]] const ssize_t n = ::write(g_wake_pipe[1], &byte, 1);
  }
}

extern "C" void on_signal(int) {
  g_interrupted.store(true);
  // A second Ctrl-C while the first is still being handled ends the process at once.
  if (g_signal_count.fetch_add(1) >= 1) ::_exit(130);
  wake_all();
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool take_line(std::string& line) {
  const auto end = g_input_rest.find('\n');
  if (end == std::string::npos) return false;
  line = g_input_rest.substr(0, end);
  g_input_rest.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

bool is_terminal(Stream stream) { return ::isatty(fd_of(stream)) == 1; }

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

int width(Stream stream) {
  winsize size{};
  if (::ioctl(fd_of(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void prepare_streams() {}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void install_interrupt_handler() {
  std::call_once(g_install_once, [] {
    if (::pipe(g_wake_pipe) == 0) {
      for (int fd : g_wake_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(g_wake_pipe[1], F_SETFL, O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // A closed output pipe (vantrel-cli peers | head) must not kill the process mid-shutdown.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

bool interrupted() { return g_interrupted.load(); }

// A signal handler returns at once and the program stops by itself.
void stop_complete() {}

void request_interrupt() {
  g_interrupted.store(true);
  wake_all();
}

bool wait_for_interrupt(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Bounded by the deadline; the loop only repeats after EINTR.
  while (!g_interrupted.load()) {
    const int left = millis_until(deadline);
    if (left == 0 || g_wake_pipe[0] < 0) {
      if (g_wake_pipe[0] < 0 && left > 0) ::poll(nullptr, 0, left);
      return g_interrupted.load();
    }
    pollfd wake{g_wake_pipe[0], POLLIN, 0};
    const int rc = ::poll(&wake, 1, left);
    if (rc < 0 && errno != EINTR) return g_interrupted.load();
  }
  return true;
}

void discard_pending_input() {
  std::lock_guard lock(g_input_mutex);
  g_input_rest.clear();
  if (input_is_terminal()) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

LineRead read_line(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(g_input_mutex);
  LineRead result;
  if (take_line(result.text)) {
    result.kind = LineRead::Kind::Line;
    return result;
  }
  // Bounded by the deadline: each pass waits at most until it.
  while (true) {
    if (g_interrupted.load()) return {LineRead::Kind::Interrupted, {}};
    const int left = millis_until(deadline);
    if (left == 0) return {LineRead::Kind::TimedOut, {}};
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}};
    const int rc = ::poll(fds, g_wake_pipe[0] >= 0 ? 2 : 1, left);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {LineRead::Kind::Closed, {}};
    }
    if (rc == 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[512];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // End of input: a last line without its line end still counts.
        if (g_input_rest.empty()) return {LineRead::Kind::Closed, {}};
        result.kind = LineRead::Kind::Line;
        result.text = std::move(g_input_rest);
        g_input_rest.clear();
        return result;
      }
      g_input_rest.append(buffer, static_cast<std::size_t>(n));
      if (take_line(result.text)) {
        result.kind = LineRead::Kind::Line;
        return result;
      }
    }
  }
}

}  // namespace vantrel::cli::term
