#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/errors.h"
#include "platform/process.h"

extern char** environ;

namespace vantrel::platform {
namespace {

// Poll step of the bounded waits, in milliseconds.
constexpr int WAIT_STEP_MS = 5;

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string start_failure(const std::vector<std::string>& argv, int error) {
  return "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]) + ": " + std::strerror(error);
}

// Waits for `pid` at most `limit`; its status, or nothing when it still runs.
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_STEP_MS));
  }
}

}  // namespace

int run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw OtherError("cannot start an empty command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Streams of the C++ library are opened without close-on-exec; the child gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  std::vector<char*> args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw OtherError(start_failure(argv, rc));
  if (auto status = wait_bounded(pid, timeout)) return *status;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  throw TimeoutError(argv[0] + " did not end within " + std::to_string(timeout.count()) + " ms");
}

std::optional<int> start_and_wait_briefly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) throw OtherError("cannot start an empty command");
  // A middle process starts the program, waits for it up to the limit and reports back through
  // a pipe; when it exits, a program still running is adopted by init, so no zombie is left.
  // Between fork and exec only async-signal-safe calls are made.
  std::vector<char*> args = c_argv(argv);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw OtherError(start_failure(argv, errno));
  const long limit_ms = static_cast<long>(limit.count());
  const pid_t middle = fork();
  if (middle < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    throw OtherError(start_failure(argv, error));
  }
  if (middle == 0) {
    close(report[0]);
    int exec_error[2];
    if (pipe2(exec_error, O_CLOEXEC) != 0) _exit(127);
    const pid_t child = fork();
    if (child == 0) {
      close(exec_error[0]);
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2) close(null_fd);
      }
      // Nothing of ours but the exec-error pipe (close-on-exec) reaches the program.
      const auto keep = static_cast<unsigned>(exec_error[1]);
      if (keep > 3) close_range(3, keep - 1, 0);
      close_range(keep + 1, ~0U, 0);
      setsid();
      execvp(args[0], args.data());
      const int error = errno;
      (void)!write(exec_error[1], &error, sizeof error);
      _exit(127);
    }
    close(exec_error[1]);
    // Message: {0, errno} when the start failed, {1, status} when it ended, {2, 0} when running.
    int message[2] = {2, 0};
    if (child < 0) {
      message[0] = 0;
      message[1] = errno;
    } else {
      int error = 0;
      if (read(exec_error[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        message[0] = 0;
        message[1] = error;
        waitpid(child, nullptr, 0);
      } else {
        for (long waited = 0;; waited += WAIT_STEP_MS) {
          int status = 0;
          if (waitpid(child, &status, WNOHANG) == child) {
            message[0] = 1;
            message[1] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
          }
          if (waited >= limit_ms) break;
          const timespec step{0, WAIT_STEP_MS * 1000000L};
          nanosleep(&step, nullptr);
        }
      }
    }
    (void)!write(report[1], message, sizeof message);
    _exit(0);
  }
  close(report[1]);
  int message[2] = {0, EIO};
  ssize_t got = 0;
  pollfd pfd{report[0], POLLIN, 0};
  // The middle process reports within the limit plus its start; a second more is ample.
  const int poll_ms = static_cast<int>(limit_ms) + 1000;
  if (poll(&pfd, 1, poll_ms) > 0) got = read(report[0], message, sizeof message);
  close(report[0]);
  if (got != static_cast<ssize_t>(sizeof message)) kill(middle, SIGKILL);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof message)) throw OtherError(start_failure(argv, EIO));
  if (message[0] == 0) throw OtherError(start_failure(argv, message[1]));
  if (message[0] == 1) return message[1];
  return std::nullopt;
}

void start_detached(const std::vector<std::string>& argv) { start_and_wait_briefly(argv, std::chrono::milliseconds(0)); }

}  // namespace vantrel::platform
