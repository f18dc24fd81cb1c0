/*
 * Keeps one instance per session and lets a later start raise the first. A non-blocking flock on a
 * file in the runtime folder decides who is first; the winner moves the descriptor into
 * SessionLock, whose thread listens on a Unix socket beside the lock file. A later start connects
 * there, sends the request and learns from the answer whether a handler ran without throwing. The
 * lock must be held before the socket path is replaced, or a live instance would lose its channel.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "platform/app_info.h"
#include "platform/linux/runtime_dir_linux.h"
#include "platform/single_instance.h"
#include "platform/single_instance_impl.h"

namespace vantrel::platform {
namespace {

// How long either side of the raise channel waits for the other, in milliseconds.
constexpr int RAISE_REPLY_TIMEOUT_MS = 2000;
constexpr char RAISE_REQUEST[] = "raise\n";
constexpr char RAISE_DONE[] = "ok\n";
constexpr char RAISE_NOBODY[] = "none\n";

// UniqueFd closes a descriptor when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  // Leaves -1 in the source, so each descriptor is closed by one owner only.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for its zero byte: with Linux's 108-byte sun_path, 107 bytes fit and 108
  // are refused rather than cut short.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int rc = 0;
  do rc = poll(&pfd, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  // A hang-up or socket error counts as readable as well; the recv that follows then reports it.
  return rc > 0;
}

// SessionLock holds the session's instance lock and serves the raise channel on a thread of
// its own until it goes.
class SessionLock : public InstanceGuard::Impl {
 public:
  SessionLock(UniqueFd lock, std::filesystem::path socket_path) : lock_(std::move(lock)) {
    start_channel(std::move(socket_path));
  }

  ~SessionLock() override {
    // Joinable only when the whole channel came up. The byte wakes the endless poll, and the join
    // must finish before the members the thread uses are destroyed.
    if (listener_.joinable()) {
      const char stop = 1;
      (void)!write(wake_write_.get(), &stop, 1);
      listener_.join();
      unlink(socket_path_.c_str());
    }
    // Closing lock_ afterwards frees the instance lock for the next start.
  }

  void on_raise_request(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  // Each early return leaves the listener unstarted: the instance lock still holds, and only
  // raising is unavailable.
  void start_channel(std::filesystem::path socket_path) {
    sockaddr_un address{};
    if (!make_address(socket_path, address)) return;
    UniqueFd listen_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listen_fd.get() < 0) return;
    // A socket left by an instance that died is stale: holding the lock proves nobody serves it.
    unlink(socket_path.c_str());
    if (bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    if (listen(listen_fd.get(), 8) != 0) return;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) return;
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
    listen_ = std::move(listen_fd);
    socket_path_ = std::move(socket_path);
    // Started last, because serve reads the descriptors without a lock and they must be in place
    // by then.
    listener_ = std::thread([this] { serve(); });
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so waiting clients cannot delay the shutdown.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd client(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      answer(client.get());
    }
  }

  void answer(int client) {
    // Zeroed and filled with at most 15 of its 16 bytes, so strcmp always finds an end.
    char request[16] = {};
    if (!wait_readable(client, RAISE_REPLY_TIMEOUT_MS)) return;
    const ssize_t got = recv(client, request, sizeof request - 1, 0);
    if (got <= 0 || std::strcmp(request, RAISE_REQUEST) != 0) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      // Copied under the mutex but called outside it, so a handler may register another without
      // deadlock. It runs on the listener thread, which the destructor joins, so it must not wait
      // for the thread destroying this object.
      handler = handler_;
    }
    bool raised = false;
    if (handler) {
      try {
        handler();
        raised = true;
      } catch (...) {
        // The raise is best effort; the channel goes on serving.
      }
    }
    const char* reply = raised ? RAISE_DONE : RAISE_NOBODY;
    (void)!send(client, reply, std::strlen(reply), MSG_NOSIGNAL);
  }

  // Declared first and so destroyed last: the instance lock is freed after the other members are
  // gone.
  UniqueFd lock_;
  UniqueFd listen_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::filesystem::path socket_path_;
  std::mutex mutex_;
  std::function<void()> handler_;  // guarded by mutex_
  std::thread listener_;
};

}  // namespace

std::filesystem::path runtime_dir() {
  if (auto dir = env_path("XDG_RUNTIME_DIR"); dir && dir->is_absolute()) return *dir;
  const std::filesystem::path dir = std::filesystem::path("/tmp") / ("vantrel-" + std::to_string(getuid()));
  // An existing folder is accepted here and then examined. lstat does not follow links, so a link
  // fails the folder test, and any group or other permission is refused: mode 0750 leaves 0050
  // after the mask.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw OtherError("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 0077) != 0)
    throw OtherError(dir.string() + " is not a private folder of this user");
  return dir;
}

// Returns nothing only when another process holds the lock. Other failures give a guard without a
// lock, so a broken runtime folder does not keep the program from starting.
std::optional<InstanceGuard> _acquire_single_instance() {
  std::filesystem::path dir;
  try {
    dir = runtime_dir();
  } catch (const std::exception&) {
    return InstanceGuard();  // no lock to be had: run unguarded
  }
  UniqueFd lock(open((dir / INSTANCE_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return InstanceGuard();
  int rc = 0;
  do rc = flock(lock.get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return InstanceGuard();
  }
  return InstanceGuard(std::make_unique<SessionLock>(std::move(lock), dir / RAISE_SOCKET_NAME));
}

// True only when the reply is exactly "ok\n". No listener, no handler, a throwing handler or a
// reply later than the time limit all give false.
bool _bring_existing_to_front() {
  try {
    sockaddr_un address{};
    if (!make_address(runtime_dir() / RAISE_SOCKET_NAME, address)) return false;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    // Leaves out the terminating zero; MSG_NOSIGNAL turns a closed peer into an error instead of a
    // SIGPIPE that would end the process.
    if (send(fd.get(), RAISE_REQUEST, sizeof RAISE_REQUEST - 1, MSG_NOSIGNAL) < 0) return false;
    if (!wait_readable(fd.get(), RAISE_REPLY_TIMEOUT_MS)) return false;
    char reply[8] = {};
    return recv(fd.get(), reply, sizeof reply - 1, 0) > 0 && std::strcmp(reply, RAISE_DONE) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vantrel::platform
